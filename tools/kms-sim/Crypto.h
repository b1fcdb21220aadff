#pragma once

// OpenSSL in the small: keys, certificates, PKCS#1 signing, PKCS#12 reading, encodings.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace KmsSim {

using PKey = std::shared_ptr<EVP_PKEY>;
using Cert = std::shared_ptr<X509>;

struct CryptoError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Makes the legacy provider available next to the default one, so old PKCS#12 files
// (RC2, 3DES) open.
void loadProviders();

PKey generateRsa(int bits);
PKey generateEc();
PKey privateKeyFromPem(const std::string& pem);
std::string privateKeyToPem(EVP_PKEY* key);
std::string publicKeyDer(EVP_PKEY* key); // SubjectPublicKeyInfo
bool isRsa(EVP_PKEY* key);

Cert certFromPem(const std::string& pem);
Cert certFromDer(const std::string& der);
std::string certToPem(X509* cert);
std::string certToDer(X509* cert);
std::vector<Cert> certsFromPemBundle(const std::string& pem);

// RSA PKCS#1 v1.5 block type 1 over the bytes as given (no digest applied).
std::string signPkcs1(EVP_PKEY* key, const std::string& data);

struct Pkcs12Content {
    PKey key;
    Cert cert;
    std::vector<Cert> chain;
};
struct Pkcs12PasswordError : CryptoError {
    using CryptoError::CryptoError;
};
Pkcs12Content readPkcs12(const std::string& der, const std::string& password);

std::string sha256Hex(const std::string& data);
std::string base64(const std::string& bytes);
std::string base64Decode(const std::string& text); // throws CryptoError
std::string randomHex(size_t bytes);
std::string newUuid();
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes, bool secret = false);

} // namespace KmsSim
