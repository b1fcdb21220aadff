// The main window's list with many keys: a whole rebuild and a focus-in (every pre-authorisation
// indicator), beside a rebuild of an empty list in the same run. Run by hand under a display:
//   scripts/with-display build/bench/main_window [keys]
#include "GtkTest.h"
#include "TestPki.h"
#include "TestStore.h"

#include <Qor/KMS/API/AutenticacaoQOrCloud.h>
#include <Qor/KMS/API/Certificado.h>
#include <Qor/KMS/API/Chave.h>
#include <Qor/KMS/API/Compartimento.h>
#include <Qor/KMS/API/Credenciais/TokenAssinatura.h>
#include <Qor/KMS/Conf/UsuarioKMS.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Plugin/Gui.h>
#include <Qor/KMS/Plugin/QorTascorDlg.h>
#include <Qor/Platform/Clock.h>

#include <Poco/TaskManager.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

using namespace Qor;
using Qor::KMS::Plugin::QorTascorDlg;

namespace {

// Median of several runs, in milliseconds.
double mediana(int vezes, const std::function<void()>& f)
{
    std::vector<double> ms;
    for (int i = 0; i < vezes; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

void guardaContas(int chaves)
{
    auto& conf = KMS::Conf::VudIvaConf::getInstance(false);
    for (const std::string& u : conf.getListaUsuarios())
        conf.removeUsuario(u);
    if (chaves == 0)
        return;
    Test::CertSpec perfil;
    perfil.subject = {{"CN", "Titular de teste:12345678901"}};
    const KMS::API::Certificado certificado(Test::TestPki::selfSigned(perfil, Test::TestKey::cached()).der());
    std::list<std::shared_ptr<KMS::API::Compartimento>> compartimentos;
    const int porCompartimento = 100;
    for (int c = 0; c * porCompartimento < chaves; ++c) {
        auto comp = std::make_shared<KMS::API::Compartimento>(
            "c" + std::to_string(c), "id" + std::to_string(c), "HSM", "Titular " + std::to_string(c), "123.456.789-01",
            "", "", KMS::API::Compartimento::Tipo::PIN, std::list<std::shared_ptr<KMS::API::Chave>>{});
        for (int k = c * porCompartimento; k < std::min(chaves, (c + 1) * porCompartimento); ++k) {
            auto chave = std::make_shared<KMS::API::Chave>("k" + std::to_string(k), "chave-" + std::to_string(k));
            chave->setCertificado(certificado);
            comp->adicionaChave(chave);
        }
        compartimentos.push_back(comp);
    }
    conf.adicionaUsuario(KMS::Conf::UsuarioKMS("bench", KMS::API::AutenticacaoQOrCloud("refresh"), compartimentos));
    // A few tokens, so that the indicators have something to show.
    const std::int64_t validade = Platform::Clock::now() + 3600;
    for (int k = 0; k < chaves; k += 50)
        conf.tokenAssinatura("k" + std::to_string(k), KMS::API::Credenciais::TokenAssinatura("v", "t" + std::to_string(k), ""),
                             validade, true);
}

} // namespace

int main(int argc, char** argv)
{
    const int chaves = argc > 1 ? std::atoi(argv[1]) : 1000;
    Test::TestStore::install();
    Test::GtkTest::init();
    // The window's opening refresh has no service to reach here: it ends at once.
    KMS::Conf::VudIvaConf::getInstance(false).setUrlWs("https://127.0.0.1:9");

    guardaContas(0);
    double vazia = 0;
    {
        QorTascorDlg janela;
        Test::GtkTest::iterateUntil([&] { return gtk_widget_get_sensitive(janela.botaoAtualiza()); });
        vazia = mediana(9, [&] {
            janela.reconstroiLista();
            Test::GtkTest::drain();
        });
    }
    guardaContas(chaves);
    QorTascorDlg janela;
    Test::GtkTest::iterateUntil([&] { return gtk_widget_get_sensitive(janela.botaoAtualiza()); });
    const std::size_t linhas = janela.itensCertificado().size();
    const double reconstrucao = mediana(5, [&] {
        janela.reconstroiLista();
        Test::GtkTest::drain();
    });
    const double foco = mediana(9, [&] { janela.atualizaIndicadores(); });
    // Every row anew: the search first hides them all (their rows go), then shows them again.
    GtkEntry* pesquisa = GTK_ENTRY(janela.widgetPesquisa());
    double nova = 0, vaiEmbora = 0;
    for (int i = 0; i < 3; ++i) {
        gtk_entry_set_text(pesquisa, "nenhuma chave tem este nome");
        vaiEmbora += mediana(1, [&] {
            janela.reconstroiLista();
            Test::GtkTest::drain();
        });
        gtk_entry_set_text(pesquisa, "");
        nova += mediana(1, [&] {
            janela.reconstroiLista();
            Test::GtkTest::drain();
        });
    }
    std::printf("linhas: %zu\n", linhas);
    std::printf("reconstrução da lista vazia: %.1f ms\n", vazia);
    std::printf("reconstrução com %d chaves, linhas mantidas: %.1f ms (meta 200 ms)\n", chaves, reconstrucao);
    std::printf("reconstrução com %d chaves, todas as linhas novas: %.1f ms\n", chaves, nova / 3);
    std::printf("reconstrução que retira %d linhas: %.1f ms\n", chaves, vaiEmbora / 3);
    std::printf("foco (indicadores) com %d chaves: %.1f ms (meta 20 ms)\n", chaves, foco);
    KMS::Plugin::Gui::getTaskManager().cancelAll();
    return 0;
}
