/*
 * Builds keys, certificates, chains and PKCS#12 files in memory with OpenSSL, for tests that need
 * exact control over names, serials, dates and extensions. Both ways of issuing, self-signed and
 * by a CA, go through build(), which fills in a certificate step by step and signs it last. Keys
 * and certificates are held by shared pointers, so copies of the wrappers share one OpenSSL
 * object. The encoders return bytes or text by value, and a failed OpenSSL step that is checked
 * ends in fail(), which throws.
 */
#include "TestPki.h"

#include "TestEnvironment.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <stdexcept>

namespace Qor::Test {

namespace {

// Reports the oldest entry of OpenSSL's error queue, usually the root cause, then empties the
// queue so that leftovers aren't blamed on a later call in the same thread.
[[noreturn]] void fail(const std::string& what)
{
    char detail[256] = "";
    ERR_error_string_n(ERR_get_error(), detail, sizeof detail);
    ERR_clear_error();
    throw std::runtime_error("TestPki: " + what + ": " + detail);
}

// Takes ownership of the bytes an i2d_ function wrote (call the encoder first: argument
// evaluation order is unspecified).
std::vector<unsigned char> takeDer(int length, unsigned char* der)
{
    std::vector<unsigned char> bytes;
    // An encoder that fails returns a length of zero or less, which gives an empty vector instead
    // of an exception; OPENSSL_free accepts the null pointer that may come with it.
    if (length > 0)
        bytes.assign(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

// Takes over the BIO. The data pointer leads into the BIO's own memory, so the text must be copied
// before the BIO is freed.
std::string bioText(BIO* bio)
{
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return text;
}

// Appends the entries in the order given, each as an RDN of its own (the -1 and 0 below), so the
// order and any repeated fields show up in the DER.
std::shared_ptr<X509_NAME> makeName(const std::vector<std::pair<std::string, std::string>>& entries)
{
    std::shared_ptr<X509_NAME> name(X509_NAME_new(), X509_NAME_free);
    for (const auto& [field, value] : entries) {
        // A plain string type (not an MBSTRING_ one) skips OpenSSL's attribute length limits,
        // so tests can build oversized values.
        if (X509_NAME_add_entry_by_txt(name.get(), field.c_str(), V_ASN1_UTF8STRING,
                                       reinterpret_cast<const unsigned char*>(value.data()),
                                       static_cast<int>(value.size()), -1, 0) != 1)
            fail("name entry " + field);
    }
    return name;
}

// An empty text means the current time plus offsetSeconds; otherwise text must be in an ASN.1 time
// form such as 20300101000000Z. The set1 functions copy the time, so it is freed here on either
// outcome.
void setTime(X509* cert, bool notBefore, const std::string& text, long offsetSeconds)
{
    ASN1_TIME* time = ASN1_TIME_new();
    bool ok = time;
    if (ok && text.empty())
        ok = X509_time_adj_ex(time, 0, offsetSeconds, nullptr) != nullptr;
    else if (ok)
        ok = ASN1_TIME_set_string(time, text.c_str()) == 1;
    if (ok)
        ok = (notBefore ? X509_set1_notBefore(cert, time) : X509_set1_notAfter(cert, time)) == 1;
    ASN1_TIME_free(time);
    if (!ok)
        fail("validity time \"" + text + "\"");
}

// Adds an extension from OpenSSL's configuration syntax, such as "critical,CA:TRUE". The context
// supplies the certificates that values like "hash" and "keyid" are worked out from. X509_add_ext
// stores a copy, so ext is freed on both paths.
void addExtension(X509* cert, X509* issuer, const std::string& name, const std::string& value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_nconf(nullptr, &ctx, name.c_str(), value.c_str());
    if (!ext || X509_add_ext(cert, ext, -1) != 1) {
        X509_EXTENSION_free(ext);
        fail("extension " + name + "=" + value);
    }
    X509_EXTENSION_free(ext);
}

// With issuerCert and issuerKey null the certificate is self-signed: its own subject becomes the
// issuer name and its own key signs. Otherwise the two must belong together, or the signature
// won't verify against the issuer.
TestCertificate build(const CertSpec& perfil, const TestKey& key, X509* issuerCert,
                      EVP_PKEY* issuerKey)
{
    std::shared_ptr<X509> cert(X509_new(), X509_free);
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    if (!cert || X509_set_version(cert.get(), 2) != 1)
        fail("new certificate");

    BIGNUM* serial = nullptr;
    if (!BN_hex2bn(&serial, perfil.serialHex.c_str()))
        fail("serial " + perfil.serialHex);
    // The serial is read as hexadecimal, so "10" becomes 16. X509_set_serialNumber copies the
    // integer, which is why it can be freed before the result is checked.
    ASN1_INTEGER* asn1Serial = BN_to_ASN1_INTEGER(serial, nullptr);
    BN_free(serial);
    const bool serialSet = asn1Serial && X509_set_serialNumber(cert.get(), asn1Serial) == 1;
    ASN1_INTEGER_free(asn1Serial);
    if (!serialSet)
        fail("serial " + perfil.serialHex);

    auto subject = makeName(perfil.subject);
    if (X509_set_subject_name(cert.get(), subject.get()) != 1 ||
        X509_set_issuer_name(cert.get(),
                             issuerCert ? X509_get_subject_name(issuerCert) : subject.get()) != 1)
        fail("names");
    // By default validity began an hour ago, which tolerates small clock differences, and ends
    // perfil.days from now: 2 days give an offset of 172800 seconds. A negative count gives a
    // certificate that has already expired.
    setTime(cert.get(), true, perfil.notBefore, -3600);
    setTime(cert.get(), false, perfil.notAfter, static_cast<long>(perfil.days) * 86400);
    // The public key has to be in place before the extensions, since subjectKeyIdentifier is a
    // hash of it.
    if (X509_set_pubkey(cert.get(), key.get()) != 1)
        fail("public key");

    X509* signer = issuerCert ? issuerCert : cert.get();
    addExtension(cert.get(), signer, "subjectKeyIdentifier", "hash");
    // keyid:always copies the issuer's subjectKeyIdentifier and fails if it has none; issuers made
    // here have one from the line above.
    if (issuerCert)
        addExtension(cert.get(), signer, "authorityKeyIdentifier", "keyid:always");
    if (perfil.ca) {
        addExtension(cert.get(), signer, "basicConstraints", "critical,CA:TRUE");
        addExtension(cert.get(), signer, "keyUsage", "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert.get(), signer, "basicConstraints", "critical,CA:FALSE");
    }
    // These are appended after the standard ones and do not replace them: naming basicConstraints
    // here yields a second such extension.
    for (const auto& [name, value] : perfil.extensions)
        addExtension(cert.get(), signer, name, value);

    // Signing comes last because the signature covers every field set above. X509_sign returns the
    // signature's size, so success is any positive value, not just 1.
    if (X509_sign(cert.get(), issuerKey ? issuerKey : key.get(), EVP_sha256()) <= 0)
        fail("signature");
    return TestCertificate(cert, key);
}

} // namespace

TestKey TestKey::rsa(int bits)
{
    EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned int>(bits));
    if (!key)
        fail("RSA key");
    return TestKey(std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free));
}

TestKey TestKey::ec()
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key)
        fail("EC key");
    return TestKey(std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free));
}

// Generated at the first call and then shared for the life of the process, which spares tests the
// cost of a new RSA key. Certificates made with it have the same public key and so the same
// subjectKeyIdentifier.
TestKey TestKey::cached()
{
    static const TestKey key = rsa(2048);
    return key;
}

// The SubjectPublicKeyInfo form: the algorithm identifier together with the key.
std::vector<unsigned char> TestKey::spkiDer() const
{
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key_.get(), &der);
    return takeDer(length, der);
}

// The bare key without an algorithm identifier. This is PKCS#1 for an RSA key; for an EC key the
// same call writes the encoded point instead.
std::vector<unsigned char> TestKey::pkcs1Der() const
{
    unsigned char* der = nullptr;
    const int length = i2d_PublicKey(key_.get(), &der);
    return takeDer(length, der);
}

std::string TestKey::privatePem() const
{
    BIO* bio = BIO_new(BIO_s_mem());
    // The null cipher and passphrase arguments leave the key unencrypted.
    if (!bio || PEM_write_bio_PrivateKey(bio, key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        fail("private key PEM");
    return bioText(bio);
}

void TestKey::writePrivatePem(const std::string& path) const
{
    writeFile(path, privatePem());
}

std::vector<unsigned char> TestCertificate::der() const
{
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert_.get(), &der);
    return takeDer(length, der);
}

std::string TestCertificate::pem() const
{
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio || PEM_write_bio_X509(bio, cert_.get()) != 1)
        fail("certificate PEM");
    return bioText(bio);
}

std::vector<unsigned char> TestCertificate::subjectDer() const
{
    unsigned char* der = nullptr;
    const int length = i2d_X509_NAME(X509_get_subject_name(cert_.get()), &der);
    return takeDer(length, der);
}

void TestCertificate::writePem(const std::string& path) const
{
    writeFile(path, pem());
}

void TestCertificate::writeDer(const std::string& path) const
{
    const std::vector<unsigned char> bytes = der();
    writeFile(path, std::string(bytes.begin(), bytes.end()));
}

std::vector<unsigned char> TestCertificate::pkcs12(const std::string& password,
                                                   const std::vector<TestCertificate>& chain,
                                                   bool legacy) const
{
    // The stack borrows the chain's certificates: sk_X509_free releases the stack alone, as the
    // TestCertificate objects still own them.
    std::shared_ptr<STACK_OF(X509)> cas(sk_X509_new_null(),
                                        [](STACK_OF(X509)* s) { sk_X509_free(s); });
    for (const TestCertificate& ca : chain)
        if (!cas || !sk_X509_push(cas.get(), ca.get()))
            fail("PKCS#12 chain");
    // Legacy selects SHA-1 with triple DES for both key and certificates; 0 leaves the algorithm
    // to OpenSSL's default, as the zero iteration counts below do.
    const int keyAlg = legacy ? NID_pbe_WithSHA1And3_Key_TripleDES_CBC : 0;
    const int certAlg = legacy ? NID_pbe_WithSHA1And3_Key_TripleDES_CBC : 0;
    std::shared_ptr<PKCS12> p12(PKCS12_create(password.c_str(), "test", key_.get(), cert_.get(),
                                              cas.get(), keyAlg, certAlg, 0, 0, 0),
                                PKCS12_free);
    if (!p12)
        fail("PKCS#12");
    unsigned char* der = nullptr;
    const int length = i2d_PKCS12(p12.get(), &der);
    return takeDer(length, der);
}

TestCertificate TestPki::selfSigned(const CertSpec& perfil, const TestKey& key)
{
    return build(perfil, key, nullptr, nullptr);
}

TestCertificate TestPki::issue(const TestCertificate& issuer, const CertSpec& perfil,
                               const TestKey& key)
{
    return build(perfil, key, issuer.get(), issuer.key().get());
}

// Returns the CAs root first: the first signs itself and each later one is signed by the one
// before. With levels 3 and prefix "T", "T 3" is issued by "T 2"; with 0 the result is empty.
std::vector<TestCertificate> TestPki::hierarchy(int levels, const std::string& namePrefix)
{
    std::vector<TestCertificate> cas;
    for (int i = 1; i <= levels; ++i) {
        CertSpec perfil;
        perfil.subject = {{"O", namePrefix}, {"CN", namePrefix + " " + std::to_string(i)}};
        // Decimal digits read as hexadecimal: level 10 gets serial 16. The serials still differ
        // from level to level.
        perfil.serialHex = std::to_string(i);
        perfil.ca = true;
        perfil.days = 3650;
        cas.push_back(cas.empty() ? selfSigned(perfil) : issue(cas.back(), perfil));
    }
    return cas;
}

std::string TestPki::pemBundle(const std::vector<TestCertificate>& certificates)
{
    std::string bundle;
    for (const TestCertificate& cert : certificates)
        bundle += cert.pem();
    return bundle;
}

// Encodes with the same makeName that build() uses for subjects, so equal entries give the bytes
// that subjectDer() returns.
std::vector<unsigned char> TestPki::nameDer(
    const std::vector<std::pair<std::string, std::string>>& entries)
{
    auto name = makeName(entries);
    unsigned char* der = nullptr;
    const int length = i2d_X509_NAME(name.get(), &der);
    return takeDer(length, der);
}

} // namespace Qor::Test
