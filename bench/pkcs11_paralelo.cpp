// What tokenmod's entry boundary costs when many host threads call at once: 8 threads, each on a
// session of its own token, read a certificate's label, id and subject with C_GetAttributeValue
// as fast as they can, three ways in the same run:
//  - through the module's entry point (the boundary counts the call in and out with no lock
//    shared by every call);
//  - the module's own call, with no boundary around it: the baseline;
//  - the module's own call inside a boundary counted under one mutex, taken on the way in and
//    out, with every waiter woken on the way out: the boundary's earlier shape.
// The ways alternate in rounds, so the machine's drift hits them alike; it prints each way's calls
// per second and its ratio against the baseline, per round and their medians.
//
//   pkcs11_paralelo [calls per thread per round = 200000] [rounds = 5] [threads = 8]
//
// The module runs in this process with a stand-in for keyhub: nothing is read from a store.
#include "EmParalelo.h"
#include "NucleoDeTeste.h"

#include <Qor/KMS/PKCS11/KmsPkcs11.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

using Qor::Bench::mediana;
using Qor::KMS::PKCS11::KmsPkcs11;

namespace {

void exige(CK_RV rv, const char* passo)
{
    if (rv != CKR_OK)
        throw std::runtime_error(std::string(passo) + ": 0x" + std::to_string(rv));
}

// One thread's session and its token's certificate.
struct Leitor {
    CK_SESSION_HANDLE sessao = 0;
    CK_OBJECT_HANDLE certificado = 0;
};

// The boundary's earlier shape: one mutex, taken twice per call, and every waiter woken.
class FronteiraComTrava {
public:
    template <typename Chamada>
    CK_RV chama(Chamada&& chamada)
    {
        unsigned long entrada = 0;
        {
            std::lock_guard<std::mutex> trava(mutex_);
            if (finalizando_)
                return CKR_CRYPTOKI_NOT_INITIALIZED;
            ++dentro_;
            entrada = finalizacoes_;
        }
        CK_RV rv = chamada();
        {
            std::lock_guard<std::mutex> trava(mutex_);
            --dentro_;
            if (entrada != finalizacoes_ && rv == CKR_OK)
                rv = CKR_CRYPTOKI_NOT_INITIALIZED;
        }
        semChamadas_.notify_all();
        return rv;
    }

private:
    std::mutex mutex_;
    std::condition_variable semChamadas_;
    unsigned dentro_ = 0;
    bool finalizando_ = false;
    unsigned long finalizacoes_ = 0;
};

// Calls per second of the readers' threads making `chamadas` calls each, from the moment all are
// released together to the moment the last ends.
double porSegundo(const std::vector<Leitor>& leitores, long chamadas,
                  const std::function<CK_RV(const Leitor&, CK_ATTRIBUTE*, CK_ULONG)>& le)
{
    std::atomic<long> falhas{0};
    const double segundos = Qor::Bench::emParalelo(static_cast<int>(leitores.size()), [&](int k) {
        unsigned char rotulo[64], id[64], sujeito[512];
        for (long i = 0; i < chamadas; ++i) {
            CK_ATTRIBUTE modelo[] = {{CKA_LABEL, rotulo, sizeof rotulo},
                                     {CKA_ID, id, sizeof id},
                                     {CKA_SUBJECT, sujeito, sizeof sujeito}};
            if (le(leitores[k], modelo, 3) != CKR_OK)
                ++falhas;
        }
    });
    if (falhas != 0)
        throw std::runtime_error(std::to_string(falhas.load()) + " calls failed");
    return static_cast<double>(chamadas) * static_cast<double>(leitores.size()) / segundos;
}

} // namespace

int main(int argc, char** argv)
{
    const long chamadas = argc > 1 ? std::atol(argv[1]) : 200000;
    const int rodadas = argc > 2 ? std::atoi(argv[2]) : 5;
    const int nThreads = argc > 3 ? std::atoi(argv[3]) : 8;
    if (chamadas <= 0 || rodadas <= 0 || nThreads <= 0 || nThreads > 64) {
        std::fprintf(stderr, "usage: pkcs11_paralelo [calls per thread per round] [rounds] [threads <= 64]\n");
        return 64;
    }
    try {
        auto nucleo = std::make_shared<Qor::Test::NucleoDeTeste>();
        for (int k = 0; k < nThreads; ++k)
            nucleo->adiciona("c" + std::to_string(k), {{"chave-" + std::to_string(k), true, true, 2}});
        KmsPkcs11& modulo = KmsPkcs11::getInstance();
        modulo.setNucleo(nucleo);
        CK_FUNCTION_LIST* f = nullptr;
        exige(C_GetFunctionList(&f), "C_GetFunctionList");
        exige(f->C_Initialize(nullptr), "C_Initialize");

        // Each thread its own token: the slots' own guards do not meet.
        std::vector<Leitor> leitores(nThreads);
        for (int k = 0; k < nThreads; ++k) {
            Leitor& l = leitores[k];
            exige(f->C_OpenSession(static_cast<CK_SLOT_ID>(k + 1), CKF_SERIAL_SESSION, nullptr, nullptr,
                                   &l.sessao),
                  "C_OpenSession");
            CK_OBJECT_CLASS classe = CKO_CERTIFICATE;
            CK_ATTRIBUTE modelo{CKA_CLASS, &classe, sizeof classe};
            CK_ULONG n = 0;
            exige(f->C_FindObjectsInit(l.sessao, &modelo, 1), "C_FindObjectsInit");
            exige(f->C_FindObjects(l.sessao, &l.certificado, 1, &n), "C_FindObjects");
            exige(f->C_FindObjectsFinal(l.sessao), "C_FindObjectsFinal");
            if (n != 1)
                throw std::runtime_error("no certificate");
        }

        FronteiraComTrava comTrava;
        struct Caminho {
            const char* nome;
            std::function<CK_RV(const Leitor&, CK_ATTRIBUTE*, CK_ULONG)> le;
            std::vector<double> taxas;
        };
        std::vector<Caminho> caminhos = {
            {"no boundary (baseline)",
             [&](const Leitor& l, CK_ATTRIBUTE* m, CK_ULONG n) {
                 return modulo.getAttributeValue(l.sessao, l.certificado, m, n);
             },
             {}},
            {"C_GetAttributeValue",
             [&](const Leitor& l, CK_ATTRIBUTE* m, CK_ULONG n) {
                 return f->C_GetAttributeValue(l.sessao, l.certificado, m, n);
             },
             {}},
            {"mutex-counted boundary",
             [&](const Leitor& l, CK_ATTRIBUTE* m, CK_ULONG n) {
                 return comTrava.chama([&] { return modulo.getAttributeValue(l.sessao, l.certificado, m, n); });
             },
             {}},
        };

        std::printf("%d threads, %ld calls each per way and round (label, id and subject of a certificate)\n",
                    nThreads, chamadas);
        porSegundo(leitores, chamadas / 10 + 1, caminhos[0].le); // warm-up
        for (int r = 0; r < rodadas; ++r) {
            for (std::size_t i = 0; i < caminhos.size(); ++i) {
                Caminho& c = caminhos[(i + static_cast<std::size_t>(r)) % caminhos.size()];
                c.taxas.push_back(porSegundo(leitores, chamadas, c.le));
            }
            std::printf("round %d:", r + 1);
            for (const Caminho& c : caminhos)
                std::printf("  %s %.2f M/s (%.2f)", c.nome, c.taxas.back() / 1e6,
                            c.taxas.back() / caminhos[0].taxas.back());
            std::printf("\n");
        }
        std::printf("median of %d rounds, calls per second and ratio against the baseline:\n", rodadas);
        std::vector<double> razoes;
        for (const Caminho& c : caminhos) {
            razoes.clear();
            for (std::size_t r = 0; r < c.taxas.size(); ++r)
                razoes.push_back(c.taxas[r] / caminhos[0].taxas[r]);
            std::printf("  %-24s %6.2f M/s  ratio %.2f\n", c.nome, mediana(c.taxas) / 1e6, mediana(razoes));
        }
        for (const Leitor& l : leitores)
            f->C_CloseSession(l.sessao);
        exige(f->C_Finalize(nullptr), "C_Finalize");
        modulo.setNucleo(nullptr);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pkcs11_paralelo: %s\n", e.what());
        return 1;
    }
    return 0;
}
