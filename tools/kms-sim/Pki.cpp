/*
 * Builds X.509 hierarchies with OpenSSL and keeps them as PEM files in one folder, so that a later
 * start loads what an earlier one made. The constructor creates a missing hierarchy, then loads
 * the issuing CA's key and certificate, which issue and certFor sign with. Certificates are all
 * built by makeCert, with usages and lifetime taken from a Profile. A uuid's key and certificate
 * are made on first demand and then read back from disk, while makeRequest uses no stored state.
 */
#include "Pki.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace KmsSim {

namespace {

// What differs between kinds of certificate. kRoot serves the intermediate CAs too: makeCert gives
// them CA:TRUE with no path length, so chains of several CAs verify.
struct Profile {
    bool ca;
    const char* keyUsage;
    const char* extKeyUsage; // nullptr: none
    long days;
};
const Profile kRoot{true, "critical,keyCertSign,cRLSign", nullptr, 3650};
const Profile kServer{false, "critical,digitalSignature,keyEncipherment", "serverAuth", 825};
const Profile kLeaf{false, "critical,digitalSignature,nonRepudiation,keyEncipherment",
                    "clientAuth,emailProtection", 730};

void setName(X509_NAME* name, const Name& entries)
{
    // Entries are appended in the order given, each as an RDN of its own (location -1, set 0).
    // OpenSSL knows the mail field as emailAddress, hence the translation of "E".
    for (const auto& [field, value] : entries)
        if (!X509_NAME_add_entry_by_txt(name, field == "E" ? "emailAddress" : field.c_str(),
                                        MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                                        -1, 0))
            throw CryptoError("bad name field " + field);
}

void addExt(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context carries both certificates because "hash" reads the subject's public key and
    // "keyid" the issuer's key identifier.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        throw CryptoError(std::string("bad extension ") + value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// issuer == nullptr: self-signed.
Cert makeCert(EVP_PKEY* key, const Name& subject, X509* issuer, EVP_PKEY* issuerKey,
              const Profile& p, const std::string& san = {})
{
    Cert cert(X509_new(), X509_free);
    X509_set_version(cert.get(), 2);
    std::string serial = randomHex(12);
    BIGNUM* bn = nullptr;
    // The leading 1 keeps the serial non-zero even if the random digits are all zeros.
    BN_hex2bn(&bn, ("1" + serial).c_str());
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Starts an hour in the past, so a client whose clock runs slightly behind still accepts a new
    // certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), p.days * 86400L);
    X509_set_pubkey(cert.get(), key);
    setName(X509_get_subject_name(cert.get()), subject);
    // A self-signed certificate is its own signer, so its subject and public key must be set
    // before the issuer name and extensions are derived from them.
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    addExt(cert.get(), signer, NID_basic_constraints, p.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    addExt(cert.get(), signer, NID_key_usage, p.keyUsage);
    if (p.extKeyUsage)
        addExt(cert.get(), signer, NID_ext_key_usage, p.extKeyUsage);
    // Must come before the authority identifier: with "always", a self-signed certificate needs
    // its own subject identifier in place to copy, or addExt throws.
    addExt(cert.get(), signer, NID_subject_key_identifier, "hash");
    addExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    if (!san.empty())
        addExt(cert.get(), signer, NID_subject_alt_name, san.c_str());
    if (!X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()))
        throw CryptoError("certificate signing failed");
    return cert;
}

bool exists(const std::string& path) { return fs::exists(path); }

} // namespace

Pki::Pki(const std::string& dir) : dir_(dir)
{
    fs::create_directories(dir_ + "/keys");
    if (!exists(caFile()) || !exists(dir_ + "/issuing-ca-key.pem") || !exists(serverKeyFile()))
        createAuthorities();
    if (!exists(hsmCaFile()) || !exists(hsmCertFile()))
        createHsmHierarchy();
    issuingKey_ = privateKeyFromPem(readFile(dir_ + "/issuing-ca-key.pem"));
    issuingCert_ = certFromPem(readFile(dir_ + "/issuing-ca.pem"));
    chainDer_ = {certToDer(issuingCert_.get()), certToDer(certFromPem(readFile(caFile())).get())};
    hsmCertDer_ = certToDer(certFromPem(readFile(hsmCertFile())).get());
}

void Pki::createAuthorities()
{
    PKey rootKey = generateEc();
    Cert root = makeCert(rootKey.get(), {{"C", "BR"}, {"O", "KMS Sim"}, {"CN", "KMS Sim Root CA"}},
                         nullptr, nullptr, kRoot);
    PKey issuingKey = generateEc();
    Cert issuing = makeCert(issuingKey.get(),
                            {{"C", "BR"}, {"O", "KMS Sim"}, {"CN", "KMS Sim Issuing CA"}},
                            root.get(), rootKey.get(), kRoot);
    PKey serverKey = generateEc();
    // Signed by the root directly, so a client that trusts ca.pem needs no intermediate to verify
    // the server.
    Cert server = makeCert(serverKey.get(), {{"O", "KMS Sim"}, {"CN", "localhost"}}, root.get(),
                           rootKey.get(), kServer, "DNS:localhost,IP:127.0.0.1");
    writeFile(dir_ + "/ca-key.pem", privateKeyToPem(rootKey.get()), true);
    writeFile(dir_ + "/issuing-ca-key.pem", privateKeyToPem(issuingKey.get()), true);
    writeFile(dir_ + "/issuing-ca.pem", certToPem(issuing.get()));
    writeFile(serverKeyFile(), privateKeyToPem(serverKey.get()), true);
    writeFile(serverCertFile(), certToPem(server.get()));
    // Written last: its presence says the set is complete.
    writeFile(caFile(), certToPem(root.get()));
}

void Pki::createHsmHierarchy()
{
    std::string bundle;
    PKey parentKey;
    Cert parent;
    // Level 1 has no parent yet, so makeCert signs it with its own key. Levels 2 to 5 are each
    // signed by the one before, and level 5 is left in parent to sign the HSM certificate.
    for (int level = 1; level <= 5; ++level) {
        PKey key = generateEc();
        Name name{{"C", "BR"}, {"O", "KMS Sim HSM"}, {"CN", "KMS Sim HSM CA " + std::to_string(level)}};
        Cert cert = makeCert(key.get(), name, parent.get(), parentKey.get(), kRoot);
        bundle += certToPem(cert.get());
        parent = cert;
        parentKey = key;
    }
    PKey hsmKey = generateRsa(2048);
    Cert hsm = makeCert(hsmKey.get(), {{"C", "BR"}, {"O", "KMS Sim HSM"}, {"CN", "KMS Sim HSM"}},
                        parent.get(), parentKey.get(), kLeaf);
    writeFile(hsmCaFile(), bundle);
    writeFile(hsmCertFile(), certToPem(hsm.get()));
}

// bits counts only when the key is made; a stored key comes back at the size it already has.
PKey Pki::keyFor(const std::string& uuid, int bits)
{
    std::string path = dir_ + "/keys/" + uuid + ".key";
    if (exists(path))
        return privateKeyFromPem(readFile(path));
    PKey key = generateRsa(bits);
    writeFile(path, privateKeyToPem(key.get()), true);
    return key;
}

Cert Pki::certFor(const std::string& uuid, EVP_PKEY* key, const Name& subject)
{
    std::string path = dir_ + "/keys/" + uuid + ".crt";
    if (exists(path)) {
        Cert c = certFromPem(readFile(path));
        // A stored certificate is reused only for the same key, and the subject is not compared.
        // EVP_PKEY_eq can also return negative values, so the test is for exactly 1.
        if (EVP_PKEY_eq(X509_get0_pubkey(c.get()), key) == 1)
            return c;
    }
    Cert c = issue(key, subject);
    writeFile(path, certToPem(c.get()));
    return c;
}

Cert Pki::issue(EVP_PKEY* key, const Name& subject)
{
    return makeCert(key, subject, issuingCert_.get(), issuingKey_.get(), kLeaf);
}

std::string Pki::makeRequest(EVP_PKEY* key, const Name& subject, const std::string& md)
{
    std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
    X509_REQ_set_version(req.get(), 0);
    setName(X509_REQ_get_subject_name(req.get()), subject);
    X509_REQ_set_pubkey(req.get(), key);
    // An unknown digest name gives null here, and the request is then signed with SHA-256.
    const EVP_MD* digest = EVP_get_digestbyname(md.c_str());
    if (!X509_REQ_sign(req.get(), key, digest ? digest : EVP_sha256()))
        throw CryptoError("request signing failed");
    // Given a null pointer, i2d allocates the buffer itself, so it has to be released with
    // OPENSSL_free.
    unsigned char* p = nullptr;
    int n = i2d_X509_REQ(req.get(), &p);
    std::string der(reinterpret_cast<char*>(p), static_cast<size_t>(n));
    OPENSSL_free(p);
    return der;
}

} // namespace KmsSim
