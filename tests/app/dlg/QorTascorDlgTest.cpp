#include "../AppFixture.h"
#include "DialogoFixture.h"
#include "GuiStandIn.h"
#include "KmsSim.h"
#include "KmsSimStore.h"
#include "LogCapture.h"
#include "ManyKeys.h"
#include "SigningFixture.h"

#include <Qor/KMS/API/Credenciais/TokenAssinatura.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Internacionalizacao.h>
#include <Qor/KMS/OperacoesWebService.h>
#include <Qor/KMS/App/Dialogos.h>
#include <Qor/KMS/Plugin/ExibidoresGtk.h>
#include <Qor/KMS/Plugin/Gui.h>
#include <Qor/KMS/Plugin/ModeloListaChaves.h>
#include <Qor/KMS/Plugin/QorTascorDlg.h>
#include <Qor/Platform/CertificateStore.h>
#include <Qor/Platform/Clock.h>
#include <Qor/Portal/Excecoes.h>

#include <Poco/Process.h>
#include <Poco/Task.h>
#include <Poco/TaskManager.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>

using namespace Qor::KMS::Plugin;
using Qor::KMS::Conf::VudIvaConf;

namespace Qor::Test {
namespace {

// One account: "maria" (CPF with punctuation) with two certificates and a pending key, "Mario"
// with a linked company, a compartment without keys and one of undefined kind.
std::string semente()
{
    return R"({"accounts": [
      {"username": "tascor", "accessToken": "tok-tascor", "refreshToken": "refresh-tascor", "compartments": [
        {"uuid": "c-maria", "identificador": "maria", "tipo": "PIN", "pin": "1234",
         "titular": {"nome": "maria", "cpfCnpj": "123.456.789-01"},
         "keys": [{"uuid": "k-b", "identificador": "kb", "subject": {"CN": "b"}},
                  {"uuid": "k-a", "identificador": "ka", "subject": {"CN": "A"}},
                  {"uuid": "k-p", "identificador": "pendente", "certificado": false}]},
        {"uuid": "c-mario", "identificador": "mario", "tipo": "PIN", "pin": "1234",
         "titular": {"nome": "Mario", "cpfCnpj": "98765432100"},
         "vinculo": {"razaoSocial": "Empresa Abc Ltda", "cnpj": "11.222.333/0001-44"},
         "keys": [{"uuid": "k-f", "identificador": "kf", "subject": {"CN": "Fulano ABC"}}]},
        {"uuid": "c-vazio", "identificador": "vazio", "tipo": "PIN", "pin": "1234",
         "titular": {"nome": "Zeca", "cpfCnpj": "1"}, "keys": []},
        {"uuid": "c-indef", "identificador": "indef", "tipo": "INDEFINIDO",
         "titular": {"nome": "Indefinido", "cpfCnpj": "2"},
         "keys": [{"uuid": "k-i", "identificador": "ki", "subject": {"CN": "Indef"}}]}]}]})";
}

class Cancelada : public Poco::Task {
public:
    Cancelada() : Poco::Task("Cancelada") { cancel(); }
    void runTask() override {}
};

class QorTascorDlgTest : public DialogoTest {
protected:
    // A service and a store of their own for each test, with no account of another test: the
    // window lists every stored account.
    void SetUp() override
    {
        DialogoTest::SetUp();
        VudIvaConf::getInstance(false).removeTodosUsuarios();
        KMS::OperacoesWebService::invalidarTokenCache("tascor");
        sim = new KmsSim(semente());
        store = new KmsSimStore(*sim, "tascor", "refresh-tascor", {});
        QorTascorDlg::atualizaCacheChaves(nullptr, nullptr, 1, {});
    }
    void TearDown() override
    {
        KMS::Plugin::Gui::getTaskManager().cancelAll();
        delete store;
        delete sim;
        store = nullptr;
        sim = nullptr;
    }

    static int pedidos(const std::string& metodo, const std::string& prefixo)
    {
        std::ifstream log(sim->logFile());
        int n = 0;
        for (std::string linha; std::getline(log, linha);)
            n += linha.find(metodo + " " + prefixo) != std::string::npos;
        return n;
    }

    // The subject names of the rows, in display order (a pending key shows none).
    static std::vector<std::string> linhas(const QorTascorDlg& janela)
    {
        std::vector<std::string> r;
        for (const auto& item : janela.itensCertificado())
            r.push_back(gtk_label_get_text(GTK_LABEL(item.labelSubjectCn)));
        return r;
    }

    // The same, as the list boxes hold them on screen (rows are kept across rebuilds and put in
    // order by the boxes).
    static std::vector<std::string> linhasNaTela(const QorTascorDlg& janela)
    {
        std::vector<std::string> r;
        if (janela.itensCompartimento().empty())
            return r;
        GtkListBox* lista = GTK_LIST_BOX(gtk_widget_get_parent(janela.itensCompartimento()[0].linha));
        for (int i = 0; lista && gtk_list_box_get_row_at_index(lista, i); ++i) {
            GtkWidget* linhaC = GTK_WIDGET(gtk_list_box_get_row_at_index(lista, i));
            for (const auto& ic : janela.itensCompartimento()) {
                if (ic.linha != linhaC)
                    continue;
                GtkListBox* chaves = GTK_LIST_BOX(ic.listBoxCertificados);
                for (int k = 0; gtk_list_box_get_row_at_index(chaves, k); ++k)
                    for (const auto& item : janela.itensCertificado())
                        if (item.linha == GTK_WIDGET(gtk_list_box_get_row_at_index(chaves, k)))
                            r.push_back(gtk_label_get_text(GTK_LABEL(item.labelSubjectCn)));
            }
        }
        return r;
    }

    static void pesquisa(QorTascorDlg& janela, const std::string& texto)
    {
        gtk_entry_set_text(GTK_ENTRY(janela.widgetPesquisa()), texto.c_str());
        g_signal_emit_by_name(janela.widgetPesquisa(), "activate");
    }

    // Waits for the opening refresh to end (it makes the refresh button sensitive again).
    static void aguardaAbertura(QorTascorDlg& janela)
    {
        ASSERT_TRUE(GtkTest::iterateUntil([&] { return gtk_widget_get_sensitive(janela.botaoAtualiza()); }));
    }

    static KmsSim* sim;
    static KmsSimStore* store;
    GuiStandIn gui_;
};

KmsSim* QorTascorDlgTest::sim = nullptr;
KmsSimStore* QorTascorDlgTest::store = nullptr;

// The refresh's failures, each injected at the service: what it tells of the account, how the
// run ended, what the progress shows, and what the store holds after.
TEST_F(QorTascorDlgTest, RefreshFailuresTable)
{
    struct Linha {
        const char* nome;
        const char* falha;      // injected fault, JSON; empty: none
        bool cancelada;         // the task was cancelled before the run
        const char* estadoConta; // nullptr: the account was not reached
        const char* resultado;
        bool progressoOk;
        bool marioGuardado;
        const char* conclusao; // the progress's last step; nullptr: only its opening is read
    };
    const std::vector<Linha> linhasTabela = {
        {"sem falha", "", false, "", "concluida", true, true, nullptr},
        // An error whose class has no name of its own reads as the service's text alone.
        {"B compartimentos recusados", R"({"path":"/kms/rest/v1/compartimentos","method":"GET","action":"status","status":400,
           "body":{"codigoErro":"KMS-ERR202","descricao":"dados"},"count":5})", false, "erro", "concluida_com_falhas", false, true,
         "conclui: falha Erro: dados"},
        {"B conexão derrubada", R"({"path":"/kms/rest/v1/compartimentos","method":"GET","action":"drop","count":5})",
         false, nullptr, "falha", false, true, nullptr},
        {"B servidor indisponível", R"({"path":"/kms/rest/v1/compartimentos","method":"GET","action":"status","status":500,"count":5})",
         false, "erro", "concluida_com_falhas", false, true, "conclui: falha Erro: Erro de Servidor"},
        {"D compartimento inexistente", R"({"path":"/kms/rest/v1/compartimentos/c-mario/chaves","action":"status","status":404,
           "body":{"codigoErro":"KMS-ERR404","descricao":"nao encontrado"},"count":5})", false, "", "concluida", true, false, nullptr},
        {"D sem autorização", R"({"path":"/kms/rest/v1/compartimentos/c-mario/chaves","action":"status","status":401,
           "body":{"codigoErro":"KMS-ERR103","descricao":"recusado"},"count":5})", false, "", "concluida", true, false, nullptr},
        {"E chaves recusadas", R"({"path":"/kms/rest/v1/compartimentos/c-maria/chaves","action":"status","status":400,
           "body":{"codigoErro":"KMS-ERR202","descricao":"dados"},"count":5})", false, "erro", "concluida_com_falhas", false, true,
         "conclui: falha Erro: dados"},
        // Every status the service has no answer for is a server error, named once.
        {"E serviço indisponível", R"({"path":"/kms/rest/v1/compartimentos/c-maria/chaves","action":"status","status":503,"count":5})",
         false, "erro", "concluida_com_falhas", false, true, "conclui: falha Erro: Erro de Servidor"},
        {"E gateway", R"({"path":"/kms/rest/v1/compartimentos/c-maria/chaves","action":"status","status":502,"count":5})",
         false, "erro", "concluida_com_falhas", false, true, "conclui: falha Erro: Erro de Servidor"},
        {"E conexão derrubada", R"({"path":"/kms/rest/v1/compartimentos/c-maria/chaves","action":"drop","count":5})",
         false, nullptr, "falha", false, true, nullptr},
        {"H cancelada", "", true, nullptr, "cancelada", false, true, nullptr},
    };
    for (const Linha& l : linhasTabela) {
        SCOPED_TRACE(l.nome);
        sim->clearFaults();
        QorTascorDlg::atualizaCacheChaves(nullptr, nullptr, 1, {});
        if (*l.falha)
            sim->injectFault(l.falha);
        Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::Plugin::QorTascorDlg::atualizaCacheChaves"));
        auto progresso = std::make_shared<StatusGravado>();
        Poco::AutoPtr<Poco::Task> tarefa(new Cancelada);
        const ResultadoAtualizacao r =
            QorTascorDlg::atualizaCacheChaves(progresso, l.cancelada ? tarefa.get() : nullptr, 1, {});
        log->detach();
        sim->clearFaults();

        if (l.estadoConta) {
            ASSERT_EQ(1u, r.estadoContas.count("tascor"));
            EXPECT_EQ(l.estadoConta, r.estadoContas.at("tascor"));
        } else {
            EXPECT_EQ(0u, r.estadoContas.count("tascor"));
        }
        bool fim = false;
        for (const std::string& linha : log->lines())
            fim = fim || linha.find(std::string("fim resultado=") + l.resultado + " ") != std::string::npos;
        EXPECT_TRUE(fim) << l.resultado;
        const std::vector<std::string> passos = progresso->linhas();
        ASSERT_GE(passos.size(), 2u);
        EXPECT_EQ(l.progressoOk ? "operacao: ok" : "operacao: falha", passos.back());
        const std::string conclusao = passos[passos.size() - 2];
        EXPECT_EQ(0u, conclusao.rfind(l.progressoOk ? "conclui: ok Obtido " : "conclui: falha Erro: ", 0)) << conclusao;
        if (l.conclusao) {
            EXPECT_EQ(l.conclusao, conclusao);
        }
        bool mario = false;
        for (const auto& c : store->conf().getCompartimentosUsuario("tascor", false, false))
            mario = mario || c->getUuid() == "c-mario";
        EXPECT_EQ(l.marioGuardado, mario);
    }
    // The next refresh brings every compartment back.
    QorTascorDlg::atualizaCacheChaves(nullptr, nullptr, 1, {});
    EXPECT_TRUE(store->conf().existeChave("k-f"));
}

TEST_F(QorTascorDlgTest, WindowListsCompartmentsWithKeysInOrder)
{
    QorTascorDlg janela;
    aguardaAbertura(janela);
    GtkTest::screenshot("lista");
    // Holders upper-cased for the order (maria before Mario); subjects by plain bytes (A before
    // b), then the pending key. Empty and undefined compartments are not listed.
    EXPECT_EQ((std::vector<std::string>{"A", "b", "", "Fulano ABC"}), linhas(janela));
    ASSERT_EQ(2u, janela.itensCompartimento().size());
    EXPECT_EQ("maria", janela.itensCompartimento()[0].compartimento->getTitularNome());
    const auto& pendente = janela.itensCertificado()[2];
    EXPECT_STREQ("E. pendente", gtk_label_get_text(GTK_LABEL(pendente.labelValidade)));
    EXPECT_FALSE(gtk_widget_get_sensitive(pendente.certificadoLista));
    EXPECT_FALSE(gtk_switch_get_active(GTK_SWITCH(pendente.switchAtivo)));
    EXPECT_TRUE(gtk_widget_get_sensitive(janela.switchTodos()));
    EXPECT_TRUE(gtk_switch_get_active(GTK_SWITCH(janela.switchTodos())));
    EXPECT_EQ("Certificado ativo: A", nomeAcessivel(janela.itensCertificado()[0].switchAtivo));
}

TEST_F(QorTascorDlgTest, EveryCertifiedRowShowsItsOptionsButtonFromTheStart)
{
    QorTascorDlg janela;
    aguardaAbertura(janela);
    ASSERT_TRUE(GtkTest::waitDrawn(janela.obtemJanela()));
    GtkTest::screenshot("janela-com-chaves");
    for (const auto& item : janela.itensCertificado()) {
        if (!item.chave->getCertificado())
            continue;
        SCOPED_TRACE(item.chave->getUuid());
        EXPECT_NE(GTK_IMAGE_EMPTY, gtk_image_get_storage_type(GTK_IMAGE(item.imgBtConfigura)));
        EXPECT_TRUE(gtk_widget_get_mapped(item.btConfigura));
        EXPECT_GE(gtk_widget_get_allocated_width(item.imgBtConfigura), 16);
    }
    // Its key opens the side panel; the panel closed, the icon stays.
    const auto& primeira = janela.itensCertificado()[0];
    GtkTest::sendKey(primeira.btConfigura, GDK_KEY_space);
    EXPECT_EQ(0, janela.indiceSelecionado());
    GtkTest::sendKey(primeira.btConfigura, GDK_KEY_space);
    EXPECT_EQ(-1, janela.indiceSelecionado());
    EXPECT_NE(GTK_IMAGE_EMPTY, gtk_image_get_storage_type(GTK_IMAGE(primeira.imgBtConfigura)));
}

// The list rebuilt under an open panel (a refresh that found a change, a login, a revoked
// compartment): the panel closes and its row, kept across the rebuild, offers the options again.
TEST_F(QorTascorDlgTest, ARebuildUnderAnOpenPanelGivesTheRowItsOptionsButtonBack)
{
    QorTascorDlg janela;
    aguardaAbertura(janela);
    ASSERT_TRUE(GtkTest::waitDrawn(janela.obtemJanela()));
    const struct {
        const char* caso;
        void (QorTascorDlg::*reconstroi)();
    } casos[] = {{"recarregaLista", &QorTascorDlg::recarregaLista}, {"reconstroiLista", &QorTascorDlg::reconstroiLista}};
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        const int a = janela.indiceDe("k-a");
        GtkTest::sendKey(janela.itensCertificado()[a].btConfigura, GDK_KEY_space);
        // Once the window is active, the button's keyboard grab can keep the sent release from
        // it, and the click comes with the toolkit's activation timeout instead.
        ASSERT_TRUE(GtkTest::iterateUntil([&] { return janela.indiceSelecionado() == a; }))
            << janela.indiceSelecionado();
        (janela.*c.reconstroi)();
        GtkTest::drain();
        EXPECT_EQ(-1, janela.indiceSelecionado());
        const ItemCertificado& item = janela.itensCertificado()[janela.indiceDe("k-a")];
        const ItemCertificado& outro = janela.itensCertificado()[janela.indiceDe("k-b")];
        gchar* dica = gtk_widget_get_tooltip_text(item.btConfigura);
        EXPECT_STREQ("Opções do certificado", dica);
        g_free(dica);
        EXPECT_STREQ("Opções do certificado", atk_object_get_name(gtk_widget_get_accessible(item.btConfigura)));
        EXPECT_EQ(gtk_image_get_pixbuf(GTK_IMAGE(outro.imgBtConfigura)), gtk_image_get_pixbuf(GTK_IMAGE(item.imgBtConfigura)))
            << "the options icon";
    }
}

// What a screen reader reads of a switch: whether it is on, and its description (the tooltip).
struct SwitchLido {
    bool ligado = false;
    std::string descricao;
    bool operator==(const SwitchLido& o) const { return ligado == o.ligado && descricao == o.descricao; }
};
std::ostream& operator<<(std::ostream& os, const SwitchLido& s)
{
    return os << (s.ligado ? "on " : "off ") << s.descricao;
}

SwitchLido leSwitch(GtkWidget* sw)
{
    AtkObject* a = gtk_widget_get_accessible(sw);
    AtkStateSet* estados = atk_object_ref_state_set(a);
    SwitchLido r{static_cast<bool>(atk_state_set_contains_state(estados, ATK_STATE_CHECKED)),
                 atk_object_get_description(a) ? atk_object_get_description(a) : ""};
    g_object_unref(estados);
    // What is drawn agrees with what is read.
    EXPECT_EQ(r.ligado, static_cast<bool>(gtk_switch_get_active(GTK_SWITCH(sw))));
    EXPECT_EQ(r.ligado, static_cast<bool>(gtk_switch_get_state(GTK_SWITCH(sw))));
    return r;
}

TEST_F(QorTascorDlgTest, AllCertificatesSwitchShowsWhatItDoesAtEveryStep)
{
    QorTascorDlg janela;
    aguardaAbertura(janela);
    ASSERT_TRUE(GtkTest::waitDrawn(janela.obtemJanela()));
    const SwitchLido ligado{true, "Desabilitar todos os Certificados"};
    const SwitchLido desligado{false, "Habilitar todos os Certificados"};
    EXPECT_EQ(ligado, leSwitch(janela.switchTodos()));
    GtkWidget* linhaA = janela.itensCertificado()[0].switchAtivo;
    const struct {
        const char* passo;
        GtkWidget* sw;
        SwitchLido todos;
        bool chaveA;
    } passos[] = {
        {"one off", linhaA, desligado, false},
        {"all on", janela.switchTodos(), ligado, true},
        {"one off again", linhaA, desligado, false},
        {"that one on", linhaA, ligado, true},
        {"all off", janela.switchTodos(), desligado, false},
    };
    for (const auto& p : passos) {
        SCOPED_TRACE(p.passo);
        GtkTest::sendKey(p.sw, GDK_KEY_space);
        ASSERT_TRUE(GtkTest::iterateUntil([&] {
            return store->conf().getChaveAtiva("k-a") == p.chaveA && !GtkTest::findWindow("Processando, aguarde.");
        }));
        GtkTest::drain();
        EXPECT_EQ(p.todos, leSwitch(janela.switchTodos()));
        EXPECT_EQ(p.chaveA, store->conf().getChaveAtiva("k-a"));
        EXPECT_EQ(p.chaveA, leSwitch(linhaA).ligado);
        EXPECT_EQ(p.chaveA ? "Desabilitar Certificado" : "Habilitar Certificado", leSwitch(linhaA).descricao);
    }
    EXPECT_FALSE(store->conf().getChaveAtiva("k-f"));
    GtkTest::screenshot("todos-desligados");
}

TEST_F(QorTascorDlgTest, SearchFiltersOnEnterAndAnEmptiedEntryShowsTheWholeList)
{
    QorTascorDlg janela;
    aguardaAbertura(janela);
    const std::vector<std::string> todas{"A", "b", "", "Fulano ABC"};
    ASSERT_TRUE(GtkTest::waitDrawn(janela.obtemJanela()));
    GtkWidget* entrada = janela.widgetPesquisa();
    const auto texto = [&](const char* t) {
        EXPECT_TRUE(GtkTest::iterateUntil([&] { return std::string(gtk_entry_get_text(GTK_ENTRY(entrada))) == t; }))
            << gtk_entry_get_text(GTK_ENTRY(entrada));
        GtkTest::drain();
    };
    GtkTest::type(entrada, "fulano");
    texto("fulano");
    EXPECT_EQ(todas, linhas(janela)) << "typing alone does not filter";
    GtkTest::sendKey(entrada, GDK_KEY_Return);
    EXPECT_TRUE(GtkTest::iterateUntil([&] { return linhas(janela).size() == 1; }));
    EXPECT_EQ(std::vector<std::string>{"Fulano ABC"}, linhas(janela));
    // Deleting part of the text keeps the filter until Enter; deleting all of it shows all.
    GtkTest::sendKey(entrada, GDK_KEY_BackSpace);
    texto("fulan");
    EXPECT_EQ(std::vector<std::string>{"Fulano ABC"}, linhas(janela));
    for (int i = 0; i < 5; ++i)
        GtkTest::sendKey(entrada, GDK_KEY_BackSpace);
    texto("");
    EXPECT_EQ(todas, linhas(janela));
    EXPECT_EQ(todas, linhasNaTela(janela));
    // The entry's clear icon, as a click on it leaves it.
    pesquisa(janela, "kb");
    EXPECT_EQ(std::vector<std::string>{"b"}, linhas(janela));
    GdkEvent* clique = gdk_event_new(GDK_BUTTON_RELEASE);
    clique->button.button = 1;
    clique->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(entrada)));
    g_signal_emit_by_name(entrada, "icon-release", GTK_ENTRY_ICON_SECONDARY, clique);
    gdk_event_free(clique);
    EXPECT_STREQ("", gtk_entry_get_text(GTK_ENTRY(entrada)));
    EXPECT_EQ(todas, linhas(janela));
}

TEST_F(QorTascorDlgTest, SearchAndOrderTable)
{
    QorTascorDlg janela;
    aguardaAbertura(janela);
    const auto certificado = store->conf().getCertificadoChave("k-a");
    const std::string emissor = certificado.getIssuer()->getCommonName();
    ASSERT_FALSE(emissor.empty());
    struct Linha {
        std::string termo;
        std::vector<std::string> linhas;
    };
    const std::vector<Linha> casos = {
        {"", {"A", "b", "", "Fulano ABC"}},
        {"fulano", {"Fulano ABC"}},                 // subject, any letter case
        {"abc", {"Fulano ABC"}},                    // the linked company's name holds it too
        {"456.789", {"A", "b", ""}},                // holder document as stored: all its keys
        {"45678901", {"A", "b", ""}},               // and without punctuation
        {"11222333000144", {"Fulano ABC"}},         // linked company document without punctuation
        {"KB", {"b"}},                              // key identifier
        {emissor, {"A", "b", "Fulano ABC"}},        // issuer: every certified key it signed
        {"ç", {}},                                  // non-ASCII letters keep their case
        {"nada disso", {}},
    };
    for (const Linha& c : casos) {
        SCOPED_TRACE(c.termo);
        pesquisa(janela, c.termo);
        EXPECT_EQ(c.linhas, linhas(janela));
        EXPECT_EQ(c.linhas, linhasNaTela(janela));
        EXPECT_EQ(!c.linhas.empty() && c.linhas != std::vector<std::string>{""},
                  static_cast<bool>(gtk_widget_get_sensitive(janela.switchTodos())));
    }
}

TEST_F(QorTascorDlgTest, FocusChangesThenOneClickConfirmAndRevokeOnce)
{
    const std::int64_t validade = Platform::Clock::now() + 3600;
    store->conf().tokenAssinatura("c-maria", KMS::API::Credenciais::TokenAssinatura("valor-c", "t-c", ""), validade);
    QorTascorDlg janela;
    aguardaAbertura(janela);
    janela.recarregaLista();
    GtkWidget* indicador = janela.itensCompartimento()[0].btInfoRevogarPreCompartimento;
    ASSERT_TRUE(gtk_widget_get_visible(indicador));
    for (int i = 0; i < 5; ++i) {
        GdkEvent* foco = gdk_event_new(GDK_FOCUS_CHANGE);
        foco->focus_change.in = TRUE;
        foco->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(janela.obtemJanela())));
        gboolean tratado = FALSE;
        g_signal_emit_by_name(janela.obtemJanela(), "focus-in-event", foco, &tratado);
        gdk_event_free(foco);
    }
    const int antes = pedidos("DELETE", "/kms/rest/v1/");
    std::set<GtkWidget*> confirmacoes;
    Ticker confirma([&] {
        GtkWidget* w = GtkTest::findWindow("Revogar pré-autorização de assinatura");
        if (w && confirmacoes.insert(w).second) {
            GtkTest::screenshot("confirmacao");
            GtkTest::sendKey(w, GDK_KEY_Return);
        }
    });
    gtk_button_clicked(GTK_BUTTON(indicador));
    EXPECT_EQ(1u, confirmacoes.size());
    // One revocation: its request, and the second that finds the token gone at the service.
    EXPECT_EQ(2, pedidos("DELETE", "/kms/rest/v1/") - antes);
    EXPECT_FALSE(store->conf().existeTokenAssinaturaCompartimento("c-maria"));
    EXPECT_FALSE(gtk_widget_get_visible(janela.itensCompartimento()[0].btInfoRevogarPreCompartimento));
}

// A certificate store that cannot take certificates (its folder is a file): enabling fails.
struct RepositorioQuebrado {
    std::string pasta = Platform::CertificateStore::folder("My", Platform::CertificateStore::Location::CurrentUser);
    std::string guardada = pasta + ".guardada";
    RepositorioQuebrado()
    {
        std::filesystem::rename(pasta, guardada);
        std::ofstream(pasta) << "x";
    }
    ~RepositorioQuebrado()
    {
        std::filesystem::remove(pasta);
        std::filesystem::rename(guardada, pasta);
    }
};

TEST_F(QorTascorDlgTest, SwitchesShowTheStoredStateUnderASearchAndAfterAFailure)
{
    CaixasGravadas caixas;
    QorTascorDlg janela;
    aguardaAbertura(janela);
    pesquisa(janela, "maria");
    ASSERT_EQ((std::vector<std::string>{"A", "b", ""}), linhas(janela));

    // All off under the search: only the rows shown change.
    gtk_switch_set_active(GTK_SWITCH(janela.switchTodos()), FALSE);
    GtkTest::iterateUntil([&] { return !store->conf().getChaveAtiva("k-b"); });
    EXPECT_FALSE(store->conf().getChaveAtiva("k-a"));
    EXPECT_FALSE(store->conf().getChaveAtiva("k-b"));
    EXPECT_TRUE(store->conf().getChaveAtiva("k-f"));
    const auto mostraGuardado = [&] {
        for (const auto& item : janela.itensCertificado())
            if (item.chave->getCertificado()) {
                SCOPED_TRACE(item.chave->getUuid());
                EXPECT_EQ(store->conf().getChaveAtiva(item.chave->getUuid()),
                          static_cast<bool>(gtk_switch_get_active(GTK_SWITCH(item.switchAtivo))));
                EXPECT_EQ(store->conf().getChaveAtiva(item.chave->getUuid()),
                          static_cast<bool>(gtk_switch_get_state(GTK_SWITCH(item.switchAtivo))));
            }
    };
    mostraGuardado();
    EXPECT_FALSE(gtk_switch_get_active(GTK_SWITCH(janela.switchTodos())));
    GtkTest::screenshot("desabilitados");

    {
        // Enabling fails at the first key: the progress ends, no switch claims what did not
        // happen, and the user is told which key.
        RepositorioQuebrado quebrado;
        gtk_switch_set_active(GTK_SWITCH(janela.switchTodos()), TRUE);
        EXPECT_TRUE(GtkTest::iterateUntil([&] { return !caixas.caixas().empty(); }));
        EXPECT_EQ(nullptr, GtkTest::findWindow("Processando, aguarde."));
        mostraGuardado();
        EXPECT_FALSE(store->conf().getChaveAtiva("k-a"));
        EXPECT_FALSE(gtk_switch_get_active(GTK_SWITCH(janela.switchTodos())));
        ASSERT_EQ(1u, caixas.caixas().size());
        EXPECT_NE(std::string::npos, caixas.caixas()[0].find("Não foi possível alterar o certificado A")) << caixas.caixas()[0];

        // One row: the switch goes back to what the store holds, with an alert.
        gtk_switch_set_active(GTK_SWITCH(janela.itensCertificado()[1].switchAtivo), TRUE);
        EXPECT_TRUE(GtkTest::iterateUntil([&] { return caixas.caixas().size() == 2; }));
        EXPECT_NE(std::string::npos, caixas.caixas()[1].find("Não foi possível habilitar o certificado b"));
        mostraGuardado();
    }
    gtk_switch_set_active(GTK_SWITCH(janela.switchTodos()), TRUE);
    EXPECT_TRUE(store->conf().getChaveAtiva("k-a"));
    EXPECT_TRUE(store->conf().getChaveAtiva("k-b"));
    mostraGuardado();
    EXPECT_TRUE(gtk_switch_get_active(GTK_SWITCH(janela.switchTodos())));
}

TEST_F(QorTascorDlgTest, InformationPanelOffersRevocationOnlyWithAPreAuthorisation)
{
    CaixasGravadas caixas;
    QorTascorDlg janela;
    aguardaAbertura(janela);
    const auto acao = [&](int i) {
        gtk_button_clicked(GTK_BUTTON(janela.itensCertificado()[i].btConfigura));
        GtkWidget* b = janela.itensCertificado()[i].botaoAcaoInfo;
        if (!b || !GTK_IS_BUTTON(b))
            return std::string("(sem painel)");
        const char* rotulo = gtk_button_get_label(GTK_BUTTON(b));
        return std::string(rotulo ? rotulo : "(sem rótulo)");
    };
    EXPECT_EQ("Pré-autorizar assinaturas", acao(0));
    EXPECT_EQ(0, janela.indiceSelecionado());
    GtkTest::screenshot("painel");
    // Only the compartment holds a token: the key's panel offers revocation.
    store->conf().tokenAssinatura("c-maria", KMS::API::Credenciais::TokenAssinatura("valor-c", "t-c2", ""),
                                  Platform::Clock::now() + 3600);
    EXPECT_EQ("Revogar pré-autorização", acao(1));
    EXPECT_EQ(1, janela.indiceSelecionado());
    // The same row again closes it; disabling the row of an open panel closes it too.
    gtk_button_clicked(GTK_BUTTON(janela.itensCertificado()[1].btConfigura));
    EXPECT_EQ(-1, janela.indiceSelecionado());
    acao(0);
    gtk_switch_set_active(GTK_SWITCH(janela.itensCertificado()[0].switchAtivo), FALSE);
    EXPECT_EQ(-1, janela.indiceSelecionado());
    store->conf().removeTokenAssinaturaCompartimento("c-maria");
    EXPECT_EQ(std::vector<std::string>{}, caixas.caixas());
}

// Whatever window shows the widget of that id, or null.
GtkWidget* naTela(const char* id)
{
    GtkWidget* achado = nullptr;
    GList* janelas = gtk_window_list_toplevels();
    for (GList* j = janelas; j != nullptr && achado == nullptr; j = j->next)
        if (gtk_widget_get_mapped(GTK_WIDGET(j->data)))
            achado = GtkTest::findById(GTK_WIDGET(j->data), id);
    g_list_free(janelas);
    return achado;
}

// Granting from the key's panel goes through the real PIN dialog; the panel's button then says
// what the store holds. A refused grant leaves the button as it was and tells the user.
TEST_F(QorTascorDlgTest, GrantingFromThePanelOffersRevocationOnlyOnceStored)
{
    const KMS::App::Exibidores antigos = instalaExibidoresGtk();
    std::vector<std::string> alertas;
    {
        KMS::App::Exibidores gtk = KMS::App::defineExibidores(antigos);
        gtk.alerta = [&](const std::string& m, const std::string& t, void*) { alertas.push_back(t + " | " + m); };
        KMS::App::defineExibidores(gtk);
    }
    struct Restaura {
        KMS::App::Exibidores e;
        ~Restaura() { KMS::App::defineExibidores(e); }
    } restaura{antigos};

    QorTascorDlg janela;
    aguardaAbertura(janela);
    const std::shared_ptr<KMS::API::Chave> chave = janela.itensCertificado()[0].chave;
    ASSERT_EQ("k-a", chave->getUuid());
    int pins = 0;
    Ticker responde([&] {
        // A failure ends in the progress window, which waits for its OK.
        GtkWidget* erro = nullptr;
        GList* janelas = gtk_window_list_toplevels();
        for (GList* j = janelas; j != nullptr && erro == nullptr; j = j->next)
            if (gtk_widget_get_mapped(GTK_WIDGET(j->data)) && GTK_WIDGET(j->data) != janela.obtemJanela())
                erro = GtkTest::findLabel(GTK_WIDGET(j->data), "Erro: ");
        g_list_free(janelas);
        GtkWidget* ok = erro ? GtkTest::findChild(gtk_widget_get_toplevel(erro), [](GtkWidget* b) { return GTK_IS_BUTTON(b); })
                             : nullptr;
        if (ok && gtk_widget_is_sensitive(ok) && !g_object_get_data(G_OBJECT(ok), "respondido")) {
            g_object_set_data(G_OBJECT(ok), "respondido", GINT_TO_POINTER(1));
            alertas.push_back(gtk_label_get_text(GTK_LABEL(erro)));
            GtkTest::screenshot("pre-autorizar-falha");
            gtk_button_clicked(GTK_BUTTON(ok));
            return;
        }
        GtkWidget* pin = naTela("entry_pin");
        if (!pin || !gtk_widget_is_sensitive(pin) || g_object_get_data(G_OBJECT(pin), "respondido"))
            return;
        g_object_set_data(G_OBJECT(pin), "respondido", GINT_TO_POINTER(1));
        ++pins;
        GtkTest::screenshot("pre-autorizar-pin");
        GtkTest::type(pin, "1234");
        GtkTest::sendKey(pin, GDK_KEY_Return);
    });
    const auto rotulo = [&] {
        GtkWidget* b = janela.itensCertificado()[0].botaoAcaoInfo;
        const char* r = b && GTK_IS_BUTTON(b) ? gtk_button_get_label(GTK_BUTTON(b)) : nullptr;
        return std::string(r ? r : "(sem rótulo)");
    };
    const auto concede = [&](bool abrePainel) {
        if (abrePainel)
            gtk_button_clicked(GTK_BUTTON(janela.itensCertificado()[0].botaoAcaoInfo));
        GtkWidget* validade = naTela("combo_preAutorizao_validade");
        ASSERT_NE(nullptr, validade);
        gtk_combo_box_set_active(GTK_COMBO_BOX(validade), 0);
        GtkTest::screenshot("pre-autorizar-painel");
        gtk_button_clicked(GTK_BUTTON(naTela("bt_preAutorizar")));
    };
    gtk_button_clicked(GTK_BUTTON(janela.itensCertificado()[0].btConfigura));
    ASSERT_EQ("Pré-autorizar assinaturas", rotulo());

    // Refused at the service: nothing stored, the same button, an alert.
    sim->injectFault(R"({"path":"/kms/rest/v1/*","method":"POST","action":"status","status":400,
        "body":{"codigoErro":"KMS-ERR202","descricao":"dados"},"count":5})");
    concede(true);
    sim->clearFaults();
    EXPECT_TRUE(GtkTest::iterateUntil([&] { return !alertas.empty(); })) << pins;
    EXPECT_EQ("Erro: dados", alertas.empty() ? "" : alertas[0]);
    EXPECT_FALSE(QorTascorDlg::temPreAutorizacao(chave));
    EXPECT_FALSE(store->conf().existeTokenAssinaturaCompartimento("c-maria"));
    EXPECT_EQ("Pré-autorizar assinaturas", rotulo());

    // Granted: the token is stored and the button offers revocation.
    const std::size_t alertasAntes = alertas.size();
    // The panel stays for another try.
    ASSERT_NE(nullptr, naTela("bt_preAutorizar"));
    concede(false);
    EXPECT_GE(pins, 1);
    EXPECT_TRUE(QorTascorDlg::temPreAutorizacao(chave));
    EXPECT_NE(0, store->conf().validadeToken("k-a", ""));
    EXPECT_EQ("Revogar pré-autorização", rotulo());
    EXPECT_EQ(alertasAntes, alertas.size()) << ::testing::PrintToString(alertas);
    GtkTest::screenshot("pre-autorizado");
}

// The manager's own dialogs for the scope (its boxes and PIN windows), the stand-in's after it.
struct ComExibidoresGtk {
    const KMS::App::Exibidores antigos = instalaExibidoresGtk();
    ~ComExibidoresGtk() { KMS::App::defineExibidores(antigos); }
};

// The first key's panel, then its pre-authorisation on the first period, "Pré-autorizar" pressed;
// returns once the operation ended.
void preAutorizaPrimeiraChave(QorTascorDlg& janela)
{
    gtk_button_clicked(GTK_BUTTON(janela.itensCertificado()[0].btConfigura));
    gtk_button_clicked(GTK_BUTTON(janela.itensCertificado()[0].botaoAcaoInfo));
    GtkWidget* validade = naTela("combo_preAutorizao_validade");
    ASSERT_NE(nullptr, validade);
    gtk_combo_box_set_active(GTK_COMBO_BOX(validade), 0);
    gtk_button_clicked(GTK_BUTTON(naTela("bt_preAutorizar")));
}

// "Revogar e pré-autorizar" on the too-many choice while the login service renews the login
// slower than the revocation waits: the revocation waits on its task under its progress, the
// window keeps answering (a screen reader's query, from a process of its own, is answered while
// the portal still holds the renewal), and the user reads once that the login service is slow.
// No progress box tells a failure of its own: neither the too-many answer, which the choice
// tells, nor the slow service.
TEST_F(QorTascorDlgTest, ASlowRevocationFromTheTooManyChoiceKeepsTheWindowAnsweringAndTellsItOnce)
{
    const ComExibidoresGtk exibidores;
    std::optional<RenovacaoLenta> lenta;
    sim->settings(R"({"maxPreAuthorizations": 0})");
    gui_.answer("escolha", GuiStandIn::Answer::code(KMS::Plugin::OPCAO_2));

    QorTascorDlg janela;
    aguardaAbertura(janela);
    const std::string principal = gtk_window_get_title(GTK_WINDOW(janela.obtemJanela()));
    bool lento = false;                 // the portal holds the renewal
    std::vector<std::string> caixas;    // message boxes and failed progress boxes, as read
    std::vector<std::string> progressos; // titles of the progress windows shown while slow
    std::future<int> leitura;           // the screen reader's query
    std::atomic<bool> lida{false};
    std::atomic<bool> avisou{false}; // a message box told the revocation's end
    bool lidaAntesDoAviso = false;
    int pins = 0;
    Ticker responde([&] {
        GList* janelas = gtk_window_list_toplevels();
        for (GList* j = janelas; j != nullptr; j = j->next) {
            GtkWidget* w = GTK_WIDGET(j->data);
            if (!gtk_widget_get_mapped(w) || w == janela.obtemJanela() || g_object_get_data(G_OBJECT(w), "lida"))
                continue;
            const char* t = gtk_window_get_title(GTK_WINDOW(w));
            const std::string titulo = t ? t : "";
            if (GTK_IS_MESSAGE_DIALOG(w)) {
                g_object_set_data(G_OBJECT(w), "lida", GINT_TO_POINTER(1));
                caixas.push_back(titulo + " | " + GtkTest::messageText(w));
                lidaAntesDoAviso = lida;
                avisou = true;
                gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
                continue;
            }
            if (GtkWidget* erro = GtkTest::findLabel(w, "Erro: ")) {
                GtkWidget* ok = GtkTest::findById(w, "bt_ok");
                if (ok && gtk_widget_is_sensitive(ok)) {
                    g_object_set_data(G_OBJECT(w), "lida", GINT_TO_POINTER(1));
                    caixas.push_back(titulo + " | " + gtk_label_get_text(GTK_LABEL(erro)));
                    gtk_button_clicked(GTK_BUTTON(ok));
                }
                continue;
            }
            if (lento && GtkTest::findById(w, "bt_ok") && progressos.empty())
                progressos.push_back(titulo);
        }
        g_list_free(janelas);
        if (lento && !leitura.valid() && !progressos.empty()) {
            // Asked from a process of its own, as a screen reader asks: only the window's loop
            // answers it. A read that met the window as the progress box mapped over it (not
            // showing for that moment) asks again, while the revocation lasts.
            leitura = std::async(std::launch::async, [&lida, &avisou, principal] {
                int codigo = 1;
                while (codigo == 1 && !avisou)
                    codigo = Poco::Process::launch(LEITOR_ATSPI, {"acha", std::to_string(Poco::Process::id()), principal}).wait();
                lida = true;
                return codigo;
            });
        }
        GtkWidget* pin = naTela("entry_pin");
        if (!pin || !gtk_widget_is_sensitive(pin) || g_object_get_data(G_OBJECT(pin), "respondido"))
            return;
        g_object_set_data(G_OBJECT(pin), "respondido", GINT_TO_POINTER(1));
        ++pins;
        const char* t = gtk_window_get_title(GTK_WINDOW(gtk_widget_get_toplevel(pin)));
        if (std::string(t ? t : "") == "Revogar pré-autorizações") {
            // The access token ends as the user confirms, and the portal takes 20 s to renew it
            // where the revocation waits 10 s.
            lenta.emplace(*sim, std::chrono::seconds(10), 20000);
            sim->expireAccessTokens("tascor");
            lento = true;
        }
        GtkTest::type(pin, "1234");
        GtkTest::sendKey(pin, GDK_KEY_Return);
    });
    ASSERT_NO_FATAL_FAILURE(preAutorizaPrimeiraChave(janela));

    // The pre-authorisation's PIN, then the revocation's.
    EXPECT_EQ(2, pins);
    const auto escolhas = gui_.requests();
    ASSERT_EQ(1u, escolhas.size());
    EXPECT_EQ("escolha", escolhas[0].word);
    EXPECT_EQ(std::vector<std::string>{"Revogando autorizações."}, progressos);
    ASSERT_TRUE(leitura.valid()) << "no progress showed while the portal held the renewal";
    EXPECT_EQ(0, leitura.get()) << "the main window was not found by a screen reader";
    EXPECT_TRUE(lidaAntesDoAviso) << "the screen reader was answered only once the revocation had ended";
    EXPECT_EQ(std::vector<std::string>{std::string("Atenção! | ") + Portal::ExcecaoPortalDemorado().what()}, caixas);
    EXPECT_FALSE(QorTascorDlg::temPreAutorizacao(janela.itensCertificado()[0].chave));
}

// "Revogar e pré-autorizar" on the too-many choice, then Escape on the revocation's PIN box: the
// user gave the whole action up. No other PIN box opens, nothing is revoked or granted, and the
// panel stays as it was.
TEST_F(QorTascorDlgTest, EscapeOnTheRevocationsPinBoxGivesUpTheWholePreAuthorisation)
{
    const ComExibidoresGtk exibidores;
    sim->settings(R"({"maxPreAuthorizations": 0})");
    gui_.answer("escolha", GuiStandIn::Answer::code(KMS::Plugin::OPCAO_2));

    QorTascorDlg janela;
    aguardaAbertura(janela);
    std::vector<std::string> pins; // the PIN boxes' titles, in order
    Ticker responde([&] {
        GtkWidget* pin = naTela("entry_pin");
        if (!pin || !gtk_widget_is_sensitive(pin) || g_object_get_data(G_OBJECT(pin), "respondido"))
            return;
        g_object_set_data(G_OBJECT(pin), "respondido", GINT_TO_POINTER(1));
        const char* t = gtk_window_get_title(GTK_WINDOW(gtk_widget_get_toplevel(pin)));
        pins.emplace_back(t ? t : "");
        // The pre-authorisation's PIN is typed; every later box is given up.
        if (pins.size() == 1) {
            GtkTest::type(pin, "1234");
            GtkTest::sendKey(pin, GDK_KEY_Return);
        } else {
            GtkTest::sendKey(pin, GDK_KEY_Escape);
        }
    });
    const std::size_t revogacoes = pedidosNoLog(*sim, "DELETE /kms/rest/v1/compartimentos/c-maria/autorizacoes");
    ASSERT_NO_FATAL_FAILURE(preAutorizaPrimeiraChave(janela));

    ASSERT_EQ(2u, pins.size()) << ::testing::PrintToString(pins);
    EXPECT_EQ("Revogar pré-autorizações", pins[1]);
    EXPECT_EQ(1u, gui_.requests().size());
    EXPECT_EQ(revogacoes, pedidosNoLog(*sim, "DELETE /kms/rest/v1/compartimentos/c-maria/autorizacoes"));
    EXPECT_FALSE(QorTascorDlg::temPreAutorizacao(janela.itensCertificado()[0].chave));
    // The panel stays for another try.
    EXPECT_NE(nullptr, naTela("bt_preAutorizar"));
}

// Every label text under the widget, in tree order.
void textos(GtkWidget* w, std::vector<std::string>& saida)
{
    if (GTK_IS_LABEL(w))
        saida.push_back(gtk_label_get_text(GTK_LABEL(w)));
    if (GTK_IS_CONTAINER(w)) {
        GList* filhos = gtk_container_get_children(GTK_CONTAINER(w));
        for (GList* f = filhos; f; f = f->next)
            textos(GTK_WIDGET(f->data), saida);
        g_list_free(filhos);
    }
}

// The refresh button runs the refresh under its progress window; the user closes it once the
// run ended, as it ended.
TEST_F(QorTascorDlgTest, RefreshButtonEndsItsProgressWithTheOutcome)
{
    QorTascorDlg janela;
    aguardaAbertura(janela);
    for (const bool falha : {false, true}) {
        SCOPED_TRACE(falha ? "com falha" : "sem falha");
        if (falha)
            sim->injectFault(R"({"path":"/kms/rest/v1/compartimentos/c-maria/chaves","action":"status","status":400,
                "body":{"codigoErro":"KMS-ERR202","descricao":"dados"},"count":5})");
        std::vector<std::string> vistos;
        Ticker fecha([&] {
            GtkWidget* w = GtkTest::findWindow("Atualizando certificados");
            if (!w)
                return;
            if (vistos.empty()) {
                std::vector<std::string> t;
                textos(w, t);
                for (const std::string& linha : t)
                    if (linha.rfind("Obtido ", 0) == 0 || linha.rfind("Erro: ", 0) == 0)
                        vistos = t;
                if (!vistos.empty())
                    GtkTest::screenshot(falha ? "atualizacao-falha" : "atualizacao");
            }
            // The last step's text may show before the run concludes and the dialog may close:
            // Return is pressed again until it does.
            if (!vistos.empty())
                GtkTest::sendKey(w, GDK_KEY_Return);
        });
        gtk_button_clicked(GTK_BUTTON(janela.botaoAtualiza()));
        ASSERT_FALSE(vistos.empty());
        bool achou = false;
        for (const std::string& linha : vistos)
            achou = achou || linha.rfind(falha ? "Erro: " : "Obtido 4 chaves.", 0) == 0;
        EXPECT_TRUE(achou) << ::testing::PrintToString(vistos);
        EXPECT_TRUE(GtkTest::iterateUntil([&] { return gtk_widget_get_sensitive(janela.botaoAtualiza()); }));
        sim->clearFaults();
    }
    EXPECT_EQ((std::vector<std::string>{"A", "b", "", "Fulano ABC"}), linhas(janela));
}

// The widget of that id under the window, its popovers included.
GtkWidget* comPopovers(GtkWidget* raiz, const char* id)
{
    if (GTK_IS_BUILDABLE(raiz) && gtk_buildable_get_name(GTK_BUILDABLE(raiz))
        && std::string(id) == gtk_buildable_get_name(GTK_BUILDABLE(raiz)))
        return raiz;
    if (!GTK_IS_CONTAINER(raiz))
        return nullptr;
    struct Busca {
        const char* id;
        GtkWidget* achado;
    } busca{id, nullptr};
    gtk_container_forall(GTK_CONTAINER(raiz), [](GtkWidget* w, gpointer d) {
        auto* b = static_cast<Busca*>(d);
        if (!b->achado)
            b->achado = comPopovers(w, b->id);
    }, &busca);
    return busca.achado;
}

TEST_F(QorTascorDlgTest, AboutBoxShowsItsTextsOpensItsLinkAndCloses)
{
    ComUrlsAbertas urls;
    QorTascorDlg janela;
    aguardaAbertura(janela);
    const std::string titulo = KMS::Internacionalizacao::i18n("!{DLG_SOBRE_TITULO}");
    gtk_button_clicked(GTK_BUTTON(comPopovers(janela.obtemJanela(), "bt_sobre")));
    GtkWidget* sobre = nullptr;
    ASSERT_TRUE(GtkTest::iterateUntil([&] { return (sobre = GtkTest::findWindow(titulo)) != nullptr; }));
    ASSERT_TRUE(GtkTest::waitMapped(sobre));
    GtkTest::waitDrawn(sobre);
    GtkTest::screenshot("sobre");
    GtkAboutDialog* d = GTK_ABOUT_DIALOG(sobre);
    EXPECT_STREQ(KMS::Internacionalizacao::i18n("!{APP_NAME}"), gtk_about_dialog_get_program_name(d));
    EXPECT_STREQ(KMS::Internacionalizacao::i18n("!{QOR_GERENCIADOR_KMS_VERSAO}"), gtk_about_dialog_get_version(d));
    EXPECT_STREQ(KMS::Internacionalizacao::i18n("!{DLG_SOBRE_COMMENTS}"), gtk_about_dialog_get_comments(d));
    EXPECT_EQ(0u, std::string(gtk_about_dialog_get_copyright(d)).rfind("© ", 0));
    EXPECT_EQ(GTK_WINDOW(janela.obtemJanela()), gtk_window_get_transient_for(GTK_WINDOW(sobre)));
    EXPECT_EQ(titulo, nomeAcessivel(sobre));
    // Its link goes through the installation's opener, to the installation's page.
    gboolean tratado = FALSE;
    g_signal_emit_by_name(sobre, "activate-link", gtk_about_dialog_get_website(d), &tratado);
    EXPECT_TRUE(tratado);
    EXPECT_EQ(std::vector<std::string>{KMS::Internacionalizacao::i18n("!{LINK_SOBRE}")}, urls.urls->urls());
    gtk_dialog_response(GTK_DIALOG(sobre), GTK_RESPONSE_DELETE_EVENT);
    EXPECT_TRUE(GtkTest::iterateUntil([&] { return GtkTest::findWindow(titulo) == nullptr; }));
    EXPECT_TRUE(gtk_widget_get_visible(janela.obtemJanela()));
}

// By keyboard alone: the box starts on a control; Tab goes round its controls and then its
// texts (version, comments, link, copyright) and back; Return on the link opens it.
TEST_F(QorTascorDlgTest, AboutBoxTextsAndLinkAreReachedByTabAndTheLinkOpensWithReturn)
{
    ComUrlsAbertas urls;
    QorTascorDlg janela;
    aguardaAbertura(janela);
    const std::string titulo = KMS::Internacionalizacao::i18n("!{DLG_SOBRE_TITULO}");
    gtk_button_clicked(GTK_BUTTON(comPopovers(janela.obtemJanela(), "bt_sobre")));
    GtkWidget* sobre = nullptr;
    ASSERT_TRUE(GtkTest::iterateUntil([&] { return (sobre = GtkTest::findWindow(titulo)) != nullptr; }));
    ASSERT_TRUE(GtkTest::waitMapped(sobre));
    // Keys move the focus of the active window only.
    gtk_window_present(GTK_WINDOW(sobre));
    ASSERT_TRUE(GtkTest::iterateUntil([&] { return gtk_window_is_active(GTK_WINDOW(sobre)); }));
    const auto foco = [&] { return gtk_window_get_focus(GTK_WINDOW(sobre)); };
    const auto texto = [](GtkWidget* w) { return GTK_IS_LABEL(w) ? std::string(gtk_label_get_text(GTK_LABEL(w))) : ""; };
    GtkWidget* inicio = foco();
    ASSERT_NE(nullptr, inicio);
    EXPECT_FALSE(GTK_IS_LABEL(inicio)) << texto(inicio);
    GtkAboutDialog* d = GTK_ABOUT_DIALOG(sobre);
    const std::string site = gtk_about_dialog_get_website_label(d);
    std::vector<std::string> textos;
    GtkWidget* link = nullptr;
    for (int i = 0; i < 30 && (i == 0 || foco() != inicio); ++i) {
        GtkTest::sendKey(sobre, GDK_KEY_Tab);
        ASSERT_NE(nullptr, foco()) << "Tab " << i + 1 << " levou a nada";
        if (GTK_IS_LABEL(foco())) {
            textos.push_back(texto(foco()));
            if (std::string(gtk_label_get_label(GTK_LABEL(foco()))).find("href") != std::string::npos)
                link = foco();
        }
    }
    EXPECT_EQ(inicio, foco());
    for (const std::string& visto : {std::string(gtk_about_dialog_get_version(d)), site,
                                     std::string(gtk_about_dialog_get_copyright(d))})
        EXPECT_NE(textos.end(), std::find(textos.begin(), textos.end(), visto)) << visto << " fora do caminho";
    // Shift+Tab from the start comes back on the last text.
    GtkTest::sendKey(sobre, GDK_KEY_Tab, GDK_SHIFT_MASK);
    ASSERT_TRUE(foco() && GTK_IS_LABEL(foco()) && !textos.empty());
    EXPECT_EQ(textos.back(), texto(foco()));
    ASSERT_NE(nullptr, link);
    while (foco() != link && GTK_IS_LABEL(foco()))
        GtkTest::sendKey(sobre, GDK_KEY_Tab, GDK_SHIFT_MASK);
    ASSERT_EQ(link, foco());
    EXPECT_TRUE(gtk_widget_get_can_focus(link));
    GtkTest::sendKey(sobre, GDK_KEY_Return);
    EXPECT_EQ(std::vector<std::string>{KMS::Internacionalizacao::i18n("!{LINK_SOBRE}")}, urls.urls->urls());
    gtk_dialog_response(GTK_DIALOG(sobre), GTK_RESPONSE_DELETE_EVENT);
    EXPECT_TRUE(GtkTest::iterateUntil([&] { return GtkTest::findWindow(titulo) == nullptr; }));
}

// The installation's properties are read once per process: the window runs in a child.
TEST_F(QorTascorDlgTest, AHelpLinkWithoutAPathOpensTheSiteRoot)
{
    if (isTestChild())
        GTEST_SKIP();
    TestStore::setProperty("LINK_AJUDA_FAQ", "https://ajuda.keyhub.example");
    EXPECT_EQ(runTestInChild("QorTascorDlgTest.HelpLinkChild"), 0);
    TestStore::setProperty("LINK_AJUDA_FAQ", "https://keyhub.example/ajuda");
}

TEST_F(QorTascorDlgTest, HelpLinkChild)
{
    if (!isTestChild())
        GTEST_SKIP();
    ComUrlsAbertas urls;
    QorTascorDlg janela;
    aguardaAbertura(janela);
    gtk_button_clicked(GTK_BUTTON(comPopovers(janela.obtemJanela(), "bt_faq")));
    EXPECT_EQ(std::vector<std::string>{VudIvaConf::getInstance(false).getUrlPortal() + "/"}, urls.urls->urls());
}

// A long list: every key has its row from the start, in its place, but only the rows near the
// view have their widgets; the others get them, showing the stored state and pre-authorisation,
// as they come into view, and at the height they were given.
TEST_F(QorTascorDlgTest, RowsOfALongListGetTheirWidgetsAsTheyComeIntoView)
{
    // No service: the opening refresh ends at once and the stored keys stay as they are.
    VudIvaConf& conf = VudIvaConf::getInstance(false);
    conf.setUrlWs("https://127.0.0.1:9");
    storeManyKeys(300, 100, 7);
    for (int k = 0; k < 300; k += 5)
        conf.setChaveAtiva("k" + std::to_string(k), false);
    QorTascorDlg janela;
    aguardaAbertura(janela);
    ASSERT_TRUE(GtkTest::waitDrawn(janela.obtemJanela()));
    GtkTest::drain();

    const auto& itens = janela.itensCertificado();
    ASSERT_EQ(300u, itens.size());
    const auto comWidgets = [&] {
        return std::count_if(itens.begin(), itens.end(), [](const ItemCertificado& i) { return i.materializado(); });
    };
    EXPECT_TRUE(itens.front().materializado());
    EXPECT_GT(comWidgets(), 5);
    EXPECT_LT(comWidgets(), 100);
    std::size_t naLista = 0;
    for (const auto& ic : janela.itensCompartimento()) {
        GList* filhos = gtk_container_get_children(GTK_CONTAINER(ic.listBoxCertificados));
        naLista += g_list_length(filhos);
        g_list_free(filhos);
    }
    EXPECT_EQ(300u, naLista);
    const int alturaSemWidgets = gtk_widget_get_allocated_height(itens.back().linha);
    EXPECT_GT(alturaSemWidgets, 1);

    GtkAdjustment* rolagem = gtk_scrollable_get_vadjustment(
        GTK_SCROLLABLE(gtk_widget_get_parent(gtk_widget_get_parent(janela.itensCompartimento()[0].linha))));
    gtk_adjustment_set_value(rolagem, gtk_adjustment_get_upper(rolagem) - gtk_adjustment_get_page_size(rolagem));
    ASSERT_TRUE(GtkTest::iterateUntil([&] { return itens.back().materializado(); }));
    ASSERT_TRUE(GtkTest::waitDrawn(janela.obtemJanela()));
    GtkTest::screenshot("lista-longa-fim");
    EXPECT_EQ(alturaSemWidgets, gtk_widget_get_allocated_height(itens.back().linha));
    EXPECT_FALSE(itens[150].materializado());
    int vistas = 0;
    for (const ItemCertificado& item : itens) {
        if (!item.materializado() || item.indice < 200)
            continue;
        ++vistas;
        SCOPED_TRACE(item.chave->getIdentificador());
        EXPECT_EQ(conf.getChaveAtiva(item.chave->getUuid()), static_cast<bool>(gtk_switch_get_active(GTK_SWITCH(item.switchAtivo))));
        EXPECT_EQ(QorTascorDlg::temPreAutorizacao(item.chave), static_cast<bool>(gtk_widget_get_visible(item.btRevogaPreAutorizacao)));
    }
    EXPECT_GT(vistas, 5);

    // A row not seen yet reads as its key.
    ASSERT_FALSE(itens[150].materializado());
    const char* nomeLido = atk_object_get_name(gtk_widget_get_accessible(itens[150].linha));
    EXPECT_EQ(KMS::Plugin::ModeloListaChaves::nomeDaChave(*itens[150].chave), nomeLido ? nomeLido : "");
    // A handler on a row not seen yet makes its widgets first.
    janela.callback_bt_configura(150);
    EXPECT_TRUE(itens[150].materializado());
    EXPECT_EQ(150, janela.indiceSelecionado());
    janela.callback_bt_configura(150);
    EXPECT_EQ(-1, janela.indiceSelecionado());
}

TEST_F(QorTascorDlgTest, HolderText)
{
    KMS::API::Compartimento c("u", "id", "hsm", "Ana", "123.456.789-01", "", "", KMS::API::Compartimento::Tipo::PIN, {});
    EXPECT_EQ("Titular: Ana\nCPF: 123.456.789-01\nTipo: " + KMS::API::Credenciais::Credencial::tipoToString(c.getTipo()),
              QorTascorDlg::textoTitular(c));
    KMS::API::Compartimento e("u", "id", "hsm", "Ana", "11.222.333/0001-44", "Firma", "1", KMS::API::Compartimento::Tipo::PIN, {});
    EXPECT_EQ(0u, QorTascorDlg::textoTitular(e).find("Titular: Ana\nCPNJ: 11.222.333/0001-44\nVinculo: Firma - \nCNPJ: 1\n"));
    // What the service did not give is left out.
    const std::string tipo = "Tipo: " + KMS::API::Credenciais::Credencial::tipoToString(c.getTipo());
    KMS::API::Compartimento soNome("u", "id", "hsm", "Ana", "", "", "", KMS::API::Compartimento::Tipo::PIN, {});
    EXPECT_EQ("Titular: Ana\n" + tipo, QorTascorDlg::textoTitular(soNome));
    KMS::API::Compartimento semTitular("u", "id", "hsm", "", "", "", "", KMS::API::Compartimento::Tipo::PIN, {});
    EXPECT_EQ(tipo, QorTascorDlg::textoTitular(semTitular));
}

} // namespace
} // namespace Qor::Test
