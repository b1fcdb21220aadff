// What a fork's section costs the library's short OpenSSL calls. Every call of ours into OpenSSL
// runs inside a ForkHandlers::Section, whose way in and out (for a thread not inside one yet)
// takes one mutex of the whole process, so that threads signing, reading certificates or
// protecting data at once meet on it. Three calls typical of the library, on 1 thread and on 8
// (the third argument), each made three ways that alternate in every round:
//  a) the bare OpenSSL calls: the baseline;
//  b) the same calls inside a Section;
//  c) the library's own function that makes them: what a user meets.
// The calls: the SHA-256 of a 32-byte credential (CredencialComHash, which also writes it in
// hexadecimal); an AES-256-GCM protect of a 32-byte value (DataProtection::system(), which also
// reads its key file on every call); a certificate read from its DER and freed (Certificado).
// Beside them the SHA-256 with its algorithm fetched once, which no function of the library does:
// bare and in a Section.
// Last, an empty Section entered and left, beside an empty call.
//
// Each way's threads make as many calls as one thread makes in the time given; it prints a call's
// time on one thread (the round's wall time over a thread's calls) and the ratios b/a and c/a:
// medians of the rounds, and the least and greatest ratio.
//
//   secoes [ms per way and round = 100] [rounds = 5] [threads = 8]
#include "EmParalelo.h"
#include "TestEnvironment.h"
#include "TestPki.h"

#include <Qor/KMS/API/Certificado.h>
#include <Qor/KMS/API/Credenciais/CredencialComHash.h>
#include <Qor/Platform/DataProtection.h>
#include <Qor/Platform/ForkHandlers.h>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using Qor::Bench::chamadasEm;
using Qor::Bench::mede;
using Qor::Bench::mediana;
using Qor::Platform::DataProtection;
using Qor::Platform::ForkHandlers;

namespace {

using Bytes = std::vector<unsigned char>;

// One call; false when it failed.
using Chamada = std::function<bool()>;

// A row of the table: a call made bare, inside a Section and through the library (none for the
// empty section, whose bare way is an empty call).
struct Operacao {
    const char* nome;
    Chamada nua;
    Chamada biblioteca;
    bool soSecao = false;
};

bool resumoNu(const std::string& valor, const EVP_MD* algoritmo)
{
    unsigned char resumo[EVP_MAX_MD_SIZE];
    unsigned int tamanho = 0;
    return EVP_Digest(valor.data(), valor.size(), resumo, &tamanho, algoritmo, nullptr) == 1;
}

// The data protection's blob (version, nonce, ciphertext, tag) with its associated data (version,
// scope, no entropy), under a key already read.
bool protecaoNua(const Bytes& chave, const Bytes& valor)
{
    constexpr int kNonce = 12, kTag = 16;
    Bytes blob(1 + kNonce + valor.size() + kTag);
    blob[0] = 1;
    unsigned char* nonce = blob.data() + 1;
    unsigned char* saida = nonce + kNonce;
    const Bytes aad = {1, 'U', 0};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    const bool ok = ctx && RAND_bytes(nonce, kNonce) == 1
                    && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, chave.data(), nonce) == 1
                    && EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1
                    && EVP_EncryptUpdate(ctx, saida, &n, valor.data(), static_cast<int>(valor.size())) == 1
                    && EVP_EncryptFinal_ex(ctx, saida + valor.size(), &n) == 1
                    && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTag, saida + valor.size()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

bool leituraNua(const Bytes& der)
{
    const unsigned char* p = der.data();
    X509* certificado = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    X509_free(certificado);
    return certificado != nullptr;
}

// What one row measures at one number of threads, round after round: ns per call of each way.
struct Medida {
    int threads;
    std::vector<double> ns[3];
};

double razaoMediana(const std::vector<double>& de, const std::vector<double>& sobre, double& menor,
                    double& maior)
{
    std::vector<double> razoes;
    for (std::size_t r = 0; r < de.size(); ++r)
        razoes.push_back(de[r] / sobre[r]);
    menor = *std::min_element(razoes.begin(), razoes.end());
    maior = *std::max_element(razoes.begin(), razoes.end());
    return mediana(razoes);
}

void imprimeRazao(const std::vector<double>& de, const std::vector<double>& sobre)
{
    double menor = 0, maior = 0;
    const double r = razaoMediana(de, sobre, menor, maior);
    std::printf(" %8.0f  %5.2f [%.2f..%.2f]", mediana(de), r, menor, maior);
}

} // namespace

int main(int argc, char** argv)
{
    const double ms = argc > 1 ? std::atof(argv[1]) : 100;
    const int rodadas = argc > 2 ? std::atoi(argv[2]) : 5;
    const int muitas = argc > 3 ? std::atoi(argv[3]) : 8;
    if (ms <= 0 || rodadas <= 0 || muitas <= 1 || muitas > 64) {
        std::fprintf(stderr, "usage: secoes [ms per way and round] [rounds] [threads 2..64]\n");
        return 64;
    }
    try {
        // The data protection's key file in a private home.
        Qor::Test::TestEnvironment ambiente;
        const std::shared_ptr<DataProtection> protecao = DataProtection::system();

        const std::string credencial(32, '7');
        const Bytes valor(32, 0x5A);
        const Bytes chave(32, 0x11);
        const Bytes der = Qor::Test::TestPki::selfSigned({}, Qor::Test::TestKey::cached()).der();
        const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> sha256(EVP_MD_fetch(nullptr, "SHA256", nullptr),
                                                                     &EVP_MD_free);

        const std::vector<Operacao> operacoes = {
            {"SHA-256 of a credential", [&] { return resumoNu(credencial, EVP_sha256()); },
             [&] {
                 const Qor::KMS::API::Credenciais::CredencialComHash c(
                     credencial, Qor::KMS::API::Credenciais::Credencial::PIN);
                 return c.getHash().size() == 64;
             }},
            // The same with the algorithm fetched once, as a caller that keeps it would: no look-up
            // in OpenSSL's tables of algorithms on each call, whose locks the threads share.
            {"SHA-256, fetched once", [&] { return resumoNu(credencial, sha256.get()); }, {}},
            {"AES-256-GCM protect", [&] { return protecaoNua(chave, valor); },
             [&] {
                 return !protecao->protect(valor, std::nullopt, Qor::Platform::ProtectionScope::CurrentUser)
                             .empty();
             }},
            {"certificate read", [&] { return leituraNua(der); },
             [&] {
                 const Qor::KMS::API::Certificado c(der); // throws when it does not decode
                 return true;
             }},
            {"empty section", [] { return true; }, {}, true},
        };

        // Each row's calls per thread for each way, and its measures at 1 thread and at many.
        std::vector<std::vector<long>> chamadas;
        std::vector<std::vector<Medida>> medidas;
        std::vector<std::vector<Chamada>> caminhos;
        for (const Operacao& op : operacoes) {
            caminhos.push_back({op.nua,
                                [&op] {
                                    const ForkHandlers::Section secao;
                                    return op.nua();
                                },
                                op.biblioteca});
            std::vector<long> n;
            for (const Chamada& c : caminhos.back())
                n.push_back(c ? chamadasEm(ms, [&c](int) { return c(); }) : 0);
            chamadas.push_back(n);
            medidas.push_back({{1, {}}, {muitas, {}}});
        }

        std::printf("%d rounds, about %.0f ms per way and round on one thread\n", rodadas, ms);
        for (int r = 0; r < rodadas; ++r) {
            for (std::size_t o = 0; o < operacoes.size(); ++o)
                for (Medida& m : medidas[o])
                    for (int i = 0; i < 3; ++i) {
                        const int w = (i + r) % 3;
                        const Chamada& c = caminhos[o][w];
                        if (!c)
                            continue;
                        const long n = chamadas[o][w];
                        m.ns[w].push_back(mede(m.threads, n, [&c](int) { return c(); }) * 1e9 / static_cast<double>(n));
                    }
            std::fprintf(stderr, "round %d of %d done\n", r + 1, rodadas);
        }

        std::printf("ns per call on one thread, median of the rounds; ratio against bare, median "
                    "[least..greatest]\n");
        std::printf("%-24s %7s %8s %8s  %-18s %8s  %-18s\n", "call", "threads", "bare", "section", "b/a",
                    "library", "c/a");
        for (std::size_t o = 0; o < operacoes.size(); ++o) {
            if (operacoes[o].soSecao)
                continue;
            for (const Medida& m : medidas[o]) {
                std::printf("%-24s %7d %8.0f", m.threads == 1 ? operacoes[o].nome : "", m.threads,
                            mediana(m.ns[0]));
                imprimeRazao(m.ns[1], m.ns[0]);
                if (caminhos[o][2])
                    imprimeRazao(m.ns[2], m.ns[0]);
                std::printf("\n");
            }
        }
        for (std::size_t o = 0; o < operacoes.size(); ++o) {
            if (!operacoes[o].soSecao)
                continue;
            std::printf("%s, entered and left (an empty call beside it):", operacoes[o].nome);
            for (const Medida& m : medidas[o])
                std::printf("  %d thread%s %.1f ns (%.1f ns)", m.threads, m.threads == 1 ? "" : "s",
                            mediana(m.ns[1]), mediana(m.ns[0]));
            std::printf("\n");
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "secoes: %s\n", e.what());
        return 1;
    }
    return 0;
}
