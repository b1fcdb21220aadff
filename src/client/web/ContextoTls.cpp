/*
 * Provides the one-time start of OpenSSL and Poco's SSL layer, a per-thread note of why a chain
 * was refused, and a cache of CA stores with one entry for each path. The OpenSSL work runs inside
 * a NaRede section, so a fork waits for it to finish.
 */
#include "ContextoTls.h"

#include "ChamadasNaRede.h"

#include <Poco/Net/NetSSL.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/Utility.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

namespace Qor::KMS::Web {

void inicializaTls()
{
    static std::once_flag flag;
    std::call_once(flag, [] {
        const NaRede naRede;
        // Must come before initializeSSL: only OpenSSL's first initialisation can leave out its
        // exit handler.
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS
                             | OPENSSL_INIT_NO_ATEXIT,
                         nullptr);
        Poco::Net::initializeSSL();
    });
}

thread_local long t_recusaDaCadeia = X509_V_OK;

int anotaRecusaDaCadeia(int aceita, X509_STORE_CTX* cadeia)
{
    const NaRede naRede;
    // The first error is kept over later ones. Nothing here clears it, so it must be X509_V_OK
    // again before the next handshake on this thread.
    if (aceita == 0 && t_recusaDaCadeia == X509_V_OK)
        t_recusaDaCadeia = X509_STORE_CTX_get_error(cadeia);
    return aceita;
}

X509_STORE* repositorioDaCA(const std::string& caminho)
{
    if (caminho.empty())
        return nullptr;
    std::ifstream arquivo(caminho, std::ios::binary);
    if (!arquivo)
        return nullptr;
    std::string conteudo((std::istreambuf_iterator<char>(arquivo)), std::istreambuf_iterator<char>());
    // A folder may open as a stream yet give no bytes, so it ends here as null, like an empty
    // file.
    if (arquivo.bad() || conteudo.empty())
        return nullptr;
    struct Lido {
        std::string caminho;
        std::string conteudo;
        X509_STORE* repositorio = nullptr;
    };
    const NaRede naRede;
    // Never destroyed: a context may outlive the static objects of the process.
    static std::mutex mutex;
    static auto* const lidos = new std::vector<Lido>;
    std::lock_guard<std::mutex> trava(mutex);
    auto lido = std::find_if(lidos->begin(), lidos->end(), [&](const Lido& l) { return l.caminho == caminho; });
    // The file is read on every call, so a bundle replaced on disk is noticed by its content.
    if (lido != lidos->end() && lido->conteudo == conteudo) {
        X509_STORE_up_ref(lido->repositorio);
        return lido->repositorio;
    }
    // As OpenSSL reads a CA file: every certificate and revocation list of its PEM blocks, and
    // none at all is an error.
    X509_STORE* novo = X509_STORE_new();
    BIO* bio = BIO_new_mem_buf(conteudo.data(), static_cast<int>(conteudo.size()));
    STACK_OF(X509_INFO)* blocos = bio != nullptr ? PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    int lidosDoArquivo = 0;
    bool falhou = novo == nullptr || blocos == nullptr;
    for (int i = 0; !falhou && i < sk_X509_INFO_num(blocos); ++i) {
        X509_INFO* bloco = sk_X509_INFO_value(blocos, i);
        if (bloco->x509 != nullptr) {
            falhou = X509_STORE_add_cert(novo, bloco->x509) != 1;
            ++lidosDoArquivo;
        }
        if (!falhou && bloco->crl != nullptr) {
            falhou = X509_STORE_add_crl(novo, bloco->crl) != 1;
            ++lidosDoArquivo;
        }
    }
    // The store holds its own references to what was added, so the blocks are freed on success and
    // failure alike.
    sk_X509_INFO_pop_free(blocos, X509_INFO_free);
    // Throwing before the cache is touched leaves the entry of an earlier good read in place.
    if (falhou || lidosDoArquivo == 0) {
        X509_STORE_free(novo);
        throw Poco::Net::SSLContextException("Cannot load CA file/directory at " + caminho,
                                             Poco::Net::Utility::getLastError());
    }
    if (lido == lidos->end())
        lido = lidos->insert(lidos->end(), Lido{caminho, std::string(), nullptr});
    // Drops only the cache's reference: contexts still using the old store keep it alive. For a
    // new entry this is null, which OpenSSL ignores.
    X509_STORE_free(lido->repositorio);
    lido->conteudo = std::move(conteudo);
    lido->repositorio = novo;
    // The reference from X509_STORE_new stays with the cache; this second one is the caller's.
    X509_STORE_up_ref(novo);
    return novo;
}

} // namespace Qor::KMS::Web
