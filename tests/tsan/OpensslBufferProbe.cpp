// A race of ours beside OpenSSL: a buffer of ours that SSL_write reads ("write") or SSL_read
// fills ("read") on one thread while a task writes it on another. Under ThreadSanitizer it ends
// with the report, unless a suppression hides it (scripts/tsan-dialogs.supp's libssl line does).

#include <openssl/ssl.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

namespace {

// The probe's steps, relaxed: nothing the checker could take for an order between the threads.
std::atomic<int> passo{0};

[[gnu::noinline]] void mudaNaTarefa(char* buffer)
{
    buffer[0] = 'x';
}

// Both ends in this process over a BIO pair; anonymous key exchange, so no certificate is needed.
SSL* ponta(bool servidor, BIO* bio)
{
    SSL_CTX* ctx = SSL_CTX_new(servidor ? TLS_server_method() : TLS_client_method());
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx, "aNULL:@SECLEVEL=0");
    SSL* ssl = SSL_new(ctx);
    SSL_CTX_free(ctx);
    SSL_set_bio(ssl, bio, bio);
    return ssl;
}

} // namespace

int main(int argc, char** argv)
{
    const bool leitura = argc > 1 && std::strcmp(argv[1], "read") == 0;
    BIO* a = nullptr;
    BIO* b = nullptr;
    BIO_new_bio_pair(&a, 0, &b, 0);
    SSL* cliente = ponta(false, a);
    SSL* servidor = ponta(true, b);
    SSL_set_connect_state(cliente);
    SSL_set_accept_state(servidor);
    for (int i = 0; i < 20 && !(SSL_is_init_finished(cliente) && SSL_is_init_finished(servidor)); ++i) {
        SSL_do_handshake(cliente);
        SSL_do_handshake(servidor);
    }
    if (!SSL_is_init_finished(cliente) || !SSL_is_init_finished(servidor)) {
        std::puts("no TLS session");
        return 2;
    }
    if (leitura)
        SSL_write(servidor, "resposta", 8);

    auto buffer = std::make_unique<char[]>(64);
    std::thread tarefa([&] {
        mudaNaTarefa(buffer.get());
        passo.store(1, std::memory_order_relaxed);
        while (passo.load(std::memory_order_relaxed) != 2)
            std::this_thread::yield();
        mudaNaTarefa(buffer.get());
    });
    while (passo.load(std::memory_order_relaxed) != 1)
        std::this_thread::yield();
    if (leitura)
        SSL_read(cliente, buffer.get(), 64);
    else
        SSL_write(cliente, buffer.get(), 64);
    passo.store(2, std::memory_order_relaxed);
    tarefa.join();
    SSL_free(cliente);
    SSL_free(servidor);
    std::puts("no report");
}
