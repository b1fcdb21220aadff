/*
 * Builds a certificate from DER bytes, appends the CA certificates read from a PEM file to its
 * chain, then checks it against that chain with OpenSSL and stores the verdict. The CA path comes
 * from the caller or from a process-wide default guarded by a mutex. An unusable CA file throws,
 * while a certificate that does not verify only logs a warning and leaves the stored result false.
 * Loading must precede verification, because the trust store is filled from the chain.
 */
#include <Qor/KMS/API/CertificadoHsm.h>

#include <Qor/ByteArray.h>
#include <Qor/KMS/API/Excecoes.h>
#include <Qor/Platform/Locations.h>
#include <Qor/Platform/OpenSsl.h>

#include <Poco/Logger.h>

#include <openssl/x509_vfy.h>

#include <mutex>

#ifndef KEYHUB_DATADIR
#define KEYHUB_DATADIR "/usr/local/share/keyhub"
#endif

namespace Qor::KMS::API {

namespace {

const char* const inicioPem = "-----BEGIN CERTIFICATE-----";
const char* const fimPem = "-----END CERTIFICATE-----";

std::mutex mutexPadrao;
// Guarded by mutexPadrao. While it is empty, the path is derived from KEYHUB_DATADIR instead.
std::string& arquivoPadrao = *new std::string; // never destroyed: read by signatures

[[noreturn]] void cadeiaIndisponivel(const std::string& arquivo, const std::string& motivo)
{
    // The path and the reason go only to the log; the exception carries a generic message.
    Poco::Logger::get("Qor::KMS::API::CertificadoHsm::carregaCadeia")
        .error("CA file " + arquivo + ": " + motivo);
    throw ExcecaoCertificado("Erro processando certificado", "qor.kms.api.certificado.invalido");
}

} // namespace

const char* const CertificadoHsm::nomeArquivoCadeia = "hsm-ca.pem";

std::string CertificadoHsm::arquivoCadeiaPadrao()
{
    {
        std::lock_guard<std::mutex> trava(mutexPadrao);
        if (!arquivoPadrao.empty())
            return arquivoPadrao;
    }
    return Platform::Locations::machinePath(std::string(KEYHUB_DATADIR) + "/" +
                                            nomeArquivoCadeia);
}

void CertificadoHsm::defineArquivoCadeiaPadrao(const std::string& caminho)
{
    // An empty path brings back the derived one. Certificates already built read their chain in
    // the constructor and are not affected.
    std::lock_guard<std::mutex> trava(mutexPadrao);
    arquivoPadrao = caminho;
}

CertificadoHsm::CertificadoHsm(const std::vector<unsigned char>& der,
                               std::shared_ptr<void> contexto)
    : CertificadoHsm(der, std::move(contexto), arquivoCadeiaPadrao())
{
}

CertificadoHsm::CertificadoHsm(const std::vector<unsigned char>& der,
                               std::shared_ptr<void> contexto, const std::string& arquivoCadeia)
    : certificado_(der), contexto_(std::move(contexto)), arquivoCadeia_(arquivoCadeia)
{
    carregaCadeia();
    cadeiaValida_ = verificaCadeia();
}

void CertificadoHsm::carregaCadeia()
{
    const std::string texto = ByteArray(ByteArray::readFileBytes(arquivoCadeia_)).bytesToString();
    if (texto.empty())
        cadeiaIndisponivel(arquivoCadeia_, "missing, unreadable or empty");

    // Blocks gather in a local list, so a bad one throws before the certificate's own chain is
    // touched.
    std::list<Certificado> lidos;
    for (std::size_t inicio = texto.find(inicioPem); inicio != std::string::npos;
         inicio = texto.find(inicioPem, inicio + 1)) {
        const std::size_t fim = texto.find(fimPem, inicio);
        if (fim == std::string::npos)
            cadeiaIndisponivel(arquivoCadeia_, "unterminated certificate block");
        // The end marker is 25 characters long, so a block with inicio 0 and fim 100 takes 125
        // characters and includes the marker.
        const std::string bloco = texto.substr(inicio, fim + std::char_traits<char>::length(fimPem) - inicio);
        try {
            lidos.emplace_back(bloco);
        } catch (const ExcecaoCertificado&) {
            cadeiaIndisponivel(arquivoCadeia_, "damaged certificate block");
        }
    }
    if (lidos.empty())
        cadeiaIndisponivel(arquivoCadeia_, "no certificate");
    certificado_.getCadeia().splice(certificado_.getCadeia().end(), lidos);
}

bool CertificadoHsm::verificaCadeia() const
{
    const Qor::Platform::OpenSsl::Section openSsl;
    X509_STORE* store = X509_STORE_new();
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    bool aceito = false;
    int erro = X509_V_OK;
    if (store && ctx && certificado_.getX509()) {
        bool montado = true;
        // Each chain entry becomes a trust anchor. The first failure stops further additions and
        // skips verification, leaving aceito false.
        for (const Certificado& ca : certificado_.getCadeia())
            montado = montado && ca.getX509() && X509_STORE_add_cert(store, ca.getX509()) == 1;
        if (montado && X509_STORE_CTX_init(ctx, store, certificado_.getX509(), nullptr) == 1) {
            aceito = X509_verify_cert(ctx) == 1;
            // The error code lives in ctx, so it has to be read before the context is freed.
            erro = X509_STORE_CTX_get_error(ctx);
        }
    }
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    if (!aceito)
        Poco::Logger::get("Qor::KMS::API::CertificadoHsm::verificaCadeia")
            .warning(std::string("HSM certificate not accepted: ") +
                     X509_verify_cert_error_string(erro));
    return aceito;
}

} // namespace Qor::KMS::API
