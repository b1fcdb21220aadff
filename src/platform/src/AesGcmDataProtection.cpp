/*
 * Encrypts and authenticates byte strings under a master key kept on disk for each scope.
 * Protecting loads the key, creating it if its file is absent, then fills one buffer with the
 * version, nonce, ciphertext and tag; unprotecting checks length and version, loads the key and
 * takes that buffer apart again. Both directions rebuild the associated data from scope and
 * entropy, so a caller must pass the same pair to both. Failures surface as PlatformError, with
 * BadData for a malformed value, an absent key or a failed authentication.
 */
#include "AesGcmDataProtection.h"

#include "Fd.h"
#include "Files.h"

#include <Qor/Platform/OpenSsl.h>
#include <Qor/Platform/Locations.h>
#include <Qor/Platform/PlatformError.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace Qor::Platform {

namespace {

constexpr unsigned char kVersion = 1;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// The master key, wiped when it goes out of scope.
struct MasterKey {
    std::array<unsigned char, kKeySize> bytes{};
    ~MasterKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// A key file or folder that others could read or swap is not ours to trust.
void checkPrivate(const struct stat& st, const std::string& path, bool folder)
{
    const bool rightKind = folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
    // The mask 0077 covers the group and other bits, so mode 0600 passes and 0640 is refused.
    if (!rightKind || st.st_uid != geteuid() || (st.st_mode & 0077) != 0)
        throw PlatformError(EACCES, "unsafe key location " + path);
}

// Returns false only when the file does not exist, which lets protect() go on to create it; other
// failures throw, so a damaged or unreadable key is never taken for an absent one. O_NOFOLLOW
// makes the open fail if the last path component is a symbolic link.
bool readKey(const std::string& file, MasterKey& key)
{
    Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT)
            return false;
        throw PlatformError::fromErrno("cannot open key " + file, errno);
    }
    struct stat st;
    // Examines the open descriptor rather than the path, so the file that is checked is the one
    // that is read.
    if (fstat(fd.get(), &st) != 0)
        throw PlatformError::fromErrno("cannot examine key " + file, errno);
    checkPrivate(st, file, false);
    if (st.st_size != static_cast<off_t>(kKeySize))
        throw PlatformError(EINVAL, "damaged key " + file);
    std::size_t got = 0;
    while (got < kKeySize) {
        const ssize_t n = ::read(fd.get(), key.bytes.data() + got, kKeySize - got);
        if (n < 0 && errno == EINTR)
            continue;
        // Reaching the end early leaves errno unset, so EIO stands in for it.
        if (n <= 0)
            throw PlatformError::fromErrno("cannot read key " + file, n < 0 ? errno : EIO);
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// Writes a fresh key under a private temporary name and links it into place, so the key file
// is either absent or complete; when another process got there first, its key is used.
void createKey(const std::string& file, MasterKey& key)
{
    const std::string folder = Files::parentOf(file);
    Files::makeDirectories(folder, 0700);
    struct stat st;
    // lstat does not follow a link, so a symbolic link in the folder's place fails the directory
    // test.
    if (::lstat(folder.c_str(), &st) != 0)
        throw PlatformError::fromErrno("cannot examine " + folder, errno);
    checkPrivate(st, folder, true);

    // The fresh key stays apart from the caller's, which is filled only by the final readKey,
    // because another process's key may win.
    MasterKey fresh;
    std::array<unsigned char, 8> tag{};
    {
        const OpenSsl::Section openSsl;
        if (RAND_bytes(fresh.bytes.data(), static_cast<int>(kKeySize)) != 1)
            throw PlatformError(EIO, "no random bytes for a key");
        RAND_bytes(tag.data(), static_cast<int>(tag.size()));
    }
    std::string temp = file + ".new-" + std::to_string(getpid()) + "-";
    for (unsigned char c : tag)
        temp += "0123456789abcdef"[c & 0x0F];

    {
        Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0)
            throw PlatformError::fromErrno("cannot create key " + temp, errno);
        std::size_t put = 0;
        while (put < kKeySize) {
            const ssize_t n = ::write(fd.get(), fresh.bytes.data() + put, kKeySize - put);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                const int err = n < 0 ? errno : EIO;
                ::unlink(temp.c_str());
                throw PlatformError::fromErrno("cannot write key " + temp, err);
            }
            put += static_cast<std::size_t>(n);
        }
        // Flushed before the link below, so the final name is not given to contents that are still
        // unwritten.
        if (fsync(fd.get()) != 0) {
            const int err = errno;
            ::unlink(temp.c_str());
            throw PlatformError::fromErrno("cannot write key " + temp, err);
        }
    }
    // link() fails with EEXIST if the name is taken, where rename() would overwrite a key that may
    // already protect data. Its errno is saved because the unlink can change it.
    const int linked = ::link(temp.c_str(), file.c_str());
    const int err = errno;
    ::unlink(temp.c_str());
    if (linked != 0 && err != EEXIST)
        throw PlatformError::fromErrno("cannot store key " + file, err);
    // Reads back whichever key now holds the name, so processes racing here end up with the same
    // one.
    if (!readKey(file, key))
        throw PlatformError(ENOENT, "key vanished: " + file);
}

using CipherCtx = Qor::Platform::OpenSsl::Ptr<EVP_CIPHER_CTX>;

// The presence byte keeps absent and empty entropy apart: for the user scope, none gives 1, 'U', 0
// and an empty one gives 1, 'U', 1. Any change to these bytes makes existing blobs fail
// authentication.
DataProtection::Bytes associatedData(ProtectionScope scope, const std::optional<DataProtection::Bytes>& entropy)
{
    DataProtection::Bytes aad;
    aad.push_back(kVersion);
    aad.push_back(scope == ProtectionScope::LocalMachine ? 'M' : 'U');
    aad.push_back(entropy ? 1 : 0);
    if (entropy)
        aad.insert(aad.end(), entropy->begin(), entropy->end());
    return aad;
}

[[noreturn]] void cryptoFailure(const char* step)
{
    throw PlatformError(EIO, std::string("cipher failure in ") + step);
}

} // namespace

std::string AesGcmDataProtection::keyFile(ProtectionScope scope)
{
    if (scope == ProtectionScope::LocalMachine)
        return Locations::machinePath("/var/lib/keyhub/protect/machine.key");
    return Locations::join(Locations::userConfigDir(), "keyhub/protect/master.key");
}

DataProtection::Bytes AesGcmDataProtection::protect(const Bytes& data, const std::optional<Bytes>& entropy,
                                                    ProtectionScope scope)
{
    MasterKey key;
    const std::string file = keyFile(scope);
    if (!readKey(file, key))
        createKey(file, key);

    const OpenSsl::Section openSsl;
    // For 5 bytes of data the blob is 1 + 12 + 5 + 16 = 34 bytes: nonce at 1, ciphertext at 13,
    // tag at 18.
    Bytes blob(1 + kNonceSize + data.size() + kTagSize);
    blob[0] = kVersion;
    unsigned char* nonce = blob.data() + 1;
    unsigned char* out = nonce + kNonceSize;
    if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1)
        cryptoFailure("RAND_bytes");
    const Bytes aad = associatedData(scope, entropy);

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1)
        cryptoFailure("EVP_EncryptInit_ex");
    // A null output buffer marks the input as associated data, which GCM takes before the text
    // itself.
    if (EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
        cryptoFailure("EVP_EncryptUpdate");
    if (!data.empty() && EVP_EncryptUpdate(ctx.get(), out, &len, data.data(), static_cast<int>(data.size())) != 1)
        cryptoFailure("EVP_EncryptUpdate");
    if (EVP_EncryptFinal_ex(ctx.get(), out + data.size(), &len) != 1)
        cryptoFailure("EVP_EncryptFinal_ex");
    // The tag exists only after the final step, so this call cannot move up.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), out + data.size()) != 1)
        cryptoFailure("EVP_CTRL_GCM_GET_TAG");
    return blob;
}

DataProtection::Bytes AesGcmDataProtection::unprotect(const Bytes& blob, const std::optional<Bytes>& entropy,
                                                      ProtectionScope scope)
{
    // The shortest valid blob is 29 bytes, the protected form of empty data. This check also keeps
    // the size subtraction below from wrapping round.
    if (blob.size() < 1 + kNonceSize + kTagSize || blob[0] != kVersion)
        throw PlatformError(BadData, "not a protected value of a known version");
    MasterKey key;
    const std::string file = keyFile(scope);
    // No key is created here, since a new one could not open an existing blob.
    if (!readKey(file, key))
        throw PlatformError(BadData, "no key to unprotect with");

    const OpenSsl::Section openSsl;
    const unsigned char* nonce = blob.data() + 1;
    const unsigned char* in = nonce + kNonceSize;
    const std::size_t size = blob.size() - 1 - kNonceSize - kTagSize;
    Bytes tag(in + size, in + size + kTagSize);
    const Bytes aad = associatedData(scope, entropy);
    Bytes plain(size);

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1)
        cryptoFailure("EVP_DecryptInit_ex");
    if (EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
        cryptoFailure("EVP_DecryptUpdate");
    if (size > 0 && EVP_DecryptUpdate(ctx.get(), plain.data(), &len, in, static_cast<int>(size)) != 1)
        cryptoFailure("EVP_DecryptUpdate");
    // The expected tag must be set before the final step, which does the comparison.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1)
        cryptoFailure("EVP_CTRL_GCM_SET_TAG");
    if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + size, &len) != 1) {
        // The update above has already written decrypted bytes, so they are wiped before the
        // failure is reported.
        OPENSSL_cleanse(plain.data(), plain.size());
        throw PlatformError(BadData, "protected value failed authentication");
    }
    return plain;
}

} // namespace Qor::Platform
