#pragma once

#include <Qor/Export.h>

#include <string>

namespace Qor::KMS::Web {

// TLS material of a client. A client certificate is presented only when all four texts are
// set; any empty field means none.
struct KEYHUB_API ParametrosSSL {
    std::string caminhoCA;          // CA file that the server's chain must verify against
    std::string certificadoCliente; // client certificate, PEM text
    std::string chavePrivada;       // client private key, PEM text
    std::string senhaChave;         // passphrase of the key (password of the derived PKCS#12)

    ~ParametrosSSL();

    bool temCertificadoCliente() const
    {
        return !caminhoCA.empty() && !certificadoCliente.empty() && !chavePrivada.empty()
            && !senhaChave.empty();
    }
};

} // namespace Qor::KMS::Web
