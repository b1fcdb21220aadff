#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Reading the answer lines of the manager, shared by the request files of Gui.
namespace Qor::KMS::Plugin::GuiInterno {

// The text split at every separator, empty pieces kept (a final separator gives an empty
// last piece).
std::vector<std::string> divide(const std::string& texto, char separador);
// The answer's lines: split at every LF.
std::vector<std::string> linhas(const std::string& resposta);
// The line with that index; Poco::RangeException when the answer has no such line.
const std::string& linha(const std::vector<std::string>& linhas, std::size_t indice);
// Refuses (ExcecaoKmsPluginGui) an answer with more than `quantas` lines: after them comes at
// most the empty piece that the last line end leaves. A text that broke a line of its own would
// otherwise shift every line after it into the place of another.
void semLinhasAlem(const std::vector<std::string>& linhas, std::size_t quantas);
// A value line without its CR: std::out_of_range for an empty line, std::runtime_error for a
// line that does not end in CR.
std::string valor(const std::string& linha);
// Strict Base64 decoding: Poco::DataFormatException for a text that is not Base64.
std::string base64(const std::string& texto);

// Wipes the texts of an answer that carried a credential when the request ends.
struct SegredosDaResposta {
    std::vector<std::string*> textos;
    std::vector<std::vector<std::string>*> listas;
    ~SegredosDaResposta();
};

} // namespace Qor::KMS::Plugin::GuiInterno
