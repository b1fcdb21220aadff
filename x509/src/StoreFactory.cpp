/*
 * Turns PKCS#12 bytes, or PEM texts first converted to PKCS#12, into a StorePkcs12. Each import
 * attempt returns a store or an error kind instead of throwing, so fromPkcs12 can choose a retry
 * with other key storage. Only when the last attempt has no store is its error kind turned into an
 * exception.
 */
#include <Qor/Platform/Pkcs12Importer.h>
#include <Qor/X509/QorException.h>
#include <Qor/X509/StoreFactory.h>
#include <Qor/X509/UtilCrypt.h>

#include <optional>

namespace Qor::X509 {

using Qor::Platform::KeyScope;
using Qor::Platform::Pkcs12ImportError;
using Qor::Platform::Pkcs12ImportOptions;
using Kind = Pkcs12ImportError::Kind;

namespace {

// One import attempt: the store, or the reason it failed.
struct Attempt {
    std::shared_ptr<Qor::Platform::CertificateStore> store;
    // Stays empty when the import succeeds; success itself is judged by the store pointer.
    std::optional<Kind> error;
};

Attempt importWith(const std::vector<unsigned char>& bytes, const std::optional<std::string>& password,
                   bool persistKeys, KeyScope scope)
{
    Attempt attempt;
    try {
        Pkcs12ImportOptions options;
        options.persistKeys = persistKeys;
        options.scope = scope;
        attempt.store = Qor::Platform::Pkcs12Importer::import(bytes, password, options);
    } catch (const Pkcs12ImportError& e) {
        attempt.error = e.kind();
    } catch (const Qor::Platform::PlatformError&) {
        // Other platform failures become BadData, which triggers no retry and ends as
        // STORE_PKCS12_OPEN.
        attempt.error = Kind::BadData;
    }
    return attempt;
}

} // namespace

std::shared_ptr<StorePkcs12> StoreFactory::fromPkcs12(const std::unique_ptr<std::vector<unsigned char>>& pkcs12,
                                                      const std::string& password, const int& keysPersisted)
{
    if (!pkcs12 || pkcs12->empty())
        QOR_X509_THROW("Qor::X509::StoreFactory::fromPkcs12", Mensagens::FILE_DATA_NULL);

    // An empty password goes to the platform as no password at all.
    const std::optional<std::string> pass = password.empty() ? std::nullopt : std::optional<std::string>(password);

    // A local copy, because the fallback below may change the flag that the store receives.
    int storeFlag = keysPersisted;
    Attempt attempt;
    if (storeFlag != 0) {
        attempt = importWith(*pkcs12, pass, true, KeyScope::User);
    } else {
        attempt = importWith(*pkcs12, pass, false, KeyScope::User);
        if (!attempt.store && attempt.error == Kind::InvalidParameter) {
            // Keys that cannot stay in memory are persisted, and deleted with the store.
            attempt = importWith(*pkcs12, pass, true, KeyScope::User);
            // The destructor of StorePkcs12 removes containers only when this flag is 1, so
            // leaving it at 0 would leave the newly persisted keys behind.
            storeFlag = 1;
        }
    }
    // Checks the latest attempt, whichever branch made it. For example, flag 0 can go from
    // InvalidParameter in memory to InternalError in the user scope, and then reach this third
    // import in the machine scope.
    if (!attempt.store && attempt.error == Kind::InternalError)
        attempt = importWith(*pkcs12, pass, true, KeyScope::Machine);

    if (!attempt.store) {
        if (attempt.error == Kind::WrongPassword)
            QOR_X509_THROW("Qor::X509::StoreFactory::fromPkcs12", Mensagens::STORE_PKCS12_OPEN_INVALID_PASSWORD);
        if (attempt.error == Kind::InternalError)
            QOR_X509_THROW("Qor::X509::StoreFactory::fromPkcs12", Mensagens::STORE_PKCS12_OPEN_INTERNAL_ERROR);
        QOR_X509_THROW("Qor::X509::StoreFactory::fromPkcs12", Mensagens::STORE_PKCS12_OPEN);
    }
    return std::make_shared<StorePkcs12>(attempt.store, storeFlag);
}

std::shared_ptr<StorePkcs12> StoreFactory::fromPem(const std::string& certificatePem, const std::string& privateKeyPem,
                                                   const std::string& password, const std::string& caCertificatePem,
                                                   const int& keysPersisted)
{
    // The one password both decrypts the private key text and protects the PKCS#12 bytes, so the
    // import below must use the same one. Unusable PEM text leaves here as a standard exception,
    // not as a catalogue message.
    std::unique_ptr<std::vector<unsigned char>> bytes =
        UtilCrypt::pemToPkcs12(certificatePem, privateKeyPem, password, caCertificatePem);
    std::shared_ptr<StorePkcs12> store = fromPkcs12(bytes, password, keysPersisted);
    bytes.reset();
    return store;
}

} // namespace Qor::X509
