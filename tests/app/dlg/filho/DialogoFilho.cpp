// Shows one of the manager's dialogs in a process of its own, for the tests that read a window
// from outside (accessibility tree, window-manager close). Prints the answer on one line:
//   dialogo-filho credencial <kind> <title> <text>   -> "IND", or the kind and the length typed
//   dialogo-filho escolha <message> <b1> <b2> <b3> <title> -> the response
//   dialogo-filho confirma <title> <message> <label>  -> 1 or 0
//   dialogo-filho redireciona <title> <heading> <text> <label> <url> -> "fechado"
//   dialogo-filho status <title> [planned steps...] -> a task that fails its step and ends; the
//                                    result
//   dialogo-filho alerta <title> <message> -> "fechado" once the message box is closed
//   dialogo-filho janela <name>   -> shows that window (the main window, its panel or about box,
//                                    or any dialog) until the process is ended; "principal-gtk"
//                                    is the main window with the manager's own dialogs for what
//                                    its actions ask and tell
//   dialogo-filho --fica <mode> ... -> the mode as above, but once its window is closed and
//                                    destroyed, prints "janela destruída" and keeps running (its
//                                    accessibility tree still read) until the process is ended
// SIGUSR1 ends it at once with status 3: the test support's fault hook ends it so as a fault of
// its own would.
#include <Qor/KMS/API/Chave.h>
#include <Qor/KMS/API/Compartimento.h>
#include <Qor/KMS/API/ContextoDeAssinatura.h>
#include <Qor/KMS/API/Credenciais/CredencialPSC.h>
#include <Qor/KMS/API/TermoDeAutorizacao.h>
#include <Qor/KMS/API/TermoDePreAutorizacao.h>
#include <Qor/KMS/App/Tarefas.h>
#include <Qor/KMS/Plugin/CallbackGtk.h>
#include <Qor/KMS/Plugin/ConfiguracaoPrivacidadeDlg.h>
#include <Qor/KMS/Plugin/ConfirmaDlg.h>
#include <Qor/KMS/Plugin/ExibidoresGtk.h>
#include <Qor/KMS/Plugin/Gui.h>
#include <Qor/KMS/Plugin/GtkAssinaturaPinDlg.h>
#include <Qor/KMS/Plugin/GtkAssinaturaPushOtp.h>
#include <Qor/KMS/Plugin/GtkAssinaturaQrCode.h>
#include <Qor/KMS/Plugin/QorAcessoUsuarioDlg.h>
#include <Qor/KMS/Plugin/QorConfiguracoesWeb.h>
#include <Qor/KMS/Plugin/QorGerenciarCompartimentoDlg.h>
#include <Qor/KMS/Plugin/QorRemoverUsuarioDlg.h>
#include <Qor/KMS/Plugin/QorTascorDlg.h>
#include <Qor/KMS/Plugin/RelatorioSuporteDlg.h>
#include <Qor/KMS/Plugin/SelecionaCompartimentoDlg.h>
#include <Qor/KMS/Plugin/SolicitaInformacaoDlg.h>
#include <Qor/KMS/Plugin/QorMensagens.h>
#include <Qor/KMS/Plugin/QorRedirecionaWebDlg.h>
#include <Qor/KMS/Plugin/QorSolicitaCredencialDlg.h>
#include <Qor/KMS/Plugin/QorStatusDlg.h>

#include <Poco/Task.h>

#include <gtk/gtk.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>

using namespace Qor::KMS;

namespace {

class TarefaQueFalha : public Poco::Task {
public:
    explicit TarefaQueFalha(App::StatusDlgPtr dlg) : Poco::Task("TarefaQueFalha"), dlg_(std::move(dlg)) {}
    void runTask() override
    {
        dlg_->iniciaEtapa("Processando");
        dlg_->concluiEtapa(false, "Erro: falha de teste");
        throw std::runtime_error("falha de teste");
    }

private:
    App::StatusDlgPtr dlg_;
};

std::string descreve(const std::shared_ptr<API::Credenciais::Credencial>& c)
{
    if (!c)
        return "IND";
    if (auto psc = std::dynamic_pointer_cast<API::Credenciais::CredencialPSC>(c))
        return "PSC " + std::to_string(psc->getPin()->getValor().size()) + " "
               + std::to_string(psc->getOtp()->getValor().size());
    return API::Credenciais::Credencial::tipoToString(c->getTipo()) + " " + std::to_string(c->getValor().size());
}

// Shows the window of that name and runs until the process is ended, or with fica until the
// window is closed.
int mostraJanela(const std::string& nome, bool fica)
{
    using namespace Plugin;
    const auto mostra = [fica](QorGtkDlg& dlg) {
        dlg.exibeDlg(nullptr, false, true);
        if (!fica)
            gtk_main();
    };
    API::TermoDeAutorizacao termo("Editor de textos", "Contrato de aluguel");
    API::TermoDePreAutorizacao termoPre("Editor de textos", "Lote de notas", 10, 3600);
    const auto chave = std::make_shared<API::Chave>("k-filho", "assinatura-de-contratos");
    const API::Compartimento compartimento;
    const std::map<std::string, std::function<void()>> janelas = {
        {"principal", [&] { QorTascorDlg j; mostra(j); }},
        {"principal-gtk",
         [&] {
             instalaExibidoresGtk();
             QorTascorDlg j;
             mostra(j);
         }},
        {"painel",
         [&] {
             QorTascorDlg j;
             CallbackGtk::posta([&] { j.exibeInfoCertificado(0); });
             mostra(j);
         }},
        {"sobre",
         [&] {
             QorTascorDlg j;
             CallbackGtk::posta([&] { j.exibeSobre(); });
             mostra(j);
         }},
        {"login", [&] { QorAcessoUsuarioDlg d("", {}); mostra(d); }},
        {"conexao", [&] { QorConfiguracoesWeb d(false); mostra(d); }},
        {"privacidade", [&] { ConfiguracaoPrivacidadeDlg d; mostra(d); }},
        {"compartimento", [&] { QorGerenciarCompartimentoDlg d(nullptr, nullptr); mostra(d); }},
        {"remover", [&] { QorRemoverUsuarioDlg d({"ana", "bia"}); mostra(d); }},
        {"relatorio", [&] { RelatorioSuporteDlg d("App Desktop", true, false); mostra(d); }},
        {"seleciona", [&] { SelecionaCompartimentoDlg d("Escolha o compartimento."); mostra(d); }},
        {"informacao", [&] { SolicitaInformacaoDlg d("Informação", "Informe o código.", "", false); mostra(d); }},
        {"pin", [&] { GtkAssinaturaPinDlg d(chave, termo, DLG_ASSINATURA); mostra(d); }},
        {"pin-pre", [&] { GtkAssinaturaPinDlg d(chave, termo, DLG_PRE_AUTORIZACAO); mostra(d); }},
        {"qrcode", [&] { GtkAssinaturaQrCode d(Qor::ByteArray(), true, false); mostra(d); }},
        {"celular", [&] { GtkAssinaturaPushOtp d(compartimento, termoPre); mostra(d); }},
        {"celular-assinatura",
         [&] {
             const API::ContextoDeAssinatura contexto("assinatura-de-contratos", "k-filho", false);
             GtkAssinaturaPushOtp d(compartimento, contexto, termo, 0);
             mostra(d);
         }},
    };
    const auto j = janelas.find(nome);
    if (j == janelas.end()) {
        std::cerr << "janela desconhecida: " << nome << std::endl;
        return 2;
    }
    j->second();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGUSR1, [](int) { std::_Exit(3); });
    gtk_init(&argc, &argv);
    const bool fica = argc > 1 && std::string(argv[1]) == "--fica";
    if (fica) {
        --argc;
        ++argv;
    }
    const std::string modo = argc > 1 ? argv[1] : "";
    const auto arg = [&](int i) { return i < argc ? std::string(argv[i]) : std::string(); };
    try {
        if (modo == "credencial") {
            const auto tipo = static_cast<API::Credenciais::Credencial::Tipo>(std::atoi(argv[2]));
            std::cout << descreve(Plugin::QorSolicitaCredencialDlg::obtemCredencial(tipo, arg(3), arg(4), nullptr, true))
                      << std::endl;
        } else if (modo == "escolha") {
            std::cout << Plugin::QorMensagens::exibeEscolha(arg(2), arg(3), arg(4), arg(5), arg(6)) << std::endl;
        } else if (modo == "confirma") {
            Plugin::ConfirmaDlg dlg(arg(2), arg(3), arg(4));
            dlg.exibeDlg(nullptr, true, false);
            std::cout << (dlg.obtemConfirmacao() ? 1 : 0) << std::endl;
        } else if (modo == "redireciona") {
            Plugin::QorRedirecionaWebDlg::exibeRedireciona(arg(2), arg(3), arg(4), arg(5), arg(6));
            std::cout << "fechado" << std::endl;
        } else if (modo == "status") {
            auto dlg = Plugin::QorStatusDlg::cria(arg(2), true);
            for (int i = 3; i < argc; ++i)
                dlg->adicionaEtapa(argv[i]);
            App::executaEEspera(new TarefaQueFalha(dlg), dlg);
            std::cout << (dlg->obtemResultado() ? 1 : 0) << std::endl;
        } else if (modo == "alerta") {
            Plugin::QorMensagens::exibeAlerta(arg(3), arg(2));
            std::cout << "fechado" << std::endl;
        } else if (modo == "janela") {
            if (const int r = mostraJanela(arg(2), fica))
                return r;
        } else {
            std::cerr << "modo desconhecido: " << modo << std::endl;
            return 2;
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 3;
    }
    if (fica) {
        std::cout << "janela destruída" << std::endl;
        gtk_main();
    }
    return 0;
}
