#pragma once

#include <Qor/Export.h>

#include <string>
#include <vector>

namespace Qor::KMS::API {

// The service's answer to a device audit: a QR-code image and the url it carries.
class KEYHUB_API QrCodeAuditoria {
public:
    enum Formato : int { JPG = 0, PNG = 1, GIF = 2, BMP = 3, WBMP = 4 };

    QrCodeAuditoria(const std::vector<unsigned char>& imagem, const std::string& url,
                    const int& formato);

    const std::vector<unsigned char>& getImagem() const noexcept { return imagem_; }
    const std::string& getUrl() const noexcept { return url_; }
    int getFormato() const noexcept { return formato_; }

private:
    std::vector<unsigned char> imagem_;
    std::string url_;
    int formato_;
};

} // namespace Qor::KMS::API
