/*
 * Carries an audit QR code's image bytes, URL and format number, stored as given.
 */
#include <Qor/KMS/API/QrCodeAuditoria.h>

namespace Qor::KMS::API {

QrCodeAuditoria::QrCodeAuditoria(const std::vector<unsigned char>& imagem, const std::string& url,
                                 const int& formato)
    : imagem_(imagem), url_(url), formato_(formato)
{
}

} // namespace Qor::KMS::API
