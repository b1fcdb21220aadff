/*
 * Turns an encoded X.509 certificate into a plain object holding its names, serial number,
 * validity, thumbprint and original bytes. PEM input is decoded, encoded again as DER and passed
 * to the DER path, so the fields are extracted in one place. The parsed OpenSSL object lives only
 * during that extraction; the result keeps copied text and times. The helpers open their own
 * Section while the caller already holds one, so Sections are nested here.
 */
#include <Qor/Platform/CertificateContext.h>
#include <Qor/Platform/OpenSsl.h>
#include <Qor/Platform/PlatformError.h>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>

namespace Qor::Platform {

namespace {

using X509Ptr = OpenSsl::Ptr<X509>;

// Two upper-case digits per byte, high half first, with leading zeros kept: 0x0A gives "0A".
std::string hex(const unsigned char* data, std::size_t size)
{
    static const char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out += HEX[data[i] >> 4];
        out += HEX[data[i] & 0xF];
    }
    return out;
}

std::string entryText(const X509_NAME_ENTRY* entry)
{
    const Qor::Platform::OpenSsl::Section openSsl;
    unsigned char* utf8 = nullptr;
    // OpenSSL allocates the UTF-8 buffer, which is why it is freed after the copy. A negative
    // length means the conversion failed, and the name then reads as empty.
    const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    if (n < 0)
        return std::string();
    std::string text(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
    return text;
}

// Picks the first kind present in ORDER, so a name with both O and CN shows its CN. Without any of
// the four it takes the first entry of whatever kind, and an empty name gives an empty string.
std::string simpleDisplayName(const X509_NAME* name)
{
    const Qor::Platform::OpenSsl::Section openSsl;
    static const int ORDER[] = {NID_commonName, NID_organizationalUnitName, NID_organizationName,
                                NID_pkcs9_emailAddress};
    for (int nid : ORDER) {
        const int index = X509_NAME_get_index_by_NID(name, nid, -1);
        if (index >= 0)
            return entryText(X509_NAME_get_entry(name, index));
    }
    if (X509_NAME_entry_count(name) > 0)
        return entryText(X509_NAME_get_entry(name, 0));
    return std::string();
}

std::string oneLine(const X509_NAME* name)
{
    const Qor::Platform::OpenSsl::Section openSsl;
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio)
        return std::string();
    // Clearing ASN1_STRFLGS_ESC_MSB leaves non-ASCII characters as UTF-8 instead of backslash
    // escapes. The RFC 2253 form lists the entries in reverse of their encoded order.
    X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    // The data pointer belongs to the BIO, so the text has to be copied before BIO_free.
    const long n = BIO_get_mem_data(bio, &data);
    std::string text = n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
    BIO_free(bio);
    return text;
}

CertificateContext::Time toTime(const ASN1_TIME* t)
{
    const Qor::Platform::OpenSsl::Section openSsl;
    struct tm parts;
    std::memset(&parts, 0, sizeof parts);
    // The null test matters because ASN1_TIME_to_tm reads a null time as the current one.
    if (!t || ASN1_TIME_to_tm(t, &parts) != 1)
        throw PlatformError(EINVAL, "certificate validity cannot be read");
    // timegm reads the fields as UTC; mktime would shift the validity by the local time zone.
    return CertificateContext::Time(std::chrono::seconds(static_cast<std::int64_t>(timegm(&parts))));
}

} // namespace

std::shared_ptr<CertificateContext> CertificateContext::fromDer(const std::vector<unsigned char>& der,
                                                                CertificateProperties properties)
{
    const Qor::Platform::OpenSsl::Section openSsl;
    OpenSsl::ErrorScope errors;
    const unsigned char* p = der.data();
    X509Ptr cert(der.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // d2i_X509 moves p past what it consumed, so bytes left over after the certificate make the
    // input invalid. Empty input leaves cert null and is refused here too.
    if (!cert || p != der.data() + der.size())
        throw PlatformError(EINVAL, "not a DER certificate");

    std::shared_ptr<CertificateContext> ctx(new CertificateContext());
    ctx->der_ = der;
    unsigned char sha1[EVP_MAX_MD_SIZE];
    unsigned int sha1Size = 0;
    if (!EVP_Digest(der.data(), der.size(), sha1, &sha1Size, EVP_sha1(), nullptr))
        throw PlatformError(EIO, "cannot compute a certificate thumbprint");
    // The hash covers the whole encoding; SHA-1's 20 bytes become 40 upper-case digits, the form
    // normaliseThumbprint produces.
    ctx->thumbprint_ = hex(sha1, sha1Size);
    ctx->subjectName_ = simpleDisplayName(X509_get_subject_name(cert.get()));
    ctx->issuerName_ = simpleDisplayName(X509_get_issuer_name(cert.get()));
    ctx->subject_ = oneLine(X509_get_subject_name(cert.get()));
    ctx->issuer_ = oneLine(X509_get_issuer_name(cert.get()));
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
    ctx->serialNumber_ = hex(ASN1_STRING_get0_data(serial), static_cast<std::size_t>(ASN1_STRING_length(serial)));
    ctx->notBefore_ = toTime(X509_get0_notBefore(cert.get()));
    ctx->notAfter_ = toTime(X509_get0_notAfter(cert.get()));
    ctx->properties_ = std::move(properties);
    return ctx;
}

std::shared_ptr<CertificateContext> CertificateContext::fromPem(const std::string& pem)
{
    const Qor::Platform::OpenSsl::Section openSsl;
    OpenSsl::ErrorScope errors;
    OpenSsl::Ptr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    // Reads the first certificate in the text; later ones are ignored.
    X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    const std::vector<unsigned char> bytes = OpenSsl::der(i2d_X509, cert.get());
    if (bytes.empty())
        throw PlatformError(EINVAL, "not a PEM certificate");
    return fromDer(bytes);
}

std::shared_ptr<CertificateContext> CertificateContext::copy() const
{
    return std::shared_ptr<CertificateContext>(new CertificateContext(*this));
}

} // namespace Qor::Platform
