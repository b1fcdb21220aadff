// The main window's refresh task, and the refresh it names.
#include <Qor/KMS/Plugin/QorTascorDlg.h>

#include <Qor/KMS/App/AtualizacaoCacheChaves.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Plugin/CallbackGtk.h>
#include <Qor/KMS/Plugin/ChecagemVinculo.h>

#include <Poco/Logger.h>

namespace Qor::KMS::Plugin {

using Conf::VudIvaConf;
namespace AC = AtualizacaoCertificados;

namespace {

// After the opening refresh: the box about changes the user has to hear of, then the notice of
// plans that end soon, over the window, once the list shows them (the rebuild was posted
// before).
void mensagensAbertura(const QorTascorDlg::Vida& vida, const ResultadoAtualizacao& r)
{
    DadosMensagensAbertura dados;
    dados.exibeMensagem = r.decisao.exibir;
    if (VudIvaConf::getInstance(false).suportaValidadeVinculo())
        dados.itens = ChecagemVinculo::checaAbertura(r.estadoContas);
    if (!dados.exibeMensagem && dados.itens.empty())
        return;
    CallbackGtk::posta([vida, dados] {
        if (QorTascorDlg* janela = *vida)
            ChecagemVinculo::exibeMensagensAbertura(dados, janela->obtemJanela());
    });
}

} // namespace

bool QorTascorDlg::reconciliaChavesCompartimento(const std::shared_ptr<API::Compartimento>& compartimento,
                                                 const std::list<std::shared_ptr<API::Chave>>& chavesServico,
                                                 std::exception_ptr& falha)
{
    return App::reconciliaChaves(compartimento, chavesServico, App::kReconciliacaoCompleta, falha);
}

ResultadoAtualizacao QorTascorDlg::atualizaCacheChaves(const std::shared_ptr<App::QorStatusDlg>& dlg,
                                                       Poco::Task* tarefa, unsigned motivo,
                                                       const std::list<std::string>& contasPedidas)
{
    return App::atualizaCacheChaves(dlg, tarefa, motivo, contasPedidas);
}

void QorTascorDlg::mostraAtualizacaoEmCurso(bool emCurso)
{
    GtkWindow* janela = GTK_WINDOW(obtemJanela());
    if (emCurso) {
        // The toolkit takes the focus from a button made insensitive and gives it to nothing.
        focoNoAtualiza_ = focoNoAtualiza_ || gtk_window_get_focus(janela) == btAtualiza_;
        gtk_widget_set_sensitive(btAtualiza_, FALSE);
        return;
    }
    gtk_widget_set_sensitive(btAtualiza_, TRUE);
    if (focoNoAtualiza_ && !gtk_window_get_focus(janela))
        gtk_widget_grab_focus(btAtualiza_);
    focoNoAtualiza_ = false;
}

// --- the task ---

QorTascorDlg::AtualizadorCacheDeChaves::AtualizadorCacheDeChaves(Vida vida, int motivo,
                                                                 std::shared_ptr<App::QorStatusDlg> dlg,
                                                                 bool forcaReconstrucao)
    : Poco::Task("AtualizadorCacheDeChaves"), vida_(std::move(vida)), motivo_(motivo), dlg_(std::move(dlg)),
      forcaReconstrucao_(forcaReconstrucao)
{
}

QorTascorDlg::AtualizadorCacheDeChaves::~AtualizadorCacheDeChaves() = default;

void QorTascorDlg::AtualizadorCacheDeChaves::runTask()
{
    // The callbacks hold the liveness token, never the window: the window may be gone when
    // they run.
    const Vida vida = vida_;
    const auto botao = [vida](bool sensivel) {
        CallbackGtk::posta([vida, sensivel] {
            if (QorTascorDlg* janela = *vida)
                janela->mostraAtualizacaoEmCurso(!sensivel);
        });
    };
    botao(false);
    try {
        const ResultadoAtualizacao r = atualizaCacheChaves(dlg_, this, static_cast<unsigned>(motivo_), {});
        if (forcaReconstrucao_ || r.houveAlteracao)
            CallbackGtk::posta([vida] {
                if (QorTascorDlg* janela = *vida)
                    janela->recarregaLista();
            });
        if (motivo_ == AC::abertura && !isCancelled())
            mensagensAbertura(vida, r);
    } catch (const std::exception& e) {
        Poco::Logger::get("Qor::KMS::Plugin::QorTascorDlg::AtualizadorCacheDeChaves::runTask").error(e.what());
        if (dlg_) {
            dlg_->concluiEtapa(false, std::string("Error: ") + e.what());
            dlg_->concluiOperacao(false);
        }
    }
    botao(true);
}

} // namespace Qor::KMS::Plugin
