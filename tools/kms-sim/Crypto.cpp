/*
 * Wraps OpenSSL and Poco so that the rest of the simulator passes keys and certificates as shared
 * pointers and encoded data as byte strings. PEM input and output go through memory BIOs, and DER
 * through OpenSSL's encode and decode calls. Failures that are checked become exceptions, mostly
 * CryptoError with OpenSSL's reason attached. OpenSSL keeps its errors in a queue per thread, so
 * code that handles a failure also empties that queue, or a stale entry would turn up in a later
 * message. loadProviders has to run before PKCS#12 files with legacy ciphers are read.
 */
#include "Crypto.h"

#include <Poco/Base64Decoder.h>
#include <Poco/Base64Encoder.h>
#include <Poco/UUIDGenerator.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace KmsSim {

namespace {

// Reports the oldest queued error, which is usually the root cause, and discards the rest. With an
// empty queue the text is just the given prefix.
std::string opensslError(const std::string& what)
{
    unsigned long e = ERR_get_error();
    char buf[256] = {};
    if (e)
        ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return what + (e ? std::string(": ") + buf : std::string());
}

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// The BIO reads the string's memory in place without copying it, so the string must outlive the
// BIO; a temporary kept only for this call would dangle.
Bio memBio(const std::string& data)
{
    return Bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())), BIO_free);
}

// The pointer belongs to the BIO, so the bytes are copied out before the caller lets the BIO go.
// The length is explicit because the data has no terminator.
std::string drain(BIO* bio)
{
    char* p = nullptr;
    long n = BIO_get_mem_data(bio, &p);
    return std::string(p, static_cast<size_t>(n));
}

// Generates either kind of key: zero bits skips the RSA size and a null curve skips the group. The
// parameters can be set only after keygen_init, and the short-circuit chain stops at the first
// failing step, so the error reported belongs to it.
PKey generate(const char* alg, int bits, const char* curve)
{
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, alg, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
        (bits && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0) ||
        (curve && EVP_PKEY_CTX_set_group_name(ctx.get(), curve) <= 0) ||
        EVP_PKEY_keygen(ctx.get(), &key) <= 0)
        throw CryptoError(opensslError("key generation failed"));
    return PKey(key, EVP_PKEY_free);
}

} // namespace

void loadProviders()
{
    // Loading any provider explicitly turns off OpenSSL's automatic loading of the default one, so
    // it must be named here or the ordinary algorithms would disappear once legacy is loaded.
    OSSL_PROVIDER_load(nullptr, "default");
    if (!OSSL_PROVIDER_load(nullptr, "legacy"))
        ERR_clear_error(); // old PKCS#12 files then fail to open, with a clear answer
}

PKey generateRsa(int bits) { return generate("RSA", bits, nullptr); }
PKey generateEc() { return generate("EC", 0, "P-256"); }

PKey privateKeyFromPem(const std::string& pem)
{
    Bio bio = memBio(pem);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    if (!key)
        throw CryptoError(opensslError("unreadable private key"));
    return PKey(key, EVP_PKEY_free);
}

std::string privateKeyToPem(EVP_PKEY* key)
{
    Bio bio(BIO_new(BIO_s_mem()), BIO_free);
    // No cipher is passed, so the private key comes out unencrypted; a caller that stores it
    // should use the secret flag of writeFile.
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    return drain(bio.get());
}

std::string publicKeyDer(EVP_PKEY* key)
{
    // A null output pointer makes OpenSSL allocate the buffer, which is why it is copied into the
    // string and then released with OPENSSL_free, not with delete or free.
    unsigned char* p = nullptr;
    int n = i2d_PUBKEY(key, &p);
    if (n <= 0)
        throw CryptoError(opensslError("public key encoding failed"));
    std::string der(reinterpret_cast<char*>(p), static_cast<size_t>(n));
    OPENSSL_free(p);
    return der;
}

// RSA-PSS keys have a separate type id in OpenSSL and therefore answer false.
bool isRsa(EVP_PKEY* key) { return EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA; }

Cert certFromPem(const std::string& pem)
{
    Bio bio = memBio(pem);
    X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!c)
        throw CryptoError(opensslError("unreadable certificate"));
    return Cert(c, X509_free);
}

Cert certFromDer(const std::string& der)
{
    // d2i_X509 advances the pointer it is given, so it works on a copy of the string's start
    // address.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* c = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!c)
        throw CryptoError(opensslError("unreadable certificate"));
    return Cert(c, X509_free);
}

std::vector<Cert> certsFromPemBundle(const std::string& pem)
{
    std::vector<Cert> out;
    Bio bio = memBio(pem);
    // Reading stops at the first block that yields no certificate. The normal end of the text also
    // leaves a "no start line" error in the queue, hence the clearing afterwards. Text without
    // certificates gives an empty vector.
    while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
        out.emplace_back(c, X509_free);
    ERR_clear_error();
    return out;
}

std::string certToPem(X509* cert)
{
    Bio bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(bio.get(), cert);
    return drain(bio.get());
}

std::string certToDer(X509* cert)
{
    unsigned char* p = nullptr;
    int n = i2d_X509(cert, &p);
    if (n <= 0)
        throw CryptoError(opensslError("certificate encoding failed"));
    std::string der(reinterpret_cast<char*>(p), static_cast<size_t>(n));
    OPENSSL_free(p);
    return der;
}

// No digest is set on the context, so the padding is put around the input unchanged and the caller
// must supply any DigestInfo prefix itself. The padding takes at least 11 bytes: a 2048-bit key
// signs up to 245 bytes and gives a 256-byte signature.
std::string signPkcs1(EVP_PKEY* key, const std::string& data)
{
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    size_t len = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    // The first EVP_PKEY_sign has no output buffer and only reports the room needed; the second
    // one signs and sets the actual length.
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &len, in, data.size()) <= 0)
        throw CryptoError(opensslError("signing failed"));
    std::string sig(len, '\0');
    if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in,
                      data.size()) <= 0)
        throw CryptoError(opensslError("signing failed"));
    sig.resize(len);
    return sig;
}

Pkcs12Content readPkcs12(const std::string& der, const std::string& password)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(
        d2i_PKCS12(nullptr, &p, static_cast<long>(der.size())), PKCS12_free);
    if (!p12)
        throw CryptoError(opensslError("not a PKCS#12 file"));
    // Checking the MAC first tells a wrong password apart from a damaged file. PKCS#12 encodes an
    // empty password and an absent one differently, so an empty password is tried both ways.
    if (!PKCS12_verify_mac(p12.get(), password.c_str(), static_cast<int>(password.size())) &&
        !(password.empty() && PKCS12_verify_mac(p12.get(), nullptr, 0))) {
        ERR_clear_error();
        throw Pkcs12PasswordError("wrong PKCS#12 password");
    }
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* ca = nullptr;
    if (!PKCS12_parse(p12.get(), password.c_str(), &key, &cert, &ca))
        throw CryptoError(opensslError("PKCS#12 file cannot be read"));
    Pkcs12Content out;
    // The shared pointers take ownership at once, before the check below can throw. A null result
    // is harmless to them, since both free functions accept null.
    out.key = PKey(key, EVP_PKEY_free);
    out.cert = Cert(cert, X509_free);
    for (int i = 0; ca && i < sk_X509_num(ca); ++i)
        out.chain.emplace_back(X509_dup(sk_X509_value(ca, i)), X509_free);
    sk_X509_pop_free(ca, X509_free);
    if (!out.key || !out.cert)
        throw CryptoError("PKCS#12 file holds no key with certificate");
    return out;
}

std::string sha256Hex(const std::string& data)
{
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : md) {
        // The high four bits come first: byte 0xAF becomes "af", so 32 digest bytes give 64
        // characters.
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

std::string base64(const std::string& bytes)
{
    std::ostringstream os;
    Poco::Base64Encoder enc(os);
    // Zero turns off line breaks, which keeps the result usable in JSON. close writes the last
    // incomplete group with its padding, so it must precede str: the single byte "A" gives "QQ==".
    enc.rdbuf()->setLineLength(0);
    enc << bytes;
    enc.close();
    return os.str();
}

std::string base64Decode(const std::string& text)
{
    // Refuses whitespace, line breaks and the URL-style characters '-' and '_' before the decoder
    // sees them.
    for (char c : text)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '='))
            throw CryptoError("not Base64");
    try {
        std::istringstream is(text);
        Poco::Base64Decoder dec(is);
        // The iterator reads the stream buffer directly, so a decoder exception reaches the
        // handler below instead of merely setting a stream flag.
        return std::string(std::istreambuf_iterator<char>(dec), {});
    } catch (const std::exception& e) {
        throw CryptoError(std::string("not Base64: ") + e.what());
    }
}

std::string randomHex(size_t bytes)
{
    std::string raw(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

std::string newUuid() { return Poco::UUIDGenerator::defaultGenerator().createRandom().toString(); }

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& bytes, bool secret)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::runtime_error("cannot write " + path);
    // Access is narrowed to the owner while the file is still empty, so the secret bytes are not
    // written under wider permissions.
    if (secret)
        ::chmod(path.c_str(), 0600);
    out << bytes;
    // Flushing forces buffered bytes out now, so that a full disk is reported here and not lost in
    // the destructor.
    if (!out.flush())
        throw std::runtime_error("cannot write " + path);
}

} // namespace KmsSim
