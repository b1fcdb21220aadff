#pragma once

#include <Qor/ByteArray.h>

#include <string>

namespace Qor::KMS::Plugin {

// A QR image and its format code: 1 PNG, 3 BMP.
struct ImagemQrCode {
    ByteArray bytes;
    int formato = 0;
};

// The manager has no QR encoder: the images users see come ready-made from the services. A
// request to draw one is logged and refused with ExcecaoSistema.
class GeradorQrCode {
public:
    GeradorQrCode() = delete;
    [[noreturn]] static ImagemQrCode gerar(const std::string& texto);
};

} // namespace Qor::KMS::Plugin
