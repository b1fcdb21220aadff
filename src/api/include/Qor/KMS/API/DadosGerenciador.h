#pragma once

#include <Qor/Export.h>

#include <map>
#include <string>

namespace Qor::KMS::API {

// The newest desktop-manager version and the download link of each platform.
class KEYHUB_API DadosGerenciador {
public:
    DadosGerenciador() = default;
    DadosGerenciador(const std::string& versao, const std::map<std::string, std::string>& links);

    const std::string& getVersao() const noexcept { return versao_; }
    const std::map<std::string, std::string>& getLinks() const noexcept { return links_; }

private:
    std::string versao_;
    std::map<std::string, std::string> links_;
};

} // namespace Qor::KMS::API
