#pragma once

#include <functional>
#include <string>

namespace Qor::KMS::App {

// Message boxes of the manager's operations. A window installs its own boxes; until one does
// (command line, task threads without a GTK loop) an alert goes through the "/gui" bridge.
void exibeAlerta(const std::string& mensagem, const std::string& titulo, void* janelaPai = nullptr);
// Queued information box (markup allowed); returns at once.
void exibeInformativo(const std::string& texto, const std::string& titulo, bool umaPorVez,
                      const std::string& markup);

struct Exibidores {
    std::function<void(const std::string& mensagem, const std::string& titulo, void* janelaPai)> alerta;
    std::function<void(const std::string& texto, const std::string& titulo, bool umaPorVez,
                       const std::string& markup)> informativo;
};
// Replaces the boxes; an empty member brings back the default. Returns the previous ones.
Exibidores defineExibidores(Exibidores exibidores);

} // namespace Qor::KMS::App
