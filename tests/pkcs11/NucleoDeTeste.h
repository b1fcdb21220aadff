/*
 * Replaces the key service behind the PKCS#11 module with an in-memory double, and gives tests a
 * fixture that drives the module through its C function list. A test fills the double with
 * compartments and keys, sets hooks for the calls that should fail or wait, then calls the module
 * and reads what the double recorded. SetUp installs the double before the function list is
 * fetched; C_Initialize is left to the test, while TearDown calls C_Finalize. Records may be
 * written from several threads, so they share one mutex, whereas the compartment list and the
 * hooks have no lock and should be set before concurrent calls begin.
 */
#pragma once

#include "TestPki.h"

#include <Qor/KMS/API/Chave.h>
#include <Qor/KMS/API/Compartimento.h>
#include <Qor/KMS/PKCS11/Cryptoki.h>
#include <Qor/KMS/PKCS11/KmsPkcs11.h>
#include <Qor/KMS/PKCS11/Nucleo.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Qor::Test {

// keyhub as the module sees it, for the module's own rules: compartments the test builds,
// a remote signature the test decides, and a record of the clean-up the module asked for.
class NucleoDeTeste : public Qor::KMS::PKCS11::Nucleo {
public:
    using Compartimentos = std::list<std::shared_ptr<Qor::KMS::API::Compartimento>>;

    Compartimentos lista;
    std::string versao = "4.2.7";
    // Runs before the list is returned: a throw makes the listing fail, while a normal return lets
    // it go on.
    std::function<void()> falhaAoListar;
    // Each, when set, runs at the start of its call and may throw or wait: keyhub's part of
    // C_Finalize.
    std::function<void()> aoInterromper;
    std::function<void()> aoEncerrar;
    // The signature the service returns; by default 256 bytes that name the call.
    std::function<std::list<std::vector<unsigned char>>(const Qor::KMS::API::ContextoDeAssinatura&)>
        assinatura;

    // Counts calls to assina, including those whose hook then throws.
    std::atomic<int> assinaturas{0};
    std::atomic<int> encerramentos{0};
    // Guards the vectors below, so a test that reads them while other threads may still call the
    // module must hold it too.
    std::mutex mutex;
    std::vector<Qor::KMS::API::ContextoDeAssinatura> contextos;
    std::vector<std::string> uuidsCompartimento;
    std::vector<std::string> alertas;
    std::vector<std::string> compartimentosRemovidos;
    std::vector<std::string> tokensRemovidos;

    void preparaProcesso() override {}
    Compartimentos compartimentos() override
    {
        if (falhaAoListar)
            falhaAoListar();
        return lista;
    }
    void preparaServico() override {}
    // The hook comes first, so one that throws skips the base class's interruption; otherwise the
    // base decides the duration returned.
    std::chrono::milliseconds interrompe() override
    {
        if (aoInterromper)
            aoInterromper();
        return Nucleo::interrompe();
    }
    // The base class is not called. The count rises only after the hook returns, so a hook that
    // throws leaves it unchanged.
    void encerra() override
    {
        if (aoEncerrar)
            aoEncerrar();
        ++encerramentos;
    }
    std::string versaoGerenciador() override { return versao; }
    std::string aplicacaoSolicitante() override { return "pkcs11_tests"; }
    std::string descricaoSugerida() override { return "Assinatura de teste"; }
    std::list<std::vector<unsigned char>> assina(const Qor::KMS::API::Compartimento& compartimento,
                                                 const Qor::KMS::API::ContextoDeAssinatura& contexto,
                                                 Qor::KMS::API::TermoDeAutorizacao&) override
    {
        const int n = ++assinaturas;
        {
            // Both vectors grow under one lock, so the same index in each belongs to the same
            // call. The lock ends before the hook runs, letting a hook that waits hold up its own
            // call without blocking others.
            std::lock_guard<std::mutex> trava(mutex);
            contextos.push_back(contexto);
            uuidsCompartimento.push_back(compartimento.getUuid());
        }
        if (assinatura)
            return assinatura(contexto);
        // The first call returns 256 bytes of 0x01, the second 256 of 0x02; the value wraps, so
        // call 257 looks like call 1.
        return {std::vector<unsigned char>(256, static_cast<unsigned char>(n))};
    }
    void removeCompartimento(const Qor::KMS::API::Compartimento& c) override
    {
        std::lock_guard<std::mutex> trava(mutex);
        compartimentosRemovidos.push_back(c.getUuid());
    }
    void removeTokenPreAutorizacao(const std::string& uuidChave) override
    {
        std::lock_guard<std::mutex> trava(mutex);
        tokensRemovidos.push_back(uuidChave);
    }
    void alerta(const std::string& mensagem, const std::string& titulo) override
    {
        std::lock_guard<std::mutex> trava(mutex);
        // Title first, the reverse of the parameters: message "m" with title "t" is stored as
        // "t|m".
        alertas.push_back(titulo + "|" + mensagem);
    }

    // A compartment with keys; each key is (identifier, enabled, with certificate, chain length).
    struct ChaveDeTeste {
        std::string identificador;
        bool habilitada = true;
        bool certificado = true;
        // Has no effect when certificado is false.
        int cadeia = 0;
    };
    std::shared_ptr<Qor::KMS::API::Compartimento> adiciona(const std::string& uuid,
                                                          const std::vector<ChaveDeTeste>& chaves)
    {
        auto c = std::make_shared<Qor::KMS::API::Compartimento>(
            uuid, "Compartimento " + uuid, "HSM", "Titular", "00000000191", "Empresa",
            "00000000000191", Qor::KMS::API::Compartimento::Tipo::PIN,
            std::list<std::shared_ptr<Qor::KMS::API::Chave>>{});
        int n = 0;
        for (const ChaveDeTeste& d : chaves) {
            // Numbering restarts on each call: uuid "c1" with two keys gives "c1-k1" and "c1-k2",
            // so compartments need distinct uuids to keep key uuids distinct.
            auto k = std::make_shared<Qor::KMS::API::Chave>(uuid + "-k" + std::to_string(++n),
                                                            d.identificador);
            k->setHabilitado(d.habilitada);
            // Every key shares the one cached test key pair, so keys differ by uuid and
            // identifier, not by public key, and the certificate below matches this value.
            k->setChavePublica(TestKey::cached().spkiDer());
            if (d.certificado) {
                CertSpec perfil;
                perfil.subject = {{"C", "BR"}, {"CN", d.identificador}};
                // Self-signed, so the chain attached below did not issue it; tests can count on
                // the chain's length, not on a valid path.
                Qor::KMS::API::Certificado cert(TestPki::selfSigned(perfil, TestKey::cached()).der());
                std::list<Qor::KMS::API::Certificado> cadeia;
                for (const TestCertificate& ca : cadeiaDeTeste(d.cadeia))
                    cadeia.emplace_back(ca.der());
                cert.setCadeia(cadeia);
                k->setCertificado(cert);
            }
            k->setCompartimento(c);
            c->adicionaChave(k);
        }
        lista.push_back(c);
        return c;
    }

    // The hierarchy is built once and shared by later calls. n must lie between 0 and the size of
    // cas: 0 gives an empty chain, 2 the first two certificates.
    static std::vector<TestCertificate> cadeiaDeTeste(int n)
    {
        static const std::vector<TestCertificate> cas = TestPki::hierarchy(3, "CA de Teste");
        return std::vector<TestCertificate>(cas.begin(), cas.begin() + n);
    }
};

// The module in this process with a NucleoDeTeste in place of keyhub; finalised after each test.
class ModuloTest : public testing::Test {
protected:
    void SetUp() override
    {
        nucleo = std::make_shared<NucleoDeTeste>();
        Qor::KMS::PKCS11::KmsPkcs11::getInstance().setNucleo(nucleo);
        ASSERT_EQ(C_GetFunctionList(&f), CKR_OK);
    }
    // The result is ignored, so a test that never initialised the module, or already finalised it,
    // does not fail here.
    void TearDown() override { f->C_Finalize(nullptr); }

    CK_SESSION_HANDLE abre(CK_SLOT_ID slot)
    {
        CK_SESSION_HANDLE h = 0;
        // PKCS#11 requires CKF_SERIAL_SESSION; without CKF_RW_SESSION the session is read-only.
        EXPECT_EQ(f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
        return h;
    }
    // An empty modelo matches every object the session can see. esperado applies to
    // C_FindObjectsInit alone; with any other code than CKR_OK no search is open, so the function
    // stops there.
    std::vector<CK_OBJECT_HANDLE> busca(CK_SESSION_HANDLE s, std::vector<CK_ATTRIBUTE> modelo,
                                        CK_RV esperado = CKR_OK)
    {
        EXPECT_EQ(f->C_FindObjectsInit(s, modelo.data(), modelo.size()), esperado);
        if (esperado != CKR_OK)
            return {};
        // One fetch with room for 32 handles; a test that expects more matches needs a larger
        // buffer.
        std::vector<CK_OBJECT_HANDLE> achados(32);
        CK_ULONG n = 0;
        EXPECT_EQ(f->C_FindObjects(s, achados.data(), achados.size(), &n), CKR_OK);
        // Closes the search, since a session holds one at a time and the next busca on it would
        // otherwise be refused.
        EXPECT_EQ(f->C_FindObjectsFinal(s), CKR_OK);
        achados.resize(n);
        return achados;
    }

    std::shared_ptr<NucleoDeTeste> nucleo;
    CK_FUNCTION_LIST* f = nullptr;
};

} // namespace Qor::Test
