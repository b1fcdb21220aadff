/*
 * Turns a certificate store into the bytes of a password-protected PKCS#12 file. exportStore walks
 * the certificates, puts each one into a certificate bag and, where the options and the key allow
 * it, its private key into a second stack of bags. The certificate bags are encrypted together as
 * one safe, while the keys, encrypted one by one, go into a safe with no encryption of its own. A
 * MAC then seals the safes and the result is encoded to DER. Failures found along the way leave
 * through fail() as Pkcs12ExportError.
 */
#include <Qor/Platform/KeyContainer.h>
#include <Qor/Platform/OpenSsl.h>
#include <Qor/Platform/Pkcs12Exporter.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cerrno>
#include <memory>

namespace Qor::Platform {

using Kind = Pkcs12ExportError::Kind;

Pkcs12ExportError::Pkcs12ExportError(Kind kind, int code, const std::string& text)
    : PlatformError(code, text), kind_(kind)
{
}

Pkcs12ExportError::~Pkcs12ExportError() = default;

namespace {

// The numeric value of the kind picks the errno code, so the table must follow the order of Kind
// and hold an entry for each value.
[[noreturn]] void fail(Kind kind, const std::string& text)
{
    const Qor::Platform::OpenSsl::Section openSsl;
    ERR_clear_error();
    static const int CODES[] = {EPERM, ENOENT, EIO};
    throw Pkcs12ExportError(kind, CODES[static_cast<int>(kind)], text);
}

const int CIPHER = NID_aes_256_cbc;

} // namespace

std::vector<unsigned char> Pkcs12Exporter::exportStore(const CertificateStore& store, const std::string& password,
                                                       const Pkcs12ExportOptions& options)
{
    const Qor::Platform::OpenSsl::Section openSsl;
    // The OpenSSL adders grow the stacks through their addresses; the holders free them.
    STACK_OF(PKCS12_SAFEBAG)* rawCertBags = sk_PKCS12_SAFEBAG_new_null();
    OpenSsl::Ptr<STACK_OF(PKCS12_SAFEBAG)> certBags(rawCertBags);
    STACK_OF(PKCS12_SAFEBAG)* rawKeyBags = sk_PKCS12_SAFEBAG_new_null();
    OpenSsl::Ptr<STACK_OF(PKCS12_SAFEBAG)> keyBags(rawKeyBags);
    if (!rawCertBags || !rawKeyBags)
        fail(Kind::InternalError, "out of memory");
    const char* pass = password.c_str();

    for (const auto& certificate : store.certificates()) {
        std::shared_ptr<KeyContainer> key;
        if (options.exportPrivateKeys) {
            // With reportNoPrivateKey off, a failed lookup leaves key null and the certificate is
            // exported alone. A key that is not exportable is dropped in the same way below when
            // reportNotExportable is off.
            try {
                key = KeyContainer::forCertificate(*certificate);
            } catch (const PlatformError&) {
                if (options.reportNoPrivateKey)
                    fail(Kind::NoPrivateKey, "no private key for " + certificate->thumbprint());
            }
            if (key && !key->isExportable()) {
                if (options.reportNotExportable)
                    fail(Kind::NotExportable, "the private key of " + certificate->thumbprint() +
                                                  " may not be exported");
                key.reset();
            }
        }

        const auto& der = certificate->der();
        // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a copy.
        const unsigned char* p = der.data();
        OpenSsl::Ptr<::X509> x509(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
        if (!x509)
            fail(Kind::InternalError, "cannot read certificate " + certificate->thumbprint());
        // The stack owns the returned bag; the pointer is only borrowed to add attributes.
        PKCS12_SAFEBAG* bag = PKCS12_add_cert(&rawCertBags, x509.get());
        if (!bag)
            fail(Kind::InternalError, "cannot write certificate " + certificate->thumbprint());
        const std::string& friendly = certificate->properties().friendlyName;
        if (!friendly.empty() && !PKCS12_add_friendlyname_utf8(bag, friendly.c_str(), -1))
            fail(Kind::InternalError, "cannot write a friendly name");
        if (!key || !key->privateKey())
            continue;

        // The certificate's SHA-1 ties the key to it, as common tools do.
        unsigned char keyId[EVP_MAX_MD_SIZE];
        unsigned int keyIdLength = 0;
        // The same digest, 20 bytes for SHA-1, goes on the certificate bag and the key bag, and an
        // importer pairs the two by it.
        if (!X509_digest(x509.get(), EVP_sha1(), keyId, &keyIdLength) ||
            !PKCS12_add_localkeyid(bag, keyId, static_cast<int>(keyIdLength)))
            fail(Kind::InternalError, "cannot write a local key identifier");
        PKCS12_SAFEBAG* keyBag = PKCS12_add_key_ex(&rawKeyBags, key->privateKey()->get(), 0, PKCS12_DEFAULT_ITER, CIPHER, pass,
                                                   nullptr, nullptr);
        if (!keyBag || !PKCS12_add_localkeyid(keyBag, keyId, static_cast<int>(keyIdLength)))
            fail(Kind::InternalError, "cannot write a private key");
        if (!friendly.empty() && !PKCS12_add_friendlyname_utf8(keyBag, friendly.c_str(), -1))
            fail(Kind::InternalError, "cannot write a friendly name");
    }

    STACK_OF(PKCS7)* rawSafes = sk_PKCS7_new_null();
    OpenSsl::Ptr<STACK_OF(PKCS7)> safes(rawSafes);
    if (!rawSafes)
        fail(Kind::InternalError, "out of memory");
    // An empty stack adds no safe.
    if (sk_PKCS12_SAFEBAG_num(rawCertBags) > 0 &&
        !PKCS12_add_safe_ex(&rawSafes, rawCertBags, CIPHER, PKCS12_DEFAULT_ITER, pass, nullptr, nullptr))
        fail(Kind::InternalError, "cannot encrypt the certificates");
    // Each key is encrypted in its own bag already.
    if (sk_PKCS12_SAFEBAG_num(rawKeyBags) > 0 &&
        !PKCS12_add_safe_ex(&rawSafes, rawKeyBags, -1, 0, nullptr, nullptr, nullptr))
        fail(Kind::InternalError, "cannot write the keys");

    OpenSsl::Ptr<PKCS12> p12(PKCS12_add_safes_ex(safes.get(), 0, nullptr, nullptr));
    // The MAC is computed over the packed safes, so it has to come after the last one is added.
    if (!p12 || !PKCS12_set_mac(p12.get(), pass, -1, nullptr, 0, PKCS12_DEFAULT_ITER, EVP_sha256()))
        fail(Kind::InternalError, "cannot seal the PKCS#12 data");

    // A null pointer makes i2d_PKCS12 allocate the buffer, which is then ours to free.
    unsigned char* out = nullptr;
    const int length = i2d_PKCS12(p12.get(), &out);
    if (length <= 0 || !out)
        fail(Kind::InternalError, "cannot encode the PKCS#12 data");
    std::vector<unsigned char> bytes(out, out + length);
    OPENSSL_free(out);
    return bytes;
}

} // namespace Qor::Platform
