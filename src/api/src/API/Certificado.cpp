#include <Qor/KMS/API/Certificado.h>

#include <Qor/KMS/API/Excecoes.h>
#include <Qor/Platform/OpenSsl.h>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>

#include <mutex>

namespace Qor::KMS::API {

namespace OpenSsl = Qor::Platform::OpenSsl;

namespace {

const char* const mensagemInvalido = "Erro processando certificado";
const char* const chaveInvalido = "qor.kms.api.certificado.invalido";

[[noreturn]] void certificadoInvalido()
{
    throw ExcecaoCertificado(mensagemInvalido, chaveInvalido);
}

[[noreturn]] void falhaPem(const char* etapa)
{
    char codigo[32];
    std::snprintf(codigo, sizeof codigo, "0x%lX", ERR_get_error());
    throw ExcecaoCertificado(std::string(mensagemInvalido) + ": " + etapa + ": " + codigo,
                             chaveInvalido);
}

int par(const unsigned char* p)
{
    return (p[0] - '0') * 10 + (p[1] - '0');
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar (month 1 to 12).
std::int64_t diasDesdeEpoca(std::int64_t ano, int mes, int dia)
{
    ano -= mes <= 2;
    const std::int64_t era = (ano >= 0 ? ano : ano - 399) / 400;
    const std::int64_t anoDaEra = ano - era * 400;
    const std::int64_t diaDoAno = (153 * (mes + (mes > 2 ? -3 : 9)) + 2) / 5 + dia - 1;
    const std::int64_t diaDaEra = anoDaEra * 365 + anoDaEra / 4 - anoDaEra / 100 + diaDoAno;
    return era * 146097 + diaDaEra - 719468;
}

// A name of the certificate, shared with it: the certificate stays alive while the name does.
std::shared_ptr<DistinguishedName> nomeDe(X509* certificado, X509_NAME* (*nome)(const X509*))
{
    X509_up_ref(certificado);
    const std::shared_ptr<X509> dono = OpenSsl::shared(certificado);
    return std::make_shared<DistinguishedName>(
        std::shared_ptr<X509_NAME>(dono, nome(certificado)));
}

} // namespace

Certificado::Certificado(const std::vector<unsigned char>& der)
{
    // A stale entry in the thread's error queue would make the next TLS call on this thread
    // look failed.
    OpenSsl::ErrorScope erros;
    const unsigned char* p = der.data();
    if (!der.empty())
        x509_ = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!x509_)
        certificadoInvalido();
}

Certificado::Certificado(const std::string& pem)
{
    OpenSsl::ErrorScope erros;
    OpenSsl::Ptr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (bio)
        x509_ = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!x509_)
        certificadoInvalido();
}

struct Certificado::Adiado {
    std::once_flag decodificado;
    std::function<std::vector<unsigned char>()> der;
    X509* x509 = nullptr;

    ~Adiado() { X509_free(x509); }

    X509* decodifica()
    {
        std::call_once(decodificado, [this] {
            OpenSsl::ErrorScope erros;
            try {
                const std::vector<unsigned char> bytes = der();
                const unsigned char* p = bytes.data();
                if (!bytes.empty())
                    x509 = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()));
            } catch (const std::exception&) {
                // Read as no certificate.
            }
            der = nullptr;
        });
        return x509;
    }
};

Certificado Certificado::adiado(std::function<std::vector<unsigned char>()> der)
{
    Certificado certificado;
    certificado.adiado_ = std::make_shared<Adiado>();
    certificado.adiado_->der = std::move(der);
    return certificado;
}

// The certificate is never changed once read: a copy shares it.
Certificado::Certificado(const Certificado& other)
    : x509_(other.x509_), adiado_(other.adiado_), cadeia_(other.cadeia_)
{
    if (x509_)
        X509_up_ref(x509_);
}

Certificado& Certificado::operator=(const Certificado& other)
{
    if (this != &other) {
        Certificado copia(other);
        *this = std::move(copia);
    }
    return *this;
}

Certificado::Certificado(Certificado&& other) noexcept
    : x509_(other.x509_), adiado_(std::move(other.adiado_))
{
    other.x509_ = nullptr;
    cadeia_.swap(other.cadeia_);
}

Certificado& Certificado::operator=(Certificado&& other) noexcept
{
    if (this != &other) {
        X509_free(x509_);
        x509_ = other.x509_;
        other.x509_ = nullptr;
        adiado_ = std::move(other.adiado_);
        cadeia_.clear();
        cadeia_.swap(other.cadeia_);
        subjectCache_.reset();
        issuerCache_.reset();
    }
    return *this;
}

Certificado::~Certificado()
{
    X509_free(x509_);
}

X509* Certificado::x509() const
{
    if (x509_ == nullptr && adiado_)
        return adiado_->decodifica();
    return x509_;
}

X509* Certificado::getX509() const
{
    return x509();
}

const X509* Certificado::certificado() const
{
    const X509* c = x509();
    if (!c)
        certificadoInvalido();
    return c;
}

std::int64_t Certificado::asn1TimeToTime(const ASN1_TIME* time)
{
    if (!time)
        return -1;
    const unsigned char* texto = ASN1_STRING_get0_data(time);
    const int tamanho = ASN1_STRING_length(time);
    std::int64_t ano;
    int inicioMes;
    switch (ASN1_STRING_type(time)) {
    case V_ASN1_UTCTIME:
        if (tamanho < 12)
            return -1;
        // Two-digit years below 70 belong to this century.
        ano = par(texto);
        ano += ano < 70 ? 2000 : 1900;
        inicioMes = 2;
        break;
    case V_ASN1_GENERALIZEDTIME:
        if (tamanho < 14)
            return -1;
        ano = par(texto) * 100 + par(texto + 2);
        inicioMes = 4;
        break;
    default:
        return -1;
    }
    const unsigned char* p = texto + inicioMes;
    // The digits are not validated; out-of-range fields carry over as a calendar would.
    std::int64_t mes0 = par(p) - 1;
    ano += mes0 >= 0 ? mes0 / 12 : -((11 - mes0) / 12);
    mes0 -= (mes0 >= 0 ? mes0 / 12 : -((11 - mes0) / 12)) * 12;
    const std::int64_t dias = diasDesdeEpoca(ano, static_cast<int>(mes0) + 1, 1) + par(p + 2) - 1;
    // Certificate times are UTC (the trailing "Z"); read them as such, never as local time.
    return dias * 86400 + par(p + 4) * 3600 + par(p + 6) * 60 + par(p + 8);
}

std::int64_t Certificado::getNotBefore() const
{
    return asn1TimeToTime(X509_get0_notBefore(certificado()));
}

std::int64_t Certificado::getNotAfter() const
{
    return asn1TimeToTime(X509_get0_notAfter(certificado()));
}

std::vector<unsigned char> Certificado::getEncoded() const
{
    return OpenSsl::der(i2d_X509, x509());
}

std::vector<unsigned char> Certificado::getThumbprint() const
{
    const std::vector<unsigned char> der = getEncoded();
    if (der.empty())
        certificadoInvalido();
    std::vector<unsigned char> resumo(EVP_MAX_MD_SIZE);
    unsigned int tamanho = 0;
    if (!EVP_Digest(der.data(), der.size(), resumo.data(), &tamanho, EVP_sha1(), nullptr))
        certificadoInvalido();
    resumo.resize(tamanho);
    return resumo;
}

std::vector<unsigned char> Certificado::getSerialNumber() const
{
    return OpenSsl::der(i2d_ASN1_INTEGER, X509_get0_serialNumber(certificado()));
}

std::shared_ptr<DistinguishedName> Certificado::getSubject() const
{
    if (!subjectCache_)
        subjectCache_ = nomeDe(const_cast<X509*>(certificado()), X509_get_subject_name);
    return subjectCache_;
}

std::shared_ptr<DistinguishedName> Certificado::getIssuer() const
{
    if (!issuerCache_)
        issuerCache_ = nomeDe(const_cast<X509*>(certificado()), X509_get_issuer_name);
    return issuerCache_;
}

std::string Certificado::toPem() const
{
    const X509* cert = certificado();
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio)
        falhaPem("PEM_write_bio_X509");
    if (PEM_write_bio_X509(bio, const_cast<X509*>(cert)) != 1) {
        BIO_free(bio);
        falhaPem("PEM_write_bio_X509");
    }
    BUF_MEM* buffer = nullptr;
    BIO_get_mem_ptr(bio, &buffer);
    if (!buffer || !buffer->data || buffer->length == 0) {
        BIO_free(bio);
        falhaPem("BIO_get_mem_ptr");
    }
    std::string pem(buffer->data, buffer->length);
    BIO_free(bio);
    return pem;
}

} // namespace Qor::KMS::API
