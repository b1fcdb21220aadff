#pragma once

#include <Qor/Export.h>

#include <openssl/types.h>

namespace Qor::Platform {

// The OpenSSL library context in which key material from files is decoded. It has the default
// and the legacy providers loaded, so PKCS#12 files and encrypted keys written by older tools
// (RC2-40, single DES, 3DES) open. It is a context of its own: loading the legacy provider into
// the process's default context would change what the host application gets from OpenSSL.
class KEYHUB_API OpenSslContext {
public:
    // Created on first use, safely from any thread; lives until the process ends.
    static OSSL_LIB_CTX* withLegacy();

    // Whether the legacy provider could be loaded (its module may be missing); without it,
    // legacy-encrypted material fails to decrypt.
    static bool legacyAvailable();

    // Loads the default and the legacy providers into the process's default context as well.
    // Only for programs of this system (the desktop manager), never inside a host's process.
    // False when the legacy provider could not be loaded.
    static bool loadLegacyIntoProcess();
};

} // namespace Qor::Platform
