#pragma once

#include <string>
#include <utility>
#include <vector>

namespace Qor::KMS::Plugin {

// A filter of the open dialog: its name and its patterns (such as "*.pfx"), in display order.
using FiltrosArquivo = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Asks for an existing file; empty when the user cancelled. Patterns match either letter case.
// The chooser is modal over the newest open dialog. From any thread (handed to the GTK thread).
std::string escolheArquivoAbrir(const std::string& titulo, const FiltrosArquivo& filtros);

// Asks for the name of a file to write, proposing the given name (cut to 255 bytes, a file
// name's limit, on a character boundary); replacing an existing file is asked first. Empty
// when the user cancelled. From any thread.
std::string escolheArquivoSalvar(const std::string& titulo, const std::string& nomeProposto);

// A pattern that matches the same names in either letter case: "*.pfx" gives "*.[pP][fF][xX]".
std::string padraoSemCaixa(const std::string& padrao);
// The text cut to at most the given number of bytes without splitting a UTF-8 character.
std::string cortaUtf8(const std::string& texto, std::size_t maximo);

} // namespace Qor::KMS::Plugin
