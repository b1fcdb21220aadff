#pragma once

#include <Qor/Export.h>
#include <Qor/KMS/API/DistinguishedName.h>

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Qor::KMS::API {

// The certificate of a remote key with the CA chain the service returned for it. Subject and
// issuer are decoded once, on first use; one object must therefore not be read from two threads
// at once.
class KEYHUB_API Certificado {
public:
    // Both throw ExcecaoCertificado "Erro processando certificado" for input that holds no
    // certificate; the DER form also for bytes after the certificate. The PEM form takes the
    // first certificate of the text. The certificate's bytes are kept as they were read:
    // getEncoded and toPem give them back unchanged.
    explicit Certificado(const std::vector<unsigned char>& der);
    explicit Certificado(const std::string& pem);
    // A certificate decoded when it is first read, for many stored certificates of which few are
    // read (a module lists every key at each start): `der` gives its DER bytes then, once, and
    // input that holds no certificate throws ExcecaoCertificado at that read. Copies share the
    // decoding, which may happen on any thread.
    static Certificado adiado(std::function<std::vector<unsigned char>()> der);

    // Copies duplicate the certificate and the chain; the copy decodes its own names.
    Certificado(const Certificado& other);
    Certificado& operator=(const Certificado& other);
    // The source is left without a certificate: it may then only be destroyed or assigned to.
    Certificado(Certificado&& other) noexcept;
    Certificado& operator=(Certificado&& other) noexcept;
    ~Certificado();

    // Validity bounds in seconds since the epoch (UTC).
    std::int64_t getNotBefore() const;
    std::int64_t getNotAfter() const;

    std::vector<unsigned char> getEncoded() const;
    // SHA-1 of the DER encoding (20 bytes).
    std::vector<unsigned char> getThumbprint() const;
    // The serial-number INTEGER in DER: tag, length and content octets.
    std::vector<unsigned char> getSerialNumber() const;

    std::shared_ptr<DistinguishedName> getSubject() const;
    std::shared_ptr<DistinguishedName> getIssuer() const;

    // What a token shows of the certificate, each as getEncoded, getSubject()->getEncoded(),
    // getIssuer()->getEncoded() and getSerialNumber() answer it.
    struct Campos {
        std::vector<unsigned char> der;
        std::vector<unsigned char> subject;
        std::vector<unsigned char> issuer;
        std::vector<unsigned char> serial;
    };
    // Found by walking the encoding to those fields, a small part of what a decode costs (a
    // module shows them for every stored key at an application's first search); an encoding
    // the walk does not vouch for is decoded in full. Throws ExcecaoCertificado, as those do,
    // when the bytes hold no certificate. Read once: copies share it, and a deferred
    // certificate's copies may read it on any thread.
    std::shared_ptr<const Campos> getCampos() const;

    // One PEM certificate block.
    std::string toPem() const;

    // The CA chain, in the order its builder appended it.
    const std::list<Certificado>& getCadeia() const noexcept { return cadeia_; }
    std::list<Certificado>& getCadeia() noexcept { return cadeia_; }
    void setCadeia(std::list<Certificado> cadeia) { cadeia_ = std::move(cadeia); }

    // The OpenSSL object, owned by this certificate; null after a move or when it holds none.
    ::X509* getX509() const;

    // Seconds since the epoch of an ASN.1 UTCTime or GeneralizedTime, read as UTC; -1 for any
    // other type or a text too short to hold a date.
    static std::int64_t asn1TimeToTime(const ASN1_TIME* time);

private:
    struct Adiado;

    Certificado() = default;
    const ::X509* certificado() const;
    ::X509* x509() const;
    // The bytes as they were read; a deferred certificate is read first.
    const std::vector<unsigned char>& bytes() const;
    // Reads the certificate at the start of the bytes (with apenasOCertificado, only when
    // nothing follows it); leaves no certificate when there is none.
    void le(const unsigned char* bytes, std::size_t tamanho, bool apenasOCertificado);
    // Fills the fields of the certificate whose bytes campos.der holds; `decodificado` decodes
    // it in full when the walk cannot answer.
    static void preenche(Campos& campos, const std::function<const ::X509*()>& decodificado);

    ::X509* x509_ = nullptr;
    std::vector<unsigned char> der_;
    std::shared_ptr<Adiado> adiado_;
    mutable std::shared_ptr<DistinguishedName> subjectCache_;
    mutable std::shared_ptr<DistinguishedName> issuerCache_;
    mutable std::shared_ptr<const Campos> camposCache_;
    std::list<Certificado> cadeia_;
};

} // namespace Qor::KMS::API
