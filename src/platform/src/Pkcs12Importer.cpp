/*
 * Reads PKCS#12 data into an in-memory certificate store and attaches the private keys found in
 * it. decode() checks the MAC, opens each safe and lets readBags() copy keys and certificates into
 * a flat Contents. import() then pairs them through keyOf(), folds repeated certificates into one,
 * and either keeps each key in memory or writes it to a key container. The MAC check comes first
 * because its outcome decides how a later decryption failure is reported. When storing fails with
 * a PlatformError, the containers made so far are removed again.
 */
#include <Qor/Platform/OpenSslContext.h>
#include <Qor/Platform/Pkcs12Importer.h>
#include <Qor/Platform/OpenSsl.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <map>

namespace Qor::Platform {

using Kind = Pkcs12ImportError::Kind;

Pkcs12ImportError::Pkcs12ImportError(Kind kind, int code, const std::string& text)
    : PlatformError(code, text), kind_(kind)
{
}

Pkcs12ImportError::~Pkcs12ImportError() = default;

namespace {

// One private key with the attributes used to pair and name it. An empty localKeyId means that the
// bag had no usable identifier, and keyOf() relies on that.
struct KeyBag {
    std::shared_ptr<const PrivateKey> key;
    std::string localKeyId;
    std::string friendlyName;
};

struct CertBag {
    std::vector<unsigned char> der;
    std::string localKeyId;
    std::string friendlyName;
};

// Bags in the order they were met, across all safes and nesting levels. keyOf() hands out pointers
// into keys, so the vector must not change once pairing has begun.
struct Contents {
    std::vector<KeyBag> keys;
    std::vector<CertBag> certificates;
};

// The password as the PKCS#12 functions take it: no password is a null pointer.
struct Password {
    const char* text = nullptr;
    int length = 0;
};

[[noreturn]] void fail(Kind kind, const std::string& text)
{
    const Qor::Platform::OpenSsl::Section openSsl;
    ERR_clear_error();
    // Indexed by the numeric value of the kind: the order must match the declaration of Kind, and
    // a new kind needs its code here.
    static const int CODES[] = {EACCES, EBADMSG, EIO, EINVAL};
    throw Pkcs12ImportError(kind, CODES[static_cast<int>(kind)], text);
}

// A decryption failure: the library could not run the cipher (a missing provider), the password
// did not fit, or the data is damaged. Reads and clears the error queue.
Kind classifyDecryptFailure(bool passwordVerified)
{
    const Qor::Platform::OpenSsl::Section openSsl;
    bool badDecrypt = false;
    bool unavailable = false;
    // ERR_get_error removes the entry it returns and gives 0 once the queue is empty, so the loop
    // sees every queued error and leaves none behind.
    while (unsigned long err = ERR_get_error()) {
        const int lib = ERR_GET_LIB(err);
        const int reason = ERR_GET_REASON(err);
        if ((lib == ERR_LIB_EVP && reason == EVP_R_BAD_DECRYPT) ||
            (lib == ERR_LIB_PKCS12 && reason == PKCS12_R_PKCS12_CIPHERFINAL_ERROR))
            badDecrypt = true;
        if (reason == ERR_R_UNSUPPORTED || reason == ERR_R_FETCH_FAILED ||
            (lib == ERR_LIB_EVP && (reason == EVP_R_UNSUPPORTED_CIPHER || reason == EVP_R_UNKNOWN_CIPHER)))
            unavailable = true;
    }
    // A missing cipher outranks a bad decrypt, since no password could have worked. After that the
    // MAC decides: a bad decrypt in data without a MAC is reported as WrongPassword, but the same
    // error after a verified MAC gives BadData, because the password is known to fit.
    if (unavailable)
        return Kind::InternalError;
    if (badDecrypt && !passwordVerified)
        return Kind::WrongPassword;
    return Kind::BadData;
}

std::string attributeBytes(const PKCS12_SAFEBAG* bag, int nid)
{
    const Qor::Platform::OpenSsl::Section openSsl;
    // The attribute still belongs to the bag, so its bytes are copied out. They are binary and may
    // contain zeros, hence the explicit length.
    const ASN1_TYPE* attr = PKCS12_SAFEBAG_get0_attr(bag, nid);
    if (!attr || attr->type != V_ASN1_OCTET_STRING)
        return std::string();
    const ASN1_OCTET_STRING* s = attr->value.octet_string;
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<std::size_t>(ASN1_STRING_length(s)));
}

std::string friendlyName(PKCS12_SAFEBAG* bag)
{
    const Qor::Platform::OpenSsl::Section openSsl;
    // The name comes back in a buffer of its own that the caller must free, unlike the attribute
    // above.
    char* name = PKCS12_get_friendlyname(bag);
    if (!name)
        return std::string();
    std::string text(name);
    OPENSSL_free(name);
    return text;
}

// Appends the keys and certificates of one stack of bags to out and calls itself for nested safe
// contents. The bags stay the caller's; what goes into out does not point into them. Unknown bag
// types are skipped, while a key or certificate that cannot be read ends the whole import.
void readBags(const STACK_OF(PKCS12_SAFEBAG)* bags, const Password& pass, bool passwordVerified, Contents& out,
              int depth)
{
    const Qor::Platform::OpenSsl::Section openSsl;
    // The nesting comes from the input, so it is bounded to protect the call stack. decode()
    // starts at 0, so four nested levels are read and a fifth fails.
    if (depth > 4)
        fail(Kind::BadData, "PKCS#12 safe contents nested too deeply");
    OSSL_LIB_CTX* ctx = OpenSslContext::withLegacy();
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
        PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
        switch (PKCS12_SAFEBAG_get_nid(bag)) {
        case NID_keyBag:
        case NID_pkcs8ShroudedKeyBag: {
            // Only a shrouded bag yields a structure that must be freed here. For a plain key bag
            // p8 points into the bag and decrypted stays null, which the free function accepts, so
            // one call serves both cases.
            PKCS8_PRIV_KEY_INFO* decrypted = nullptr;
            const PKCS8_PRIV_KEY_INFO* p8 = nullptr;
            if (PKCS12_SAFEBAG_get_nid(bag) == NID_keyBag) {
                p8 = PKCS12_SAFEBAG_get0_p8inf(bag);
            } else {
                decrypted = PKCS12_decrypt_skey_ex(bag, pass.text, pass.length, ctx, nullptr);
                if (!decrypted)
                    fail(classifyDecryptFailure(passwordVerified), "cannot decrypt a PKCS#12 private key");
                p8 = decrypted;
            }
            EVP_PKEY* key = p8 ? EVP_PKCS82PKEY_ex(p8, ctx, nullptr) : nullptr;
            PKCS8_PRIV_KEY_INFO_free(decrypted);
            if (!key)
                fail(Kind::BadData, "unreadable private key in PKCS#12 data");
            out.keys.push_back({std::make_shared<PrivateKey>(key), attributeBytes(bag, NID_localKeyID),
                                friendlyName(bag)});
            break;
        }
        case NID_certBag: {
            // A certificate bag may hold a type other than X.509; such a bag is skipped, not
            // treated as damage.
            if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate)
                break;
            const OpenSsl::Ptr<X509> cert(PKCS12_SAFEBAG_get1_cert(bag));
            std::vector<unsigned char> der = OpenSsl::der(i2d_X509, cert.get());
            if (der.empty())
                fail(Kind::BadData, "unreadable certificate in PKCS#12 data");
            out.certificates.push_back({std::move(der), attributeBytes(bag, NID_localKeyID), friendlyName(bag)});
            break;
        }
        case NID_safeContentsBag:
            readBags(PKCS12_SAFEBAG_get0_safes(bag), pass, passwordVerified, out, depth + 1);
            break;
        default:
            break; // CRLs and secrets have no place in a certificate store
        }
    }
}

Contents decode(const std::vector<unsigned char>& pfx, const std::optional<std::string>& password)
{
    const unsigned char* p = pfx.data();
    OpenSsl::Ptr<PKCS12> p12(pfx.empty() ? nullptr
                                                        : d2i_PKCS12(nullptr, &p, static_cast<long>(pfx.size())));
    if (!p12)
        fail(Kind::BadData, "not PKCS#12 data");

    Password pass;
    // An absent password and an empty one both become a null pointer. The text is borrowed from
    // the caller's string, which outlives this call.
    if (password && !password->empty()) {
        pass.text = password->c_str();
        pass.length = static_cast<int>(password->size());
    }
    bool verified = false;
    // A given password gets one try. Without one, two forms of "no password" are tried, null
    // first, and the form that fits is kept in pass because the decryption below must use the same
    // one. Data without a MAC goes on with verified false.
    if (PKCS12_mac_present(p12.get())) {
        if (pass.text) {
            verified = PKCS12_verify_mac(p12.get(), pass.text, pass.length) == 1;
        } else if (PKCS12_verify_mac(p12.get(), nullptr, 0) == 1) {
            verified = true;
        } else if (PKCS12_verify_mac(p12.get(), "", 0) == 1) {
            pass.text = "";
            verified = true;
        }
        if (!verified) {
            // A PKCS#12 error other than a mismatch means that the MAC could not be computed,
            // which says nothing about the password.
            const unsigned long err = ERR_peek_last_error();
            if (ERR_GET_LIB(err) == ERR_LIB_PKCS12 && ERR_GET_REASON(err) != PKCS12_R_MAC_VERIFY_FAILURE)
                fail(Kind::InternalError, "cannot check the integrity of PKCS#12 data");
            fail(Kind::WrongPassword, "the PKCS#12 password is wrong");
        }
    }
    // A failed first try may have left errors behind, and classifyDecryptFailure() would count
    // them as its own.
    ERR_clear_error();

    OpenSsl::Ptr<STACK_OF(PKCS7)> safes(PKCS12_unpack_authsafes(p12.get()));
    if (!safes)
        fail(Kind::BadData, "damaged PKCS#12 data");
    Contents contents;
    for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
        PKCS7* p7 = sk_PKCS7_value(safes.get(), i);
        OpenSsl::Ptr<STACK_OF(PKCS12_SAFEBAG)> bags;
        switch (OBJ_obj2nid(p7->type)) {
        case NID_pkcs7_data:
            bags.reset(PKCS12_unpack_p7data(p7));
            if (!bags)
                fail(Kind::BadData, "damaged PKCS#12 data");
            break;
        case NID_pkcs7_encrypted: {
            // Decrypted in our own library context, where the legacy ciphers live.
            const PKCS7_ENCRYPT* enc = p7->d.encrypted;
            // These parts come from parsed input and may be absent, so they are checked before
            // use.
            if (!enc || !enc->enc_data || !enc->enc_data->enc_data)
                fail(Kind::BadData, "damaged PKCS#12 data");
            bags.reset(static_cast<STACK_OF(PKCS12_SAFEBAG)*>(PKCS12_item_decrypt_d2i_ex(
                enc->enc_data->algorithm, ASN1_ITEM_rptr(PKCS12_SAFEBAGS), pass.text, pass.length,
                enc->enc_data->enc_data, 1, OpenSslContext::withLegacy(), nullptr)));
            if (!bags)
                fail(classifyDecryptFailure(verified), "cannot decrypt PKCS#12 contents");
            break;
        }
        // The continue belongs to the loop, so readBags() is not reached for this safe.
        default:
            continue; // public-key-enveloped contents are not password-protected data
        }
        readBags(bags.get(), pass, verified, contents, 0);
    }
    return contents;
}

// The key of a certificate: the one with the same local key identifier, else the one whose
// public half matches.
const KeyBag* keyOf(const CertBag& cert, const std::vector<KeyBag>& keys)
{
    // The first key with an equal identifier wins, without a look at its public half. The second
    // loop considers only keys that have no identifier: for a certificate with id 1 and keys with
    // id 2 and with none, only the latter is compared.
    if (!cert.localKeyId.empty())
        for (const KeyBag& key : keys)
            if (key.localKeyId == cert.localKeyId)
                return &key;
    for (const KeyBag& key : keys)
        if (key.localKeyId.empty() && key.key->matchesCertificate(cert.der))
            return &key;
    return nullptr;
}

} // namespace

std::shared_ptr<CertificateStore> Pkcs12Importer::import(const std::vector<unsigned char>& pfx,
                                                         const std::optional<std::string>& password,
                                                         const Pkcs12ImportOptions& options)
{
    const Qor::Platform::OpenSsl::Section openSsl;
    // Checked before decoding, so a bad combination of options is reported whatever the data or
    // password.
    if (!options.persistKeys && options.scope == KeyScope::Machine)
        fail(Kind::InvalidParameter, "keys kept in memory have no machine scope");

    const Contents contents = decode(pfx, password);

    // One context per certificate; a repeated certificate keeps the copy that has a key.
    std::vector<std::shared_ptr<CertificateContext>> certificates;
    // Runs parallel to certificates: entry i is the key of certificate i, or null. Both vectors
    // must grow and change together.
    std::vector<const KeyBag*> keyOfCertificate;
    for (const CertBag& bag : contents.certificates) {
        std::shared_ptr<CertificateContext> ctx;
        try {
            ctx = CertificateContext::fromDer(bag.der);
        } catch (const PlatformError&) {
            fail(Kind::BadData, "unreadable certificate in PKCS#12 data");
        }
        const KeyBag* key = keyOf(bag, contents.keys);
        // The certificate's own name comes first, then that of its key.
        ctx->setFriendlyName(!bag.friendlyName.empty() ? bag.friendlyName : key ? key->friendlyName : "");
        std::size_t i = 0;
        // For certificates A without a key, B, and A again with a key, the search stops at 0 for
        // the last one and the keyed copy takes over that slot, so the order stays A, B.
        while (i < certificates.size() && certificates[i]->thumbprint() != ctx->thumbprint())
            ++i;
        if (i == certificates.size()) {
            certificates.push_back(ctx);
            keyOfCertificate.push_back(key);
        } else if (!keyOfCertificate[i] && key) {
            certificates[i] = ctx;
            keyOfCertificate[i] = key;
        }
    }

    // Holds only containers made by this call, so that the cleanup below touches no others.
    std::vector<std::shared_ptr<KeyContainer>> created;
    try {
        // Keyed by bag, so certificates that share a key also share one container: two
        // certificates paired with the same bag lead to a single create().
        std::map<const KeyBag*, std::shared_ptr<KeyContainer>> containers;
        for (std::size_t i = 0; i < certificates.size(); ++i) {
            const KeyBag* key = keyOfCertificate[i];
            if (!key)
                continue;
            // Nothing is written in this mode, so created stays empty and there is nothing to
            // undo.
            if (!options.persistKeys) {
                certificates[i]->setMemoryKey(key->key, options.exportable);
                continue;
            }
            auto& container = containers[key];
            if (!container) {
                container = KeyContainer::create(KeyContainer::newName(), options.scope, key->key, options.exportable);
                created.push_back(container);
            }
            KeyProviderInfo info;
            info.containerName = container->name();
            info.providerName = KeyContainer::PROVIDER_NAME;
            info.providerType = KeyContainer::PROVIDER_TYPE_RSA_FULL;
            info.keySpec = KeyContainer::KEY_SPEC_EXCHANGE;
            info.scope = options.scope;
            certificates[i]->setKeyProvider(info);
        }
        auto store = CertificateStore::openMemory();
        for (const auto& ctx : certificates)
            store->add(*ctx, CertificateStore::AddMode::ReplaceExisting);
        return store;
    } catch (const Pkcs12ImportError&) {
        // This type derives from PlatformError, so its handler must come first; the next one would
        // replace its kind with InternalError.
        throw;
    } catch (const PlatformError& e) {
        // A removal that fails is passed over, so that the remaining containers are still tried
        // and the caller gets the error that started the cleanup.
        for (const auto& container : created) {
            try {
                KeyContainer::remove(container->name(), container->scope());
            } catch (const PlatformError&) {
            }
        }
        throw Pkcs12ImportError(Kind::InternalError, e.code(), std::string("cannot store a private key: ") + e.what());
    }
}

} // namespace Qor::Platform
