#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Qor::Test {

// A key pair made for a test.
class TestKey {
public:
    static TestKey rsa(int bits = 2048);
    // An EC key on P-256.
    static TestKey ec();
    // One RSA 2048 key made once per process, for tests that do not care which key they use.
    static TestKey cached();

    EVP_PKEY* get() const { return key_.get(); }
    // The public key as SubjectPublicKeyInfo DER, and (RSA only) as PKCS#1 RSAPublicKey DER.
    std::vector<unsigned char> spkiDer() const;
    std::vector<unsigned char> pkcs1Der() const;
    // The private key as unencrypted PKCS#8 PEM.
    std::string privatePem() const;
    void writePrivatePem(const std::string& path) const;

private:
    explicit TestKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
    std::shared_ptr<EVP_PKEY> key_;
};

// What a certificate should say.
struct CertSpec {
    // Subject entries in order: attribute short name or dotted OID, and its value (UTF-8,
    // no length limit). An attribute may repeat.
    std::vector<std::pair<std::string, std::string>> subject{{"CN", "Test"}};
    // Serial number in hexadecimal digits.
    std::string serialHex = "01";
    // Validity bounds as ASN.1 time texts: "YYMMDDhhmmssZ" gives a UTCTime, "YYYYMMDDhhmmssZ"
    // (a fraction of the second allowed) a GeneralizedTime. Empty: one hour ago, and `days`
    // days from now.
    std::string notBefore;
    std::string notAfter;
    int days = 365;
    // A CA certificate: basicConstraints CA:TRUE and keyUsage keyCertSign, cRLSign.
    bool ca = false;
    // Further extensions in OpenSSL's configuration syntax, such as
    // {"keyUsage", "critical,digitalSignature"} or {"subjectAltName", "email:a@example.com"}.
    std::vector<std::pair<std::string, std::string>> extensions;
};

// A certificate made for a test, with the key it certifies.
class TestCertificate {
public:
    TestCertificate(std::shared_ptr<X509> cert, TestKey key)
        : cert_(std::move(cert)), key_(std::move(key))
    {
    }

    X509* get() const { return cert_.get(); }
    const TestKey& key() const { return key_; }

    std::vector<unsigned char> der() const;
    std::string pem() const;
    std::vector<unsigned char> subjectDer() const;
    void writePem(const std::string& path) const;
    void writeDer(const std::string& path) const;

    // A PKCS#12 file of the certificate, its private key and the chain certificates. The
    // default uses OpenSSL 3's algorithms (AES, PBKDF2); legacy uses 3DES and SHA-1, as older
    // tools write them.
    std::vector<unsigned char> pkcs12(const std::string& password,
                                      const std::vector<TestCertificate>& chain = {},
                                      bool legacy = false) const;

private:
    std::shared_ptr<X509> cert_;
    TestKey key_;
};

// A small certificate factory: self-signed CAs, certificates they issue, whole hierarchies.
// Everything is signed with SHA-256. Failures throw std::runtime_error.
class TestPki {
public:
    static TestCertificate selfSigned(const CertSpec& perfil, const TestKey& key = TestKey::rsa());
    static TestCertificate issue(const TestCertificate& issuer, const CertSpec& perfil,
                                 const TestKey& key = TestKey::rsa());

    // `levels` CA certificates: a self-signed root and each further CA issued by the one
    // before it, root first. Their common names are the prefix followed by " 1", " 2", ...
    static std::vector<TestCertificate> hierarchy(int levels, const std::string& namePrefix);

    // The PEM blocks of the certificates, one after the other.
    static std::string pemBundle(const std::vector<TestCertificate>& certificates);

    // An X.509 name of the entries, DER-encoded, as CertSpec::subject describes them.
    static std::vector<unsigned char> nameDer(
        const std::vector<std::pair<std::string, std::string>>& entries);
};

} // namespace Qor::Test
