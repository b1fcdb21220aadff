#pragma once

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <string>

namespace Qor::KMS::Web {

// What the TLS contexts of the process share: the libraries' one-time start, the CA bundle as
// OpenSSL holds it, and the note of why a chain was refused.

// Once per process and never undone: releasing the last count would shut the process-wide SSL
// manager down under the feet of every other client. Nor does OpenSSL undo it at the process's
// exit, where a thread may still be in a request (unless the host set it up first).
void inicializaTls();

// Why OpenSSL refused the peer's chain in the handshake under way on this thread (its
// verification runs there), for the log: 0 when it did not.
extern thread_local long t_recusaDaCadeia;

// The verification callback that notes it (OpenSSL's own verdict is kept).
int anotaRecusaDaCadeia(int aceita, X509_STORE_CTX* cadeia);

// The CA bundle as OpenSSL holds it, decoded once for each content of the file and shared by the
// contexts of the process (the KMS client's, the portal's, each download's): decoding a system
// bundle takes longer than a whole request, reading and comparing its bytes does not. A folder
// of hashed certificates is left to the context, which looks them up one by one anyway. Null
// when the bundle is to be read there. The caller owns a reference.
X509_STORE* repositorioDaCA(const std::string& caminho);

} // namespace Qor::KMS::Web
