/*
 * Reads X.509 certificates from DER or PEM and answers their dates, names, serial number,
 * thumbprint and PEM text. The bytes as read are kept beside the OpenSSL object, and encodings and
 * thumbprint come from those bytes. A deferred certificate holds a function instead; its state is
 * shared by copies, so fetching, field walk and full decode each happen once for all of them.
 * Accessors reach the data through x509() and bytes(), which choose between the object's own
 * certificate and the deferred one, and certificado() turns a missing one into an exception.
 */
#include <Qor/KMS/API/Certificado.h>

#include <Qor/KMS/API/Excecoes.h>
#include <Qor/Platform/OpenSsl.h>

#include "LeitorDer.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <limits>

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

// etapa names the library call that failed. ERR_get_error also takes the oldest entry off the
// thread's error queue, so the code can be read just once.
[[noreturn]] void falhaPem(const char* etapa)
{
    const Qor::Platform::OpenSsl::Section openSsl;
    char codigo[32];
    std::snprintf(codigo, sizeof codigo, "0x%lX", ERR_get_error());
    throw ExcecaoCertificado(std::string(mensagemInvalido) + ": " + etapa + ": " + codigo,
                             chaveInvalido);
}

// Two ASCII digits as a number: "47" gives 4 * 10 + 7. Nothing is checked, so the caller must
// guarantee two readable bytes.
int par(const unsigned char* p)
{
    return (p[0] - '0') * 10 + (p[1] - '0');
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar (month 1 to 12).
std::int64_t diasDesdeEpoca(std::int64_t ano, int mes, int dia)
{
    // January and February count as months of the previous year, which puts the leap day at the
    // end. For 1970-01-01 the year becomes 1969, era 4, year 369 of the era, day 306 of the year
    // and day 135080 of the era; 4 * 146097 + 135080 - 719468 is 0.
    ano -= mes <= 2;
    // Division truncates towards zero, so negative years are shifted first: year -1 belongs to era
    // -1, not 0.
    const std::int64_t era = (ano >= 0 ? ano : ano - 399) / 400;
    const std::int64_t anoDaEra = ano - era * 400;
    const std::int64_t diaDoAno = (153 * (mes + (mes > 2 ? -3 : 9)) + 2) / 5 + dia - 1;
    const std::int64_t diaDaEra = anoDaEra * 365 + anoDaEra / 4 - anoDaEra / 100 + diaDoAno;
    return era * 146097 + diaDaEra - 719468;
}

// A name of the certificate, shared with it: the certificate stays alive while the name does.
std::shared_ptr<DistinguishedName> nomeDe(X509* certificado, X509_NAME* (*nome)(const X509*))
{
    // The extra reference is the one dono gives back; without it the caller's certificate would be
    // released too early.
    X509_up_ref(certificado);
    const std::shared_ptr<X509> dono = OpenSsl::shared(certificado);
    return std::make_shared<DistinguishedName>(
        std::shared_ptr<X509_NAME>(dono, nome(certificado)));
}

} // namespace

Certificado::Certificado(const std::vector<unsigned char>& der)
{
    const Qor::Platform::OpenSsl::Section openSsl;
    // A stale entry in the thread's error queue would make the next TLS call on this thread
    // look failed.
    OpenSsl::ErrorScope erros;
    le(der.data(), der.size(), true);
    if (!x509_)
        certificadoInvalido();
}

Certificado::Certificado(const std::string& pem)
{
    const Qor::Platform::OpenSsl::Section openSsl;
    OpenSsl::ErrorScope erros;
    OpenSsl::Ptr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    // Null from the start, so the two frees below also hold when nothing was read: freeing null
    // does nothing.
    unsigned char* bytes = nullptr;
    long tamanho = 0;
    char* nome = nullptr;
    // Skips PEM blocks of other types until it finds a certificate, and allocates both bytes and
    // nome for the caller to free.
    if (bio && PEM_bytes_read_bio(&bytes, &tamanho, &nome, PEM_STRING_X509, bio.get(), nullptr, nullptr) == 1) {
        // What follows the certificate inside the block is not part of it.
        le(bytes, static_cast<std::size_t>(tamanho), false);
    }
    OPENSSL_free(bytes);
    OPENSSL_free(nome);
    if (!x509_)
        certificadoInvalido();
}

// Reports failure by leaving x509_ null instead of throwing, so constructors can throw while the
// deferred decode just remembers the result.
void Certificado::le(const unsigned char* bytes, std::size_t tamanho, bool apenasOCertificado)
{
    const Qor::Platform::OpenSsl::Section openSsl;
    const unsigned char* p = bytes;
    if (tamanho > 0 && tamanho <= static_cast<std::size_t>(std::numeric_limits<long>::max()))
        x509_ = d2i_X509(nullptr, &p, static_cast<long>(tamanho));
    // d2i_X509 moves p past what it consumed. A 900-byte certificate followed by 3 more bytes
    // gives 900 against 903: rejected when only the certificate may be there, otherwise kept as
    // its 900 bytes.
    const auto lidos = static_cast<std::size_t>(p - bytes);
    if (x509_ && apenasOCertificado && lidos != tamanho) {
        X509_free(x509_);
        x509_ = nullptr;
    }
    if (!x509_)
        return;
    // The encoding as it was read: the library would write the outer fields anew, and a
    // certificate with BER lengths would come back as other bytes with another thumbprint.
    der_.assign(bytes, bytes + lidos);
}

// Each step has its own flag so that fields can be answered without a full decode. The walk may
// trigger the decode and both trigger the fetch, never the reverse; a call in the other direction
// could deadlock.
struct Certificado::Adiado {
    std::once_flag lido;
    std::once_flag decodificado;
    std::once_flag percorrido;
    std::function<std::vector<unsigned char>()> der;
    // The bytes as they were read, in the fields they will be answered with: the walk fills the
    // others in place, and the decode reads them from there.
    std::shared_ptr<Campos> lidos = std::make_shared<Campos>();
    std::shared_ptr<const Campos> campos;
    Certificado certificado;

    const std::vector<unsigned char>& le()
    {
        // The exception is caught inside the call, because one that escaped would leave the flag
        // unset and the source would be asked again.
        std::call_once(lido, [this] {
            try {
                lidos->der = der();
            } catch (const std::exception&) {
                // Read as no certificate.
                lidos->der.clear();
            }
            // Releases whatever the function captured, which is not needed once the bytes are
            // here.
            der = nullptr;
        });
        return lidos->der;
    }

    const Certificado& decodifica()
    {
        std::call_once(decodificado, [this] {
            OpenSsl::ErrorScope erros;
            const std::vector<unsigned char>& b = le();
            certificado.le(b.data(), b.size(), true);
        });
        return certificado;
    }
};

// Nothing is fetched or checked here. Unreadable bytes show up later: getNotAfter throws, while
// getEncoded returns an empty vector.
Certificado Certificado::adiado(std::function<std::vector<unsigned char>()> der)
{
    Certificado certificado;
    certificado.adiado_ = std::make_shared<Adiado>();
    certificado.adiado_->der = std::move(der);
    return certificado;
}

// The certificate is never changed once read: a copy shares it.
Certificado::Certificado(const Certificado& other)
    : x509_(other.x509_), der_(other.der_), adiado_(other.adiado_),
      camposCache_(std::atomic_load(&other.camposCache_)), cadeia_(other.cadeia_)
{
    // Each object frees one reference in its destructor, so each copy must add one.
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
    : x509_(other.x509_), der_(std::move(other.der_)), adiado_(std::move(other.adiado_)),
      camposCache_(std::move(other.camposCache_))
{
    // Ownership of the reference moved here; leaving the pointer would free it twice.
    other.x509_ = nullptr;
    other.der_.clear();
    cadeia_.swap(other.cadeia_);
}

Certificado& Certificado::operator=(Certificado&& other) noexcept
{
    const Qor::Platform::OpenSsl::Section openSsl;
    if (this != &other) {
        X509_free(x509_);
        x509_ = other.x509_;
        other.x509_ = nullptr;
        der_ = std::move(other.der_);
        other.der_.clear();
        adiado_ = std::move(other.adiado_);
        camposCache_ = std::move(other.camposCache_);
        cadeia_.clear();
        cadeia_.swap(other.cadeia_);
        // These names describe the certificate just replaced and are read again on demand.
        subjectCache_.reset();
        issuerCache_.reset();
    }
    return *this;
}

Certificado::~Certificado()
{
    const Qor::Platform::OpenSsl::Section openSsl;
    X509_free(x509_);
}

// The decoded certificate stays inside the shared deferred state and x509_ remains null, so a
// const call writes nothing to this object. The pointer is borrowed and must not be freed.
X509* Certificado::x509() const
{
    if (x509_ == nullptr && adiado_)
        return adiado_->decodifica().x509_;
    return x509_;
}

const std::vector<unsigned char>& Certificado::bytes() const
{
    if (x509_ == nullptr && adiado_)
        return adiado_->decodifica().der_;
    return der_;
}

X509* Certificado::getX509() const
{
    return x509();
}

// Accessors that cannot answer without a certificate go through here, which spares them a null
// check.
const X509* Certificado::certificado() const
{
    const X509* c = x509();
    if (!c)
        certificadoInvalido();
    return c;
}

// Seconds since the epoch, or -1 for a null time, another ASN.1 type or a text too short to hold
// all fields down to the seconds.
std::int64_t Certificado::asn1TimeToTime(const ASN1_TIME* time)
{
    const Qor::Platform::OpenSsl::Section openSsl;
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
    // Month "13" gives mes0 12, so the year grows by one and the month becomes January; month "00"
    // gives -1, which becomes December of the year before.
    ano += mes0 >= 0 ? mes0 / 12 : -((11 - mes0) / 12);
    mes0 -= (mes0 >= 0 ? mes0 / 12 : -((11 - mes0) / 12)) * 12;
    // The day is added to the first of the month instead of being passed in, so it can run over
    // the month's end. For "240301000000Z" this gives 19783 days, or 1709251200 seconds.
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
    return bytes();
}

std::vector<unsigned char> Certificado::getThumbprint() const
{
    const Qor::Platform::OpenSsl::Section openSsl;
    const std::vector<unsigned char> der = getEncoded();
    // Empty bytes mean there is no certificate, and hashing them would yield a valid-looking
    // digest.
    if (der.empty())
        certificadoInvalido();
    std::vector<unsigned char> resumo(EVP_MAX_MD_SIZE);
    unsigned int tamanho = 0;
    if (!EVP_Digest(der.data(), der.size(), resumo.data(), &tamanho, EVP_sha1(), nullptr))
        certificadoInvalido();
    // The buffer has room for the longest digest; SHA-1 fills 20 bytes and the rest is cut.
    resumo.resize(tamanho);
    return resumo;
}

std::vector<unsigned char> Certificado::getSerialNumber() const
{
    // The full DER encoding with tag and length, not the bare number: serial 5 comes back as 02 01
    // 05.
    return OpenSsl::der(i2d_ASN1_INTEGER, X509_get0_serialNumber(certificado()));
}

// A certificate is read by the slots of every session of a host at once: each cache is filled by
// whoever reads it first, through atomic loads and stores (two first readers fill the same value).
template <typename T, typename Fill>
static std::shared_ptr<T> cacheado(std::shared_ptr<T>& cache, Fill&& preencher)
{
    std::shared_ptr<T> valor = std::atomic_load(&cache);
    if (!valor) {
        valor = preencher();
        std::atomic_store(&cache, valor);
    }
    return valor;
}

std::shared_ptr<DistinguishedName> Certificado::getSubject() const
{
    // The cast is needed to raise the reference count, which changes the count and not the
    // certificate's content.
    return cacheado(subjectCache_, [this] { return nomeDe(const_cast<X509*>(certificado()), X509_get_subject_name); });
}

std::shared_ptr<DistinguishedName> Certificado::getIssuer() const
{
    return cacheado(issuerCache_, [this] { return nomeDe(const_cast<X509*>(certificado()), X509_get_issuer_name); });
}

// campos.der must be filled first, as the other fields are cut from it. decodificado is a function
// so that the decode is paid for only when the walk finds no certificate structure it can use.
void Certificado::preenche(Campos& campos, const std::function<const ::X509*()>& decodificado)
{
    const Qor::Platform::OpenSsl::Section openSsl;
    const std::vector<unsigned char>& bytes = campos.der;
    if (const auto onde = LeitorDer::certificado(bytes.data(), bytes.size())) {
        const auto trecho = [&bytes](const LeitorDer::Trecho& t) {
            return std::vector<unsigned char>(bytes.begin() + static_cast<std::ptrdiff_t>(t.inicio),
                                              bytes.begin() + static_cast<std::ptrdiff_t>(t.inicio + t.tamanho));
        };
        campos.subject = trecho(onde->subject);
        campos.issuer = trecho(onde->issuer);
        campos.serial = trecho(onde->serial);
        return;
    }
    const ::X509* x509 = decodificado();
    if (!x509)
        certificadoInvalido();
    campos.subject = OpenSsl::der(i2d_X509_NAME, X509_get_subject_name(x509));
    campos.issuer = OpenSsl::der(i2d_X509_NAME, X509_get_issuer_name(x509));
    campos.serial = OpenSsl::der(i2d_ASN1_INTEGER, X509_get0_serialNumber(x509));
}

std::shared_ptr<const Certificado::Campos> Certificado::getCampos() const
{
    if (x509_ == nullptr && adiado_) {
        Adiado& adiado = *adiado_;
        // If the bytes hold no certificate, preenche throws out of call_once and the flag stays
        // unset, so the next call throws again instead of returning a null pointer.
        std::call_once(adiado.percorrido, [&adiado] {
            adiado.le();
            preenche(*adiado.lidos, [&adiado]() -> const ::X509* { return adiado.decodifica().x509_; });
            // Published after the walk has finished, so readers never get half-filled fields.
            adiado.campos = adiado.lidos;
        });
        return adiado.campos;
    }
    return cacheado(camposCache_, [this]() -> std::shared_ptr<const Campos> {
        if (!x509_)
            certificadoInvalido();
        auto campos = std::make_shared<Campos>();
        campos->der = der_;
        preenche(*campos, [this] { return x509_; });
        return campos;
    });
}

std::string Certificado::toPem() const
{
    const Qor::Platform::OpenSsl::Section openSsl;
    // Called for its exception alone: without a certificate there is nothing to write.
    certificado();
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio)
        falhaPem("PEM_write_bio");
    // Written from the bytes as read, so the PEM text decodes to the same encoding and thumbprint.
    const std::vector<unsigned char>& der = bytes();
    if (PEM_write_bio(bio, PEM_STRING_X509, "", der.data(), static_cast<long>(der.size())) <= 0) {
        BIO_free(bio);
        falhaPem("PEM_write_bio");
    }
    BUF_MEM* buffer = nullptr;
    BIO_get_mem_ptr(bio, &buffer);
    if (!buffer || !buffer->data || buffer->length == 0) {
        BIO_free(bio);
        falhaPem("BIO_get_mem_ptr");
    }
    // The buffer belongs to the BIO, so the text has to be copied before the BIO is freed.
    std::string pem(buffer->data, buffer->length);
    BIO_free(bio);
    return pem;
}

} // namespace Qor::KMS::API
