/*
 * Wraps an X.509 name and reads its attributes as text. The name comes from DER bytes or from a
 * ready X509_NAME, and the getters go through getTextByNid, which looks up the first entry of the
 * wanted kind. A name that is absent or could not be parsed is held as an empty pointer and reads
 * as empty text.
 */
#include <Qor/KMS/API/DistinguishedName.h>

#include <Qor/Platform/OpenSsl.h>

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>

namespace Qor::KMS::API {

namespace OpenSsl = Qor::Platform::OpenSsl;

namespace {
// The longest attribute text handed out, as a 1000-byte buffer with its terminator would hold.
constexpr int maxTexto = 999;
// Stops the build if the OpenSSL headers number these attributes otherwise, since getTextByNid
// takes a bare int.
static_assert(NID_commonName == 13 && NID_countryName == 14 && NID_localityName == 15 &&
              NID_stateOrProvinceName == 16 && NID_organizationName == 17 &&
              NID_organizationalUnitName == 18 && NID_otherMailbox == 475);
} // namespace

DistinguishedName::DistinguishedName(const std::vector<unsigned char>& der)
{
    const Qor::Platform::OpenSsl::Section openSsl;
    if (der.empty())
        return;
    // Bytes that are not a name are no error here: nothing may stay in OpenSSL's queue.
    OpenSsl::ErrorScope erros;
    // d2i_X509_NAME advances the pointer it is given, so it works on a local one.
    const unsigned char* p = der.data();
    nome_ = OpenSsl::shared(d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size())));
}

DistinguishedName::DistinguishedName(std::shared_ptr<X509_NAME> nome) : nome_(std::move(nome)) {}

// Copies share the same X509_NAME through the shared pointer; the name itself is not duplicated.
DistinguishedName::DistinguishedName(const DistinguishedName& other) = default;

DistinguishedName& DistinguishedName::operator=(const DistinguishedName& other) = default;

DistinguishedName::~DistinguishedName() = default;

std::string DistinguishedName::getTextByNid(int nid) const
{
    const Qor::Platform::OpenSsl::Section openSsl;
    if (!nome_)
        return {};
    // Starting from -1 searches from the first entry, so with two organizational units the first
    // one is returned.
    const int indice = X509_NAME_get_index_by_NID(nome_.get(), nid, -1);
    if (indice < 0)
        return {};
    const ASN1_STRING* valor = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(nome_.get(), indice));
    if (!valor)
        return {};
    // A 1200-byte value is cut to 999 bytes, counted in bytes and not characters.
    const int tamanho = std::min(ASN1_STRING_length(valor), maxTexto);
    if (tamanho <= 0)
        return {};
    // The bytes are copied as stored, with no conversion between string types; the explicit length
    // keeps embedded zero bytes.
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(valor)),
                       static_cast<std::size_t>(tamanho));
}

std::string DistinguishedName::getCommonName() const { return getTextByNid(NID_commonName); }
std::string DistinguishedName::getCountry() const { return getTextByNid(NID_countryName); }
std::string DistinguishedName::getLocality() const { return getTextByNid(NID_localityName); }
std::string DistinguishedName::getState() const { return getTextByNid(NID_stateOrProvinceName); }
std::string DistinguishedName::getOrganization() const
{
    return getTextByNid(NID_organizationName);
}
std::string DistinguishedName::getOrganizationalUnit() const
{
    return getTextByNid(NID_organizationalUnitName);
}
std::string DistinguishedName::getEmail() const { return getTextByNid(NID_otherMailbox); }

std::vector<unsigned char> DistinguishedName::getEncoded() const
{
    return OpenSsl::der(i2d_X509_NAME, nome_.get());
}

} // namespace Qor::KMS::API
