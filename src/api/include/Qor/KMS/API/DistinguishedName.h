#pragma once

#include <Qor/Export.h>

#include <openssl/types.h>

#include <memory>
#include <string>
#include <vector>

namespace Qor::KMS::API {

// A subject or issuer name of a certificate, read by attribute. Bytes that are not a name give
// an empty name: every getter then answers the empty text.
class KEYHUB_API DistinguishedName {
public:
    explicit DistinguishedName(const std::vector<unsigned char>& der);
    // A name held by another object (a certificate), which the pointer keeps alive.
    explicit DistinguishedName(std::shared_ptr<X509_NAME> nome);
    DistinguishedName(const DistinguishedName& other);
    DistinguishedName& operator=(const DistinguishedName& other);
    ~DistinguishedName();

    // The value of the first entry of that attribute as stored (no character-set conversion),
    // cut to 999 bytes; empty when the attribute is absent.
    std::string getTextByNid(int nid) const;

    std::string getCommonName() const;
    std::string getCountry() const;
    std::string getLocality() const;
    std::string getState() const;
    std::string getOrganization() const;
    std::string getOrganizationalUnit() const;
    // The otherMailbox attribute, which callers show as "E" (not the PKCS#9 emailAddress).
    std::string getEmail() const;

    // The DER encoding of the name; empty for an empty name.
    std::vector<unsigned char> getEncoded() const;

private:
    // Never changed after it was read: copies share it (with a certificate, its own name).
    std::shared_ptr<X509_NAME> nome_;
};

} // namespace Qor::KMS::API
