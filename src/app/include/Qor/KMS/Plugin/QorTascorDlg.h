#pragma once

#include <Qor/KMS/API/Chave.h>
#include <Qor/KMS/API/Compartimento.h>
#include <Qor/KMS/App/AtualizacaoCacheChaves.h>
#include <Qor/KMS/AtualizacaoCertificados.h>
#include <Qor/KMS/Plugin/QorGtkDlg.h>
#include <Qor/KMS/Plugin/QorStatusDlg.h>
#include <Qor/KMS/Plugin/ThreadGtk.h>

#include <Poco/AutoPtr.h>
#include <Poco/Task.h>

#include <cstdint>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Qor::KMS::Plugin {

class QorTascorDlg;

using App::ResultadoAtualizacao;

// One compartment row of the main window's list.
struct ItemCompartimento {
    QorTascorDlg* janela = nullptr;
    GtkBuilder* builder = nullptr;
    GtkWidget* listBoxCertificados = nullptr;
    GtkWidget* imgBtRevelaCertificados = nullptr;
    GtkWidget* btInfoRevogarPreCompartimento = nullptr;
    GtkWidget* revealer = nullptr;
    GtkWidget* btRevelaCertificados = nullptr;
    GtkWidget* linha = nullptr;
    std::shared_ptr<API::Compartimento> compartimento;
};

// One certificate row of the main window's list. Its row is in the list from the start; the
// widgets inside are made when the row first comes near the view (a list of a thousand keys
// would otherwise build, lay out and destroy a thousand rows' widgets at every rebuild).
struct ItemCertificado {
    QorTascorDlg* janela = nullptr;
    int indice = -1;
    GtkBuilder* builder = nullptr;
    GtkWidget* certificadoLista = nullptr;
    GtkWidget* switchAtivo = nullptr;
    gulong idSinalSwitch = 0;
    GtkWidget* labelSubjectCn = nullptr;
    GtkWidget* labelIdentificadorCertificado = nullptr;
    GtkWidget* labelValidade = nullptr;
    GtkWidget* btRevogaPreAutorizacao = nullptr;
    GtkWidget* btConfigura = nullptr;
    GtkWidget* imgBtConfigura = nullptr;
    // The information panel's action button while the panel is open for this row.
    GtkWidget* botaoAcaoInfo = nullptr;
    GtkWidget* linha = nullptr;
    // The compartment row's list that holds this row.
    GtkWidget* listaPai = nullptr;
    std::shared_ptr<API::Chave> chave;

    // The row's widgets are made: every field above but linha and listaPai is set.
    bool materializado() const { return certificadoLista != nullptr; }
    // Shows the state on the switch without running its handler.
    void ajustaSwitch(bool estado);
    // The widgets as the key's enabled state makes them.
    void mostraEstado(bool estado);
    // The row as its key's enabled state makes it; closes the side panel of a disabled row.
    void habilita(bool estado);
    void botaoPreAutorizar();
    void botaoRevogar();
};

// The manager's main window: the accounts' compartments that hold keys, each with its keys,
// filtered by the search text; the side panel of one certificate; refresh and switches. Lives
// on the GTK thread; its tasks reach it only through callbacks that check it is still alive.
class QorTascorDlg : public QorGtkDlg {
public:
    // Builds and shows the window and starts the opening refresh in the background.
    QorTascorDlg();
    ~QorTascorDlg() override;

    // Rebuilds every row from the store, with the search text now in the entry.
    void reconstroiLista();
    // Closes the side panel, then rebuilds.
    void recarregaLista();
    // Shows the state on the all-rows switch without running its handler.
    void ajustaSwitchTodos(bool estado);
    void marcaItem(int indice);
    void desmarcaItem(int indice);
    void escondePainel(bool atrasado);
    // Closes the side panel, whatever closes it: its row's button shows the options again,
    // and the focus left in the panel goes back to that button.
    void fechaPainel(bool atrasado);

    // A refresh from the service (motivo: AtualizacaoCertificados::Motivo): the tasks of the
    // shared manager are stopped first; with progress, returns once the user closed it.
    void atualizaCertificados(int motivo, bool comProgresso, bool forcaReconstrucao);

    // Brings the store up to date with the service for the listed accounts (all when empty);
    // errors of the refresh are in the result and the log, never thrown. Any thread but the
    // GTK thread when a dialog is given; the task, when given, is asked about cancellation.
    static ResultadoAtualizacao atualizaCacheChaves(const std::shared_ptr<App::QorStatusDlg>& dlg,
                                                    Poco::Task* tarefa, unsigned motivo,
                                                    const std::list<std::string>& contas);
    // Aligns the stored keys of one compartment with the service's; true when anything was
    // written. The first failed certificate exchange goes to the holder.
    static bool reconciliaChavesCompartimento(const std::shared_ptr<API::Compartimento>& compartimento,
                                              const std::list<std::shared_ptr<API::Chave>>& chavesServico,
                                              std::exception_ptr& falha);

    // Enables or disables one key here: the certificate store first, then the key, then the
    // store row. Throws what the services throw.
    static void alteraStatusCertificado(const std::shared_ptr<API::Chave>& chave, bool habilitar);

    // The key, or its compartment, holds a pre-authorisation.
    static bool temPreAutorizacao(const std::shared_ptr<API::Chave>& chave);
    static std::string textoTitular(const API::Compartimento& compartimento);
    void exibeInfoCertificado(unsigned indice);
    void exibeSobre();

    // For a look from the GTK thread (tests, benchmark).
    const std::vector<std::shared_ptr<API::Chave>>& chavesExibidas() const { return chaves_; }
    const std::vector<ItemCertificado>& itensCertificado() const { return itensCertificado_; }
    const std::vector<ItemCompartimento>& itensCompartimento() const { return itensCompartimento_; }
    GtkWidget* widgetPesquisa() const { return enPesquisa_; }
    GtkWidget* switchTodos() const { return switchAtivoAll_; }
    GtkWidget* botaoAtualiza() const { return btAtualiza_; }
    int indiceSelecionado() const { return indiceSelecionado_; }
    // The position of the key's row, of the compartment's row; -1 when not listed.
    int indiceDe(const std::string& uuidChave) const;
    int indiceCompartimentoDe(const std::string& uuid) const;
    // Shows on the key's row and on the all-rows switch the enabled state the keys hold.
    void mostraEstadoChave(const std::string& uuidChave);
    // Every indicator from one read of the stored tokens (the window's focus-in).
    void atualizaIndicadores();

    // Alive while the window is: posted callbacks hold it and do nothing once it reads null.
    using Vida = std::shared_ptr<QorTascorDlg*>;
    const Vida& vida() const { return vida_; }

    class AtualizadorCacheDeChaves;
    class AtualizadorStatusCertificado;

private:
    void limpaLista();
    bool criaItens(std::vector<ItemCompartimento>& compartimentosAntes, std::vector<ItemCertificado>& certificadosAntes);
    void criaItemCompartimento(ItemCompartimento& item, std::size_t ordem);
    // The row, in the list; its widgets now when comWidgets, else once it comes near the view.
    void criaItemCertificado(ItemCertificado& item, ItemCompartimento& compartimento, bool comWidgets);
    // Makes the row's widgets; nothing for a row that has them.
    void materializa(ItemCertificado& item);
    // The rows within a page of the view get their widgets; one pass queued at most.
    void agendaMaterializacao();
    void materializaVisiveis();
    // How many rows from the top get their widgets while the list is built.
    std::size_t linhasIniciais() const;
    // The row with its widgets made (a handler's row may not have been seen yet).
    ItemCertificado& itemPronto(int indice);
    void atualizaIndicadorCertificado(ItemCertificado& item, const std::map<std::string, std::int64_t>& tokensChave,
                                      const std::map<std::string, std::int64_t>& tokensCompartimento);
    void atualizaIndicadorCompartimento(ItemCompartimento& item,
                                        const std::map<std::string, std::int64_t>& tokensCompartimento);
    void alternaCertificados(ItemCompartimento& item);
    // The refresh button while a refresh runs (insensitive) and after it; the focus it had
    // comes back to it.
    void mostraAtualizacaoEmCurso(bool emCurso);

public:
    // Handlers, on the GTK thread; rows by position.
    void callback_bt_configura(int indice);
    void callback_bt_certInfo_fechar(int indice);
    void callback_bt_infoCert_acao(int indice);
    void exibePainelPreAutorizacao(int indice);
    void callback_bt_preAutorizar_voltar(int indice);
    void bt_infoCert_preAutorizar(int indice);
    void bt_infoCert_revogar(int indice);
    void callback_bt_infoRevogarPreCompartimento(int indiceCompartimento);
    void callback_switch_ativo(int indice, bool estado);
    void callback_switch_ativo_all(bool estado);
    void callback_bt_atualiza();
    void callback_bt_loginUsuario();
    void callback_bt_removerUsuario();
    void callback_bt_configurarConexao();
    void callback_bt_privacidade();
    void callback_bt_gerenciaCertificados();
    void callback_bt_relatorioErro();
    void callback_bt_faq();
    void callback_bt_atualizacao();
    void callback_bt_sobre();
    void callback_bt_comprarCertificado();

private:
    // The header buttons, the popovers and their entries.
    void conectaAcoes(GtkWidget* frameMaisOpcoes, GtkWidget* frameAjuda);
    // The global switch after one row changed.
    void ajustaSwitchTodosPelasChaves();

    // Starts a task of the window on the shared manager; the window waits for it before it
    // starts the next one and when it goes.
    void iniciaTarefa(Poco::Task* tarefa, const std::shared_ptr<App::QorStatusDlg>& dlg);
    void aguardaTarefas();

    Vida vida_;

    GtkWidget* switchAtivoAll_ = nullptr;
    GtkWidget* revealerCertificado_ = nullptr;
    GtkWidget* btAdicionaUsuario_ = nullptr;
    GtkWidget* btRemoverUsuario_ = nullptr;
    GtkWidget* btComprarCertificado_ = nullptr;
    GtkWidget* btMaisOpcoes_ = nullptr;
    GtkWidget* btAjuda_ = nullptr;
    GtkWidget* btAtualiza_ = nullptr;
    GtkWidget* popoverMaisOpcoes_ = nullptr;
    GtkWidget* btConfigurarConexao_ = nullptr;
    GtkWidget* btPrivacidade_ = nullptr;
    GtkWidget* btGerenciaCertificados_ = nullptr;
    GtkWidget* popoverAjuda_ = nullptr;
    GtkWidget* btRelatorioErro_ = nullptr;
    GtkWidget* btFaq_ = nullptr;
    GtkWidget* btAtualizacao_ = nullptr;
    GtkWidget* btSobre_ = nullptr;
    GtkWidget* enPesquisa_ = nullptr;
    GtkWidget* viewInfoCertificado_ = nullptr;
    GtkWidget* listCompartimentos_ = nullptr;
    GtkWidget* painelInfo_ = nullptr;
    GtkWidget* painelPreAutorizacao_ = nullptr;
    GtkWidget* ckPreAutorizarCompartimento_ = nullptr;
    GtkWidget* boxPreAutorizarCertificado_ = nullptr;
    GtkWidget* entryPreAutorizarDescricao_ = nullptr;
    GtkWidget* comboPreAutorizaoValidade_ = nullptr;

    std::vector<std::shared_ptr<API::Compartimento>> compartimentos_;
    std::vector<std::shared_ptr<API::Chave>> chaves_;
    std::vector<ItemCompartimento> itensCompartimento_;
    std::vector<ItemCertificado> itensCertificado_;
    int indiceSelecionado_ = -1;
    gulong idSinalSwitchTodos_ = 0;
    std::map<std::string, int> indicePorUuid_;
    // The height a row's widgets take: a row without them takes as much, so the view does not
    // jump as they are made.
    int alturaLinha_ = 0;
    bool materializacaoAgendada_ = false;
    // The refresh button had the focus when its refresh began.
    bool focoNoAtualiza_ = false;
    // The stored tokens' validities as the last read found them (rows made later show them).
    std::map<std::string, std::int64_t> tokensChave_;
    std::map<std::string, std::int64_t> tokensCompartimento_;

    struct TarefaAcompanhada;
    std::list<std::shared_ptr<TarefaAcompanhada>> tarefas_;
};

// The refresh in the background; it reaches the window only through callbacks posted with the
// liveness token.
class QorTascorDlg::AtualizadorCacheDeChaves : public Poco::Task {
public:
    AtualizadorCacheDeChaves(Vida vida, int motivo, std::shared_ptr<App::QorStatusDlg> dlg, bool forcaReconstrucao);
    ~AtualizadorCacheDeChaves() override;
    void runTask() override;

private:
    Vida vida_;
    int motivo_;
    std::shared_ptr<App::QorStatusDlg> dlg_;
    bool forcaReconstrucao_;
};

// Enables or disables the listed keys (uuid and key, copied from the rows on the GTK thread);
// the window reads the stored states back once it has ended. The first failure ends the run,
// is kept for the window and ends the progress dialog.
class QorTascorDlg::AtualizadorStatusCertificado : public Poco::Task {
public:
    AtualizadorStatusCertificado(std::vector<std::shared_ptr<API::Chave>> chaves, bool estado,
                                 std::shared_ptr<App::QorStatusDlg> dlg, std::shared_ptr<std::string> falha);
    ~AtualizadorStatusCertificado() override;
    void runTask() override;

private:
    std::vector<std::shared_ptr<API::Chave>> chaves_;
    bool estado_;
    std::shared_ptr<App::QorStatusDlg> dlg_;
    std::shared_ptr<std::string> falha_;
};

} // namespace Qor::KMS::Plugin
