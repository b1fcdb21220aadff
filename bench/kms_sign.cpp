// Cost of the KMS client around a signature: N signatures with a pre-authorisation token through
// KMSService, against the same N requests sent as bare HTTPS POSTs over one kept-alive
// connection, both to a local kms-sim. Prints both rates and their ratio, and both CPU times per
// request (of the calling thread) and theirs.
//
//   kms_sign [N=1000] [rounds=3]
//
// The two loops alternate in rounds so that drift of the machine hits both alike.
#include <Qor/KMS/API/ConfiguracaoServicoKmsV1.h>
#include <Qor/KMS/API/ContextoDeAssinatura.h>
#include <Qor/KMS/API/Credenciais/PIN.h>
#include <Qor/KMS/API/Credenciais/TokenAssinatura.h>
#include <Qor/KMS/API/KMSService.h>
#include <Qor/KMS/API/TermoDePreAutorizacao.h>

#include "AssinaturaDireta.h"
#include "KmsSim.h"

#include <openssl/sha.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

namespace API = Qor::KMS::API;
namespace Cred = Qor::KMS::API::Credenciais;
using Qor::Bench::seconds;

// Exits with 64 on arguments out of range, 1 when anything throws and 0 otherwise.
int main(int argc, char** argv)
{
    try {
        // atoi answers 0 for text that is no number, which the range check below turns into the
        // usage message.
        const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
        const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
        if (n < 1 || rounds < 1 || n > 1000000 || rounds > 100) {
            std::cerr << "usage: kms_sign [N 1..1000000] [rounds 1..100]\n";
            return 64;
        }

        // Declared before the clients that use its address and CA file, so it is destroyed after
        // them.
        Qor::Test::KmsSim sim(Qor::Bench::semente);
        const API::ConfiguracaoServicoKmsV1 configuracao(
            sim.url(), API::ConfiguracaoServico::ParametrosSSL("", "", "", sim.caFile()),
            API::ConfiguracaoServico::ConfiguracaoProxy(false), 30);
        API::KMSService servico(configuracao, "Certificados_AppDesktop_bench", "1.0");
        // The bearer, the compartment and the PIN below repeat the seed's values; a change there
        // has to be made here too.
        const API::AutenticacaoQOrCloud autenticacao("tok-bench", "", 3600);
        const API::Compartimento compartimento("c-bench", "bench", "", "", "", "", "",
                                               Cred::Credencial::PIN, {});

        // SHA256 writes 32 bytes through the bare pointer, so the vector needs its full size
        // beforehand.
        std::vector<unsigned char> hash(SHA256_DIGEST_LENGTH);
        const std::string documento = "documento de referência";
        SHA256(reinterpret_cast<const unsigned char*>(documento.data()), documento.size(), hash.data());
        API::ContextoDeAssinatura contexto("bench", "k-bench", true);
        // The only hash in the context, which is why the client loop expects exactly one signature
        // back.
        contexto.getHashes().emplace_back(hash, API::ContextoDeAssinatura::Hash::SHA256);
        const API::TermoDeAutorizacao termo("bench", "assinatura de referência");

        // Untimed signatures of each way, counted in the uses asked for: by default 1000 * 3 + 20
        // is 3020 a way, 6040 in all. The largest arguments give 200000040, which still fits an
        // int before the cast.
        const int aquecimento = 20;
        // Both loops spend the token's uses.
        const auto usos = static_cast<std::uint32_t>(2 * (n * rounds + aquecimento));
        const auto token = servico.preAutorizarAssinatura(
            compartimento, Cred::PIN("1234"),
            API::TermoDePreAutorizacao("bench", "referência", usos, 3600, contexto), autenticacao);

        // The very body the service object sends.
        const std::string corpo = Qor::Bench::corpoAssinatura(termo.getAplicacao(), termo.getDescricao(), hash);
        // Given the same bearer, key and token value as the client, and a body made from the same
        // termo and hash, so that the two loops differ in the code around the request and not in
        // what they ask for.
        Qor::Bench::Bare bare(sim.url(), sim.caFile(), "tok-bench", "k-bench", token->getValor(), corpo);

        auto cliente = [&]() {
            for (int i = 0; i < n; ++i)
                if (servico.assinarPreAutorizado(compartimento, *token, contexto, termo, autenticacao).size() != 1)
                    throw std::runtime_error("KMSService: no signature");
        };
        // Needs no check of its own: sign() throws on any status but 200, which ends the run.
        auto direto = [&]() {
            for (int i = 0; i < n; ++i)
                bare.sign();
        };
        // Opens the bare connection and lets both ways do their first-call work before a clock is
        // read.
        for (int i = 0; i < aquecimento; ++i) {
            servico.assinarPreAutorizado(compartimento, *token, contexto, termo, autenticacao);
            bare.sign();
        }

        double tCliente = 0, tDireto = 0, cpuCliente = 0, cpuDireto = 0;
        for (int r = 0; r < rounds; ++r) {
            // Each pair is wall seconds, then CPU seconds; the client goes first in every round.
            const auto [c, cc] = seconds(cliente);
            const auto [d, cd] = seconds(direto);
            std::printf("round %d: KMSService %.1f/s, bare HTTPS %.1f/s\n", r + 1, n / c, n / d);
            tCliente += c;
            tDireto += d;
            cpuCliente += cc;
            cpuDireto += cd;
        }
        // Requests of one way over all rounds, without the warm-up, whose time is not in the sums
        // either.
        const double total = static_cast<double>(n) * rounds;
        std::printf("KMSService::assinarPreAutorizado: %.1f signatures/s (%.1f us each)\n",
                    total / tCliente, 1e6 * tCliente / total);
        std::printf("bare HTTPS POST (one connection): %.1f signatures/s (%.1f us each)\n",
                    total / tDireto, 1e6 * tDireto / total);
        // Holds only what this thread spent: time blocked on the network and work done by other
        // threads are left out, so the simulator's own cost does not show here.
        std::printf("client CPU per request: KMSService %.1f us, bare %.1f us\n",
                    1e6 * cpuCliente / total, 1e6 * cpuDireto / total);
        std::printf("client CPU ratio (KMSService / bare): %.2f (goal <= 1.30)\n",
                    cpuCliente / cpuDireto);
        // Both ways made the same number of requests, so the ratio of the rates is that of the
        // times turned over: 2.2 s for the client against 2.0 s bare gives 1.100.
        std::printf("client overhead ratio (bare rate / client rate): %.3f (goal <= 1.100)\n",
                    tCliente / tDireto);
        // The goals are only printed; a run that misses them still ends with 0.
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "kms_sign: " << e.what() << "\n";
        return 1;
    }
}
