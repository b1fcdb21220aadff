/*
 * Logs the size of the text it is asked to encode, then an error, and ends by throwing
 * ExcecaoSistema, so a caller never receives an image from here.
 */
#include <Qor/KMS/Plugin/GeradorQrCode.h>

#include <Qor/Excecoes.h>

#include <Poco/Logger.h>

namespace Qor::KMS::Plugin {

ImagemQrCode GeradorQrCode::gerar(const std::string& texto)
{
    Poco::Logger& log = Poco::Logger::get("Qor::KMS::Plugin::GeradorQrCode::gerar");
    log.information("Gerando QR Code. tamanho=" + std::to_string(texto.size()));
    log.error("A geração de QR Code está desativada. É necessário corrigir o link com a biblioteca qrencode.");
    throw Qor::ExcecaoSistema("Corrigir link QRcode_encodeString e QRcode_free", 0);
}

} // namespace Qor::KMS::Plugin
