#include "AtspiReader.h"
#include "DialogoFixture.h"
#include "JanelaX.h"
#include "KmsSim.h"
#include "KmsSimStore.h"
#include "LeituraAtspi.h"
#include "OuvinteDoFoco.h"
#include "Poll.h"
#include "ProgramaLido.h"
#include "TestEnvironment.h"

#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Internacionalizacao.h>
#include <Qor/KMS/OperacoesWebService.h>
#include <Qor/KMS/Plugin/QorTascorDlg.h>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>

#include <atspi/atspi.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

using namespace Qor::KMS::Plugin;

namespace Qor::Test {
namespace {

// One account with a certified key, for the main window's rows and side panel.
std::string semente()
{
    return R"({"accounts": [
      {"username": "leitor", "accessToken": "tok-leitor", "refreshToken": "refresh-leitor", "compartments": [
        {"uuid": "c-ana", "identificador": "ana", "tipo": "PIN", "pin": "1234",
         "titular": {"nome": "Ana", "cpfCnpj": "123.456.789-01"},
         "keys": [{"uuid": "k-ana", "identificador": "ka", "subject": {"CN": "Ana Certificada"}},
                  {"uuid": "k-pend", "identificador": "pendente", "certificado": false}]}]}]})";
}

std::string descreve(const AtspiNode& n)
{
    return n.role + " '" + n.name + "' (texto '" + n.text + "', dica '" + n.description + "', rótulo '" + n.labelledBy
           + "')";
}

// What a screen reader finds wrong in a window: a focusable widget without a name, a field
// named otherwise than its label or read before it, an icon named otherwise than its tooltip,
// a name that is a file or icon name.
std::vector<std::string> falhas(const std::vector<AtspiNode>& nos)
{
    std::vector<std::string> r;
    for (std::size_t i = 0; i < nos.size(); ++i) {
        const AtspiNode& n = nos[i];
        if (!n.showing)
            continue;
        if (n.focusable && n.name.empty())
            r.push_back("sem nome: " + descreve(n));
        if (!n.labelledBy.empty()) {
            if (n.name != n.labelledBy)
                r.push_back("nome difere do rótulo: " + descreve(n));
            const auto rotulo = std::find_if(nos.begin(), nos.end(), [&](const AtspiNode& l) {
                return l.role == "label" && (l.text == n.labelledBy || l.name == n.labelledBy);
            });
            if (rotulo == nos.end() || static_cast<std::size_t>(rotulo - nos.begin()) > i)
                r.push_back("lido antes do rótulo: " + descreve(n));
        }
        if ((n.role == "icon" || n.role == "image") && !n.description.empty() && n.name != n.description)
            r.push_back("ícone com nome que não é a dica: " + descreve(n));
        if (n.name.find("-symbolic") != std::string::npos || n.name.find(".png") != std::string::npos)
            r.push_back("nome de arquivo: " + descreve(n));
    }
    return r;
}

struct Visto {
    std::string papel, nome, descricao{};
};

class AcessibilidadeTest : public DialogoTest {
protected:
    void SetUp() override
    {
        DialogoTest::SetUp();
        KMS::Conf::VudIvaConf::getInstance(false).removeTodosUsuarios();
        KMS::OperacoesWebService::invalidarTokenCache("leitor");
        sim_ = std::make_unique<KmsSim>(semente());
        store_ = std::make_unique<KmsSimStore>(*sim_, "leitor", "refresh-leitor", std::vector<KmsSimStore::Compartimento>{});
        QorTascorDlg::atualizaCacheChaves(nullptr, nullptr, 1, {});
    }
    // The next tests of the program find the store without this account.
    void TearDown() override { KMS::Conf::VudIvaConf::getInstance(false).removeTodosUsuarios(); }

    std::unique_ptr<KmsSim> sim_;
    std::unique_ptr<KmsSimStore> store_;
};

// A widget, by role and name, that shows and takes input in the window of that title.
struct Estado {
    std::string titulo, papel, nome;
};

// Every window of the manager and of "/gui", as the child program shows it.
struct Janela {
    std::vector<std::string> argumentos;
    std::string titulo; // empty: the process's newest window
    // Widgets a user sees, by role and name: the name is the text on screen, or the tooltip of
    // an icon; a description, when given, is read as well.
    std::vector<Visto> vistos;
    // What says the window has filled in, before anything in it is read or walked: the main
    // window's opening refresh, which asks the service, has ended once its "Atualizar" takes
    // input again. None (no role): the window is whole once its first widget named shows.
    Estado cheia{};
};

std::vector<Janela> janelas()
{
    const auto i18n = [](const char* t) { return std::string(KMS::Internacionalizacao::i18n(t)); };
    const std::string principal = i18n("!{APP_NAME}");
    const std::string pendente = i18n("Emissão de certificado pendente.\nRealize a validação presencial, caso já tenha "
                                      "realizado, tente novamente mais tarde ou entre em contato com a Autoridade "
                                      "Certificadora.");
    const Estado atualizada{principal, "push button", "Atualizar"};
    return {
        {{"janela", "principal"},
         principal,
         {{"push button", "Adicionar usuário"}, {"push button", "Opções do certificado"},
          {"list item", "Ana Certificada"}, {"list item", "Ana : 123.456.789-01"},
          {"push button", "Certificados do compartimento", "Certificados do compartimento"},
          {"push button", "Emissão pendente", pendente}},
         atualizada},
        {{"janela", "painel"},
         principal,
         {{"push button", "Fechar"}, {"push button", "Pré-autorizar assinaturas"}},
         atualizada},
        // The box over the main window, which goes on refreshing beneath it.
        {{"janela", "sobre"}, i18n("!{DLG_SOBRE_TITULO}"), {{"icon", principal}}, atualizada},
        {{"janela", "login"}, "", {{"push button", "Continuar"}}},
        {{"janela", "conexao"}, "", {{"push button", "OK"}}},
        {{"janela", "privacidade"},
         "",
         {{"check box", "Preencher a descrição automaticamente."}, {"check box", "Enviar logs gerados pelo KeyHub."}}},
        {{"janela", "compartimento"}, "", {{"push button", "Fechar"}}},
        {{"janela", "remover"}, "", {{"push button", "Remover acesso"}}},
        {{"janela", "relatorio"}, "", {{"push button", "Salvar relatório"}, {"link", i18n("!{E_MAIL_SUPORTE}")}}},
        {{"janela", "seleciona"}, "", {{"push button", "Continuar"}}},
        {{"janela", "informacao"}, "", {{"push button", "Continuar"}}},
        {{"janela", "pin"}, "", {{"push button", "Assinar"}}},
        {{"janela", "pin-pre"}, "", {{"push button", "Pré-autorizar"}}},
        {{"janela", "qrcode"}, "", {{"push button", "Assinar"}}},
        {{"janela", "celular"}, "", {{"push button", "Aprovar sem notificação (QR code)"}}},
        {{"janela", "celular-assinatura"},
         "",
         {{"push button", "Aprovar sem notificação (QR code)", ""}, {"combo box", "Pré-autorizar:", ""}}},
        {{"credencial", "10", "Credencial PSC", "Informe o PIN e o OTP."}, "Credencial PSC", {{"password text", "PIN"}}},
        {{"confirma", "Revogar", "Deseja revogar?", "Revogar"}, "Revogar", {{"push button", "Revogar"}}},
        {{"redireciona", "Comprar", "Acesse", "Texto", "Ir para o portal", "https://x"}, "Comprar",
         {{"push button", "Ir para o portal"}}},
        {{"escolha", "Qual?", "Um", "Dois", "", "Escolha"}, "Escolha", {{"push button", "Um"}}},
        {{"alerta", "Atenção!", "Erro de conexão!"}, "Atenção!", {{"push button", "OK"}}},
        // The login's progress box, once its task failed.
        {{"status", "Configurando certificados", "Obter compartimentos do usuário.", "Obter certificados do usuário."},
         "Configurando certificados",
         {{"push button", "OK"}}},
    };
}

// The window's case as the child program is told it, for a failure's trace.
std::string caso(const Janela& j)
{
    std::ostringstream texto;
    for (const auto& a : j.argumentos)
        texto << a << " ";
    return texto.str();
}

// The child program showing the window, ended with the scope; a wait on its window ends with it.
struct Filho : ProgramaLido {
    explicit Filho(const std::vector<std::string>& argumentos) : ProgramaLido(DIALOGO_FILHO, argumentos) {}
};

// Whether the window has filled in: the state its row names, and its first widget named
// showing. Its tree in `nos`.
bool cheia(int pid, const Janela& j, std::vector<AtspiNode>& nos)
{
    if (!j.cheia.papel.empty()
        && !AtspiReader::findActive(AtspiReader::readWindow(pid, j.cheia.titulo), j.cheia.papel, j.cheia.nome))
        return false;
    nos = AtspiReader::readWindow(pid, j.titulo);
    const AtspiNode* visto = AtspiReader::find(nos, j.vistos.front().papel, j.vistos.front().nome);
    return visto && visto->showing;
}

// Waits until the main window of the process has ended its opening refresh ("Atualizar" takes
// input again) and holds the X focus.
void esperaPrincipalCheia(int pid)
{
    const std::string principal = KMS::Internacionalizacao::i18n("!{APP_NAME}");
    ASSERT_TRUE(pollUntil(
        [&] { return AtspiReader::findActive(AtspiReader::readWindow(pid, principal), "push button", "Atualizar"); }));
    ASSERT_FALSE(esperaJanela(principal, pid).id.empty());
}

// The service slow to answer the first request of a window that fills from it, as a loaded one
// is at the window's start: such a window shows long before it has filled, and a test must
// wait for the state that says it has.
void lentaNaAbertura(const KmsSim& sim, const Janela& j)
{
    if (!j.cheia.papel.empty())
        sim.injectFault(R"({"path": "/kms/*", "action": "delay", "delayMs": 3000, "count": 1})");
}

TEST_F(AcessibilidadeTest, EveryWindowNamesWhatItShowsInTheOrderItShowsIt)
{
    for (const auto& j : janelas()) {
        SCOPED_TRACE(caso(j));
        Filho filho(j.argumentos);
        // Read again until the window has filled in and every widget the table names is there (a
        // panel or a box that opens after the window).
        std::vector<AtspiNode> nos;
        const auto visto = [&](const Visto& v) {
            const AtspiNode* n = AtspiReader::find(nos, v.papel, v.nome);
            return n && (v.descricao.empty() || n->description == v.descricao);
        };
        const bool completo = pollUntil(
            [&] { return cheia(filho.id(), j, nos) && std::all_of(j.vistos.begin(), j.vistos.end(), visto); });
        std::ostringstream arvore;
        for (const auto& n : nos)
            if (n.showing)
                arvore << "  " << descreve(n) << (n.focusable ? " [foco]" : "") << "\n";
        EXPECT_TRUE(completo) << arvore.str();
        const auto achadas = falhas(nos);
        EXPECT_TRUE(achadas.empty()) << achadas.front() << "\n" << arvore.str();
    }
}


// The node with the window's focus once the window has handled a key. The toolkit tells the
// accessibility tree of a move only when it is next idle: until then no node reads focused, so
// the read is made again until one does (a combo box reads focused while its inner button holds
// the focus).
AtspiNode focoLido(int pid, const std::string& titulo)
{
    AtspiNode n;
    pollUntil([&] { return !(n = AtspiReader::focused(pid, titulo)).role.empty(); });
    return n;
}

// Where each key press leads from the window's first focus, until the focus comes back round
// (or a bound of presses): the focused nodes in order, one with an empty role where the focus
// was lost.
std::vector<AtspiNode> voltaComATecla(int pid, const std::string& titulo, const AtspiNode& inicio,
                                      const std::string& tecla, int limite)
{
    std::vector<AtspiNode> passos;
    AtspiNode atual = inicio;
    for (int i = 0; i < limite; ++i) {
        // Read once the window has handled the key (a window with one control keeps it).
        teclas(tecla);
        atual = focoLido(pid, titulo);
        passos.push_back(atual);
        if (atual.role.empty() || atual.path == inicio.path)
            break;
    }
    return passos;
}

// Presses the key until the focus in the process's window reaches the widget sought (each
// press read once the window handled it); false when it did not within a bound.
bool teclaAteNo(int pid, const std::string& titulo, const std::string& tecla,
                const std::function<bool(const AtspiNode&)>& procurado)
{
    AtspiNode atual = AtspiReader::focused(pid, titulo);
    for (int i = 0; i < 60; ++i) {
        if (procurado(atual))
            return true;
        teclas(tecla);
        atual = focoLido(pid, titulo);
    }
    return procurado(atual);
}

// Waits until the widget sought shows in the process's window and takes input, then clicks its
// middle with the pointer; false when it did not show.
bool clicaNo(int pid, const std::string& titulo, const std::function<bool(const AtspiNode&)>& procurado)
{
    AtspiNode alvo;
    const bool achou = pollUntil([&] {
        for (const AtspiNode& n : AtspiReader::readWindow(pid, titulo))
            if (procurado(n) && n.showing && n.sensitive && n.width > 0 && n.height > 0) {
                alvo = n;
                return true;
            }
        return false;
    });
    if (achou)
        clica(alvo.x + alvo.width / 2, alvo.y + alvo.height / 2);
    return achou;
}

std::string caminho(const std::vector<AtspiNode>& passos)
{
    std::string r;
    for (const AtspiNode& n : passos)
        r += "\n  " + (n.role.empty() ? std::string("(nada)") : n.role + " '" + n.name + "' " + n.path);
    return r;
}

// Tab twice and Shift+Tab twice in a concluded progress box: the focus stays on its button, the
// box's one control, and is never left on nothing (its list of steps takes no part).
void focoFicaNoOk(int pid, const std::string& titulo)
{
    const auto ok = [](const AtspiNode& n) { return n.role == "push button" && n.name == "OK"; };
    AtspiNode atual;
    ASSERT_TRUE(pollUntil([&] { return ok(atual = AtspiReader::focused(pid, titulo)); }))
        << atual.role << " '" << atual.name << "'";
    for (const char* tecla : {"Tab", "Tab", "shift+Tab", "shift+Tab"}) {
        // Read once the box has handled the key.
        teclas(tecla);
        atual = focoLido(pid, titulo);
        EXPECT_TRUE(ok(atual)) << tecla << ": " << (atual.role.empty() ? "(nada)" : atual.role + " '" + atual.name + "'");
    }
}

TEST_F(AcessibilidadeTest, TabInTheLoginsProgressBoxStaysOnItsButton)
{
    const std::string titulo = "Configurando certificados";
    Filho filho({"status", titulo, "Obter compartimentos do usuário.", "Obter certificados do usuário."});
    ASSERT_TRUE(pollUntil([&] {
        const auto nos = AtspiReader::readWindow(filho.id(), titulo, std::chrono::seconds(1));
        const AtspiNode* ok = AtspiReader::find(nos, "push button", "OK");
        return ok && ok->sensitive && ok->showing;
    }));
    ASSERT_FALSE(esperaJanela(titulo, filho.id()).id.empty());
    focoFicaNoOk(filho.id(), titulo);
}

// Waits until the window has filled in and is on the display: its tree in `nos`, its title in
// `titulo` (the first node's name where the row gives none).
void esperaAberta(int pid, const Janela& j, std::vector<AtspiNode>& nos, std::string& titulo)
{
    ASSERT_TRUE(pollUntil([&] { return cheia(pid, j, nos); }));
    titulo = j.titulo.empty() ? nos.front().name : j.titulo;
    ASSERT_FALSE(esperaJanela(titulo, pid).id.empty()) << titulo;
}

// Each window walked by the keyboard alone: it starts on a control; Tab goes round through
// every control and every text a mouse can select (a focusable label) back to the start, never
// leaving the focus on nothing; Shift+Tab goes the same way back.
void voltaCompleta(const Janela& j)
{
    SCOPED_TRACE(caso(j));
    Filho filho(j.argumentos);
    std::vector<AtspiNode> nos;
    std::string titulo;
    ASSERT_NO_FATAL_FAILURE(esperaAberta(filho.id(), j, nos, titulo));
    // What the keyboard must reach: every focusable widget that shows and takes input, but a
    // scrolled pane (the walk goes into what it holds) and a link (its label is reached).
    nos = AtspiReader::readWindow(filho.id(), titulo);
    std::vector<AtspiNode> alcancaveis;
    for (const AtspiNode& n : nos)
        if (n.showing && n.sensitive && n.focusable && n.role != "scroll pane" && n.role != "link")
            alcancaveis.push_back(n);
    AtspiNode inicio;
    ASSERT_TRUE(pollUntil([&] { return !(inicio = focoLido(filho.id(), titulo)).role.empty(); }));
    EXPECT_NE("label", inicio.role) << inicio.name;
    const int limite = static_cast<int>(alcancaveis.size()) + 3;
    const auto frente = voltaComATecla(filho.id(), titulo, inicio, "Tab", limite);
    const auto tras = voltaComATecla(filho.id(), titulo, inicio, "shift+Tab", limite);
    // The walk of a process gone tells nothing of the window's order (the watch told its end).
    if (!watchedProcessesRun())
        return;
    const std::string relato = "\ninício " + inicio.role + " '" + inicio.name + "'\nTab:" + caminho(frente)
                               + "\nshift+Tab:" + caminho(tras);
    ASSERT_FALSE(frente.empty() || tras.empty());
    EXPECT_EQ(inicio.path, frente.back().path) << relato;
    EXPECT_EQ(inicio.path, tras.back().path) << relato;
    std::vector<std::string> ida, volta;
    for (const AtspiNode& n : frente)
        ida.push_back(n.path);
    for (const AtspiNode& n : tras)
        volta.push_back(n.path);
    // Back the way it came: Shift+Tab meets the same stops in the reverse order.
    std::reverse(volta.begin(), volta.end() - 1);
    EXPECT_EQ(ida, volta) << relato;
    for (const AtspiNode& n : alcancaveis)
        EXPECT_NE(ida.end(), std::find(ida.begin(), ida.end(), n.path))
            << n.role << " '" << n.name << "' fora do caminho" << relato;
}

// Each window of the table a test of its own (the table's place).
constexpr std::size_t kJanelas = 22;

class UmaJanelaTest : public AcessibilidadeTest, public testing::WithParamInterface<std::size_t> {
protected:
    static Janela janela()
    {
        const auto todas = janelas();
        EXPECT_EQ(kJanelas, todas.size());
        return todas.at(GetParam());
    }
};

class VoltaDoTabTest : public UmaJanelaTest {};

TEST_P(VoltaDoTabTest, GoesRoundThroughEveryControlAndText)
{
    const Janela j = janela();
    lentaNaAbertura(*sim_, j);
    voltaCompleta(j);
}

INSTANTIATE_TEST_SUITE_P(CadaJanela, VoltaDoTabTest, testing::Range<std::size_t>(0, kJanelas));

// Reads the window's tree whole and expects the node with the focus to be the only one that
// reads focused (a label's links aside: the toolkit tells a link focused wherever its label's
// cursor stands).
void soEleFocado(int pid, const std::string& titulo, const AtspiNode& focado)
{
    std::vector<AtspiNode> focados;
    for (const AtspiNode& n : AtspiReader::readWindow(pid, titulo))
        if (n.focused && n.role != "link")
            focados.push_back(n);
    std::ostringstream lidos;
    for (const AtspiNode& n : focados)
        lidos << "\n  " << descreve(n) << " " << n.path;
    ASSERT_EQ(1u, focados.size()) << lidos.str();
    EXPECT_EQ(focado.path, focados.front().path) << lidos.str();
}

// A combo box takes the focus with its own inner button. What a screen reader says then is what
// the focus event names: the combo box, read by its label, in every window that has one (the
// pre-authorisation panel opened from the key's panel by its button); and the tree, read as a
// screen reader tracking the focus reads it, has that combo box as its one focused node.
TEST_F(AcessibilidadeTest, AComboBoxWithTheFocusIsReadByItsLabel)
{
    const struct {
        std::vector<std::string> argumentos;
        std::string antes; // a button pressed first, to show the combo box
        std::string rotulo;
    } casos[] = {
        {{"janela", "remover"}, "", "Selecione o usuário que deixará de ter acesso aos certificados neste computador:"},
        {{"janela", "seleciona"}, "", "Escolha o compartimento."},
        {{"janela", "pin"}, "", "Pré-autorizar:"},
        {{"janela", "celular-assinatura"}, "", "Pré-autorizar:"},
        {{"janela", "painel"}, "Pré-autorizar assinaturas", "Validade:"},
    };
    const auto combo = [](const AtspiNode& n) { return n.role == "combo box"; };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.argumentos.back());
        const auto todas = janelas();
        const auto janela = std::find_if(todas.begin(), todas.end(),
                                         [&](const Janela& j) { return j.argumentos == c.argumentos; });
        ASSERT_NE(todas.end(), janela);
        Filho filho(c.argumentos);
        OuvinteDoFoco ouvinte(filho.id());
        std::vector<AtspiNode> nos;
        std::string titulo;
        ASSERT_NO_FATAL_FAILURE(esperaAberta(filho.id(), *janela, nos, titulo));
        if (!c.antes.empty()) {
            const AtspiNode* botao = nullptr;
            ASSERT_TRUE(pollUntil([&] {
                nos = AtspiReader::readWindow(filho.id(), titulo);
                botao = AtspiReader::find(nos, "push button", c.antes);
                return botao && botao->showing && botao->width > 0;
            }));
            clica(botao->x + botao->width / 2, botao->y + botao->height / 2);
            ASSERT_TRUE(pollUntil([&] {
                nos = AtspiReader::readWindow(filho.id(), titulo);
                return std::any_of(nos.begin(), nos.end(), [&](const AtspiNode& n) { return combo(n) && n.showing; });
            }));
        }
        // Tab until the focus is said to be on a combo box. The window's first focus may have
        // been told before the listener came, so that wait is bounded; each press moves the
        // focus in these windows, so its event must come.
        ouvinte.espera(combo, std::chrono::seconds(3));
        for (int i = 0; i < 30 && !combo(ouvinte.ultimo()); ++i) {
            const int antes = ouvinte.eventos();
            teclas("Tab");
            ASSERT_TRUE(ouvinte.espera([&](const AtspiNode&) { return ouvinte.eventos() > antes; }, timeLeft()));
        }
        const AtspiNode& ouvido = ouvinte.ultimo();
        EXPECT_TRUE(combo(ouvido)) << "ouvido: " << descreve(ouvido);
        EXPECT_EQ(c.rotulo, ouvido.name) << descreve(ouvido);
        EXPECT_EQ(c.rotulo, ouvido.labelledBy) << descreve(ouvido);
        // And the tree reads it as the one focused node.
        AtspiNode focado;
        ASSERT_TRUE(pollUntil([&] {
            focado = AtspiReader::focused(filho.id(), titulo);
            return combo(focado) && focado.name == c.rotulo;
        })) << "foco: " << descreve(focado);
        ASSERT_NO_FATAL_FAILURE(soEleFocado(filho.id(), titulo, focado));
    }
}

// Every node of the process's windows read as a screen reader reads them, while it runs: a
// stopped or hung process holds each call a few seconds at most, and the read stops once the
// process is found gone (the watch tells how).
void leTudo(int pid)
{
    const auto limite = std::min<std::chrono::milliseconds>(timeLeft(), std::chrono::seconds(4));
    if (watchedProcessesRun())
        leAplicacao(pid, limite, [] { return watchedProcessesRun(); });
}

// What the toolkit and its libraries complain of on the error output: their criticals and
// warnings.
std::vector<std::string> queixas(const std::vector<std::string>& linhas)
{
    static const std::regex queixa(R"(-(CRITICAL|WARNING) \*\*)");
    std::vector<std::string> r;
    for (const auto& l : linhas)
        if (std::regex_search(l, queixa))
            r.push_back(l);
    return r;
}

// Ends the program and expects that it complained of nothing on its error output.
void encerraSemQueixa(ProgramaLido& programa)
{
    const auto achadas = queixas(programa.encerra());
    std::string relato;
    for (const auto& q : achadas)
        relato += "\n  " + q;
    EXPECT_TRUE(achadas.empty()) << achadas.size() << " queixas:" << relato;
}

// The program that shows the window, and the readers around it.
struct Leitores {
    // The manager itself (with no arguments), where not the child program.
    bool manager = false;
    // A screen reader listening to every event from before the window opens to the end.
    bool ouvinte = false;
    // Readers that come afterwards, each a process of its own meeting the application anew.
    int novos = 0;
};

// Each window opened, walked by Tab while its tree is read, closed by Escape and its process's
// tree read again afterwards: the toolkit complains of nothing on the error output meanwhile.
// (The about box, and a window opened from the main window by `abre`, close over the main
// window, which stays.)
void fechaSemQueixa(const Janela& j, const std::function<void(int pid)>& abre = {}, const Leitores& leitores = {})
{
    SCOPED_TRACE(caso(j));
    std::unique_ptr<ProgramaLido> ouvinte;
    if (leitores.ouvinte) {
        ouvinte = std::make_unique<ProgramaLido>(LEITOR_ATSPI, std::vector<std::string>{"ouve"});
        ASSERT_TRUE(ouvinte->esperaLinha("ouvindo"));
    }
    std::vector<std::string> argumentos = {"--fica"};
    argumentos.insert(argumentos.end(), j.argumentos.begin(), j.argumentos.end());
    ProgramaLido filho(leitores.manager ? KEYDESK_BIN : DIALOGO_FILHO,
                       leitores.manager ? std::vector<std::string>{} : argumentos);
    if (abre) {
        ASSERT_NO_FATAL_FAILURE(abre(filho.id()));
    }
    std::vector<AtspiNode> nos;
    std::string titulo;
    ASSERT_NO_FATAL_FAILURE(esperaAberta(filho.id(), j, nos, titulo));
    // Round by Tab, each stop read.
    const int limite = static_cast<int>(std::count_if(nos.begin(), nos.end(), [](const AtspiNode& n) {
                           return n.showing && n.focusable;
                       })) + 3;
    AtspiNode inicio;
    ASSERT_TRUE(pollUntil([&] { return !(inicio = focoLido(filho.id(), titulo)).role.empty(); }));
    voltaComATecla(filho.id(), titulo, inicio, "Tab", limite);
    leTudo(filho.id());
    teclas("Escape");
    const bool sobre = abre || j.argumentos.back() == "sobre";
    ASSERT_TRUE(sobre ? pollUntil([&] {
        return AtspiReader::readWindow(filho.id(), titulo, std::chrono::milliseconds(200)).empty();
    })
                      : filho.esperaLinha("janela destruída"));
    for (int i = 0; i < 5; ++i)
        leTudo(filho.id());
    for (int i = 0; i < leitores.novos; ++i) {
        ProgramaLido novo(LEITOR_ATSPI, {"le", std::to_string(filho.id())});
        ASSERT_EQ(0, novo.esperaFim());
    }
    encerraSemQueixa(filho);
}

class FechaSemQueixaTest : public UmaJanelaTest {};

TEST_P(FechaSemQueixaTest, OpenedWalkedAndClosedWhileReadTheToolkitComplainsOfNothing)
{
    const Janela j = janela();
    lentaNaAbertura(*sim_, j);
    fechaSemQueixa(j);
}

INSTANTIATE_TEST_SUITE_P(CadaJanela, FechaSemQueixaTest, testing::Range<std::size_t>(0, kJanelas));

// Presses the button of that name in the process's window as a user does: with the pointer,
// once it shows, or with the keyboard, Tab until it has the focus and then Space.
void aperta(int pid, const std::string& titulo, const std::string& nome, bool peloMouse)
{
    const auto procurado = [&](const AtspiNode& n) { return n.role == "push button" && n.name == nome; };
    if (peloMouse) {
        ASSERT_TRUE(clicaNo(pid, titulo, procurado)) << nome;
        return;
    }
    ASSERT_TRUE(teclaAteNo(pid, titulo, "Tab", procurado)) << nome;
    teclas("space");
}

// The windows of the main window's help menu, opened as a user opens them: the menu's button,
// then the entry, pressed with the pointer or with the keyboard.
struct DoMenu {
    const char* entrada;
    std::string titulo;
    Visto visto;
    bool peloMouse;
};

std::vector<DoMenu> abertasDoMenu()
{
    const std::string sobre = KMS::Internacionalizacao::i18n("!{DLG_SOBRE_TITULO}");
    const Visto logo{"icon", KMS::Internacionalizacao::i18n("!{APP_NAME}")};
    const Visto salvar{"push button", "Salvar relatório"};
    return {{"Sobre", sobre, logo, true},
            {"Sobre", sobre, logo, false},
            {"Relatório de suporte", "Relatório de suporte", salvar, true},
            {"Relatório de suporte", "Relatório de suporte", salvar, false}};
}

class AbertaDoMenuTest : public AcessibilidadeTest, public testing::WithParamInterface<std::size_t> {};

TEST_P(AbertaDoMenuTest, OpenedWalkedAndClosedWhileReadTheToolkitComplainsOfNothing)
{
    const DoMenu m = abertasDoMenu().at(GetParam());
    SCOPED_TRACE(std::string(m.entrada) + (m.peloMouse ? " pelo mouse" : " pelo teclado"));
    const std::string principal = KMS::Internacionalizacao::i18n("!{APP_NAME}");
    // The manager itself, as a user starts it, with a screen reader listening all along and
    // readers that come after the window closed.
    fechaSemQueixa({{"janela", "principal"}, m.titulo, {m.visto}}, [&](int pid) {
        ASSERT_NO_FATAL_FAILURE(esperaPrincipalCheia(pid));
        ASSERT_NO_FATAL_FAILURE(aperta(pid, principal, "Ajuda", m.peloMouse));
        ASSERT_NO_FATAL_FAILURE(aperta(pid, principal, m.entrada, m.peloMouse));
    }, {true, true, 5});
}

INSTANTIATE_TEST_SUITE_P(CadaAbertura, AbertaDoMenuTest, testing::Range<std::size_t>(0, 4));

// What a reader of its own answers (leitor-atspi, a process that meets the application anew and
// is gone once it answered): its exit code and its output.
struct Resposta {
    int codigo;
    std::string saida;
};

Resposta pergunta(const std::vector<std::string>& argumentos)
{
    Poco::Pipe saida;
    Poco::ProcessHandle leitor = Poco::Process::launch(LEITOR_ATSPI, argumentos, nullptr, &saida, nullptr);
    Poco::PipeInputStream leitura(saida);
    std::string texto{std::istreambuf_iterator<char>(leitura), std::istreambuf_iterator<char>()};
    return {leitor.wait(), texto};
}

// Inspectors that walk the process's tree one after another, each a process of its own that
// meets the application anew (as an inspector started again and again), until they are ended.
class Inspetores {
public:
    explicit Inspetores(int pid) : fio_([this, pid] { percorre(pid); }) {}
    ~Inspetores()
    {
        {
            std::lock_guard<std::mutex> l(mutex_);
            parar_ = true;
        }
        fio_.join();
    }
    Inspetores(const Inspetores&) = delete;
    Inspetores& operator=(const Inspetores&) = delete;

    // Waits until n more walks have ended, each having met the application; false when they did
    // not (the process watched gone, or the run's limit).
    bool esperaPercursos(int n)
    {
        int ate;
        {
            std::lock_guard<std::mutex> l(mutex_);
            ate = feitos_ + n;
        }
        return pollUntil([&] {
            std::lock_guard<std::mutex> l(mutex_);
            return feitos_ >= ate;
        });
    }

private:
    void percorre(int pid)
    {
        for (;;) {
            {
                std::lock_guard<std::mutex> l(mutex_);
                if (parar_)
                    return;
            }
            const Resposta r = pergunta({"percorre", std::to_string(pid)});
            std::lock_guard<std::mutex> l(mutex_);
            if (r.codigo == 0 && std::atoi(r.saida.c_str()) > 0)
                ++feitos_;
        }
    }

    std::mutex mutex_;
    int feitos_ = 0;
    bool parar_ = false;
    std::thread fio_;
};

// The reads and presses above, made through readers of their own only: this process then holds
// no connection to the application (the application tells a reader that stays connected of every
// widget that goes, and so forgets it: the readers that come and go meet what it kept).
namespace deFora {

bool mostra(int pid, const std::string& titulo, const std::string& papel = "", const std::string& nome = "")
{
    std::vector<std::string> argumentos = {"acha", std::to_string(pid), titulo};
    if (!papel.empty())
        argumentos.insert(argumentos.end(), {papel, nome});
    return pergunta(argumentos).codigo == 0;
}

std::string foco(int pid, const std::string& titulo)
{
    return pergunta({"foco", std::to_string(pid), titulo}).saida;
}

void aperta(int pid, const std::string& titulo, const std::string& nome, bool peloMouse)
{
    if (peloMouse) {
        int x = 0, y = 0, largura = 0, altura = 0;
        ASSERT_TRUE(pollUntil([&] {
            std::istringstream lugar(pergunta({"acha", std::to_string(pid), titulo, "push button", nome}).saida);
            return static_cast<bool>(lugar >> x >> y >> largura >> altura) && largura > 0 && altura > 0;
        })) << nome;
        clica(x + largura / 2, y + altura / 2);
        return;
    }
    const std::string procurado = "push button\t" + nome + "\n";
    for (int i = 0; i < 60; ++i) {
        std::string atual;
        ASSERT_TRUE(pollUntil([&] { return !(atual = foco(pid, titulo)).empty(); })) << nome;
        if (atual == procurado) {
            teclas("space");
            return;
        }
        teclas("Tab");
    }
    FAIL() << nome << " não recebeu o foco";
}

} // namespace deFora

class PercorridaTest : public AcessibilidadeTest, public testing::WithParamInterface<std::size_t> {};

// The manager as a user starts it, its about box or support report opened from the help menu
// (by pointer or by keyboard) and closed by Escape three times, while inspectors walk it one
// after another from before the first opening to after the last closing, each a reader that
// comes and goes: the toolkit complains of nothing.

TEST_P(PercorridaTest, OpenedAndClosedWhileInspectorsWalkTheManagerTheToolkitComplainsOfNothing)
{
    const DoMenu m = abertasDoMenu().at(GetParam());
    SCOPED_TRACE(std::string(m.entrada) + (m.peloMouse ? " pelo mouse" : " pelo teclado"));
    const std::string principal = KMS::Internacionalizacao::i18n("!{APP_NAME}");
    ProgramaLido manager(KEYDESK_BIN, {});
    const int pid = manager.id();
    ASSERT_TRUE(pollUntil([&] { return deFora::mostra(pid, principal, "push button", "Atualizar"); }));
    {
        Inspetores inspetores(pid);
        ASSERT_TRUE(inspetores.esperaPercursos(2));
        for (int vez = 0; vez < 3; ++vez) {
            ASSERT_FALSE(esperaJanela(principal, pid).id.empty());
            ASSERT_NO_FATAL_FAILURE(deFora::aperta(pid, principal, "Ajuda", m.peloMouse));
            ASSERT_NO_FATAL_FAILURE(deFora::aperta(pid, principal, m.entrada, m.peloMouse));
            ASSERT_TRUE(pollUntil([&] { return deFora::mostra(pid, m.titulo, m.visto.papel, m.visto.nome); }));
            ASSERT_FALSE(esperaJanela(m.titulo, pid).id.empty());
            ASSERT_TRUE(inspetores.esperaPercursos(1));
            teclas("Escape");
            ASSERT_TRUE(pollUntil([&] { return !deFora::mostra(pid, m.titulo); }));
        }
        ASSERT_TRUE(inspetores.esperaPercursos(5));
    }
    encerraSemQueixa(manager);
}

INSTANTIATE_TEST_SUITE_P(CadaAbertura, PercorridaTest, testing::Range<std::size_t>(0, 4));

// The manager as a user starts it, with the toolkit's criticals fatal and two inspectors walking
// it all along: a pre-authorisation the service answers with too many of them (its progress
// window shown and closed within a few milliseconds), given up at the choice by Escape, then the
// panel left, twenty times, every fourth round also opening and closing the about box;
// and the inspectors go on walking past the time the accessibility bridge keeps what it handed
// out. The manager neither stops nor complains.
TEST_F(AcessibilidadeTest, TooManyPreAuthorisationsGivenUpAgainAndAgainWhileInspectorsWalkTheManager)
{
    sim_->settings(R"({"maxPreAuthorizations": 0})");
    const std::string principal = KMS::Internacionalizacao::i18n("!{APP_NAME}");
    const std::string sobre = KMS::Internacionalizacao::i18n("!{DLG_SOBRE_TITULO}");
    ProgramaLido manager(KEYDESK_BIN, {}, {{"G_DEBUG", "fatal-criticals"}});
    const int pid = manager.id();
    ASSERT_TRUE(pollUntil([&] { return deFora::mostra(pid, principal, "push button", "Atualizar"); }));
    const auto aperta = [&](const char* nome) { deFora::aperta(pid, principal, nome, true); };
    {
        Inspetores inspetores(pid), outros(pid);
        ASSERT_TRUE(inspetores.esperaPercursos(1) && outros.esperaPercursos(1));
        for (int vez = 0; vez < 20; ++vez) {
            SCOPED_TRACE(vez);
            ASSERT_FALSE(esperaJanela(principal, pid).id.empty());
            ASSERT_NO_FATAL_FAILURE(aperta("Opções do certificado"));
            ASSERT_NO_FATAL_FAILURE(aperta("Pré-autorizar assinaturas"));
            ASSERT_NO_FATAL_FAILURE(aperta("Pré-autorizar"));
            ASSERT_FALSE(esperaJanela("Autorização de assinatura", pid).id.empty());
            ASSERT_TRUE(pollUntil([&] {
                return deFora::foco(pid, "Autorização de assinatura").rfind("password text\t", 0) == 0;
            }));
            digita("1234");
            teclas("Return");
            // The choice is a window of the manager's "/gui" process, which takes the focus.
            ASSERT_FALSE(esperaJanela("Atenção!").id.empty());
            teclas("Escape");
            ASSERT_TRUE(pollUntil([] { return run("xdotool search --onlyvisible --name '^Atenção!$' >/dev/null 2>&1") != 0; }));
            ASSERT_NO_FATAL_FAILURE(aperta("Voltar"));
            ASSERT_NO_FATAL_FAILURE(aperta("Fechar"));
            // The manager's other path, every fourth round: its about box.
            if (vez % 4 != 3)
                continue;
            ASSERT_FALSE(esperaJanela(principal, pid).id.empty());
            ASSERT_NO_FATAL_FAILURE(aperta("Ajuda"));
            ASSERT_NO_FATAL_FAILURE(aperta("Sobre"));
            ASSERT_FALSE(esperaJanela(sobre, pid).id.empty());
            teclas("Escape");
            ASSERT_TRUE(pollUntil([&] { return !deFora::mostra(pid, sobre); }));
        }
        // What the bridge handed out in the last rounds is let go some 15 s later: the walks go on
        // past that.
        const auto fim = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < fim)
            ASSERT_TRUE(inspetores.esperaPercursos(1));
    }
    encerraSemQueixa(manager);
}

// The pre-authorisation panel opens on its first period, which a screen reader reads as the
// period's value; "Pré-autorizar" pressed at once goes on to ask for the PIN (the main window
// with the manager's own dialogs).
TEST_F(AcessibilidadeTest, ThePreAuthorisationPanelOpensOnItsFirstPeriodAndGoesOnAtOnce)
{
    const std::string titulo = KMS::Internacionalizacao::i18n("!{APP_NAME}");
    Filho filho({"janela", "principal-gtk"});
    const auto botao = [](const std::string& nome) {
        return [nome](const AtspiNode& n) { return n.role == "push button" && n.name == nome; };
    };
    ASSERT_NO_FATAL_FAILURE(esperaPrincipalCheia(filho.id()));
    ASSERT_TRUE(clicaNo(filho.id(), titulo, botao("Opções do certificado")));
    ASSERT_TRUE(clicaNo(filho.id(), titulo, botao("Pré-autorizar assinaturas")));
    AtspiNode validade;
    ASSERT_TRUE(pollUntil([&] {
        const AtspiNode* combo = AtspiReader::find(AtspiReader::readWindow(filho.id(), titulo), "combo box", "Validade:");
        if (combo)
            validade = *combo;
        return combo && combo->showing;
    }));
    EXPECT_EQ("1 Hora", validade.chosen) << descreve(validade);
    ASSERT_TRUE(clicaNo(filho.id(), titulo, botao("Pré-autorizar")));
    // The process's next window: the PIN dialog in its pre-authorisation form, not an error.
    std::vector<AtspiNode> nos;
    ASSERT_TRUE(pollUntil([&] {
        nos = AtspiReader::readWindow(filho.id(), "");
        return !nos.empty() && nos.front().name != titulo;
    }));
    std::ostringstream arvore;
    for (const auto& n : nos)
        arvore << "  " << descreve(n) << "\n";
    EXPECT_NE(nullptr, AtspiReader::find(nos, "push button", "Pré-autorizar")) << arvore.str();
    EXPECT_TRUE(std::any_of(nos.begin(), nos.end(), [](const AtspiNode& n) { return n.role == "password text"; }))
        << arvore.str();
}

// The pre-authorisation panel by keyboard alone, as a screen reader hears it: opened from the
// key's panel by its button, Tab reaches its description and then its period list, heard as
// focused by its label and read as the one focused node of the tree; a period is chosen there
// by keys, the focus staying on the list; and Return in the description goes on as
// "Pré-autorizar" does: the PIN's window of the pre-authorisation opens.
TEST_F(AcessibilidadeTest, ThePreAuthorisationPanelIsReachedAndUsedByKeyboardAlone)
{
    const std::string titulo = KMS::Internacionalizacao::i18n("!{APP_NAME}");
    Filho filho({"janela", "principal-gtk"});
    ASSERT_NO_FATAL_FAILURE(esperaPrincipalCheia(filho.id()));
    const auto botao = [](const std::string& nome) {
        return [nome](const AtspiNode& n) { return n.role == "push button" && n.name == nome; };
    };
    const auto descricao = [](const AtspiNode& n) { return n.role == "text" && n.name == "Descrição da pré-autorização"; };
    const auto combo = [](const AtspiNode& n) { return n.role == "combo box"; };
    const auto foco = [&] { return AtspiReader::focused(filho.id(), titulo); };
    OuvinteDoFoco ouvinte(filho.id());
    ASSERT_TRUE(teclaAteNo(filho.id(), titulo, "Tab", [](const AtspiNode& n) {
        return n.role == "push button" && n.name == "Opções do certificado";
    })) << foco().name;
    teclas("space");
    ASSERT_TRUE(pollUntil([&] { return botao("Pré-autorizar assinaturas")(foco()); })) << foco().name;
    teclas("space");
    ASSERT_TRUE(teclaAteNo(filho.id(), titulo, "Tab", descricao)) << foco().role << " '" << foco().name << "'";
    // On to the period list: the next focus heard is the list, read by its label.
    const int antes = ouvinte.eventos();
    teclas("Tab");
    ASSERT_TRUE(ouvinte.espera([&](const AtspiNode&) { return ouvinte.eventos() > antes; }, timeLeft()));
    const AtspiNode ouvido = ouvinte.ultimo();
    EXPECT_TRUE(combo(ouvido)) << "ouvido: " << descreve(ouvido);
    EXPECT_EQ("Validade:", ouvido.name) << descreve(ouvido);
    // The tree tells the same: the list, and nothing else, reads focused.
    const auto validade = [&](const AtspiNode& n) { return combo(n) && n.name == "Validade:"; };
    ASSERT_TRUE(pollUntil([&] { return validade(foco()); })) << "foco: " << descreve(foco());
    ASSERT_NO_FATAL_FAILURE(soEleFocado(filho.id(), titulo, foco()));
    // A period chosen by keys: the list opens on its entry, Down goes to the next one and Return
    // takes it; the focus comes back to the list, which reads the new period.
    teclas("space");
    ASSERT_TRUE(ouvinte.espera([](const AtspiNode& n) { return n.role == "menu item" && n.name == "1 Hora"; }))
        << "ouvido: " << descreve(ouvinte.ultimo());
    teclas("Down");
    ASSERT_TRUE(ouvinte.espera([](const AtspiNode& n) { return n.role == "menu item" && n.name == "1 Dia"; }))
        << "ouvido: " << descreve(ouvinte.ultimo());
    teclas("Return");
    ASSERT_TRUE(ouvinte.espera(validade)) << "ouvido: " << descreve(ouvinte.ultimo());
    AtspiNode lido;
    ASSERT_TRUE(pollUntil([&] { return validade(lido = foco()) && lido.chosen == "1 Dia"; }))
        << "foco: " << descreve(lido) << ", entrada '" << lido.chosen << "'";
    ASSERT_NO_FATAL_FAILURE(soEleFocado(filho.id(), titulo, lido));
    // Back to the description, and Return there.
    teclas("shift+Tab");
    ASSERT_TRUE(pollUntil([&] { return descricao(foco()); })) << foco().role << " '" << foco().name << "'";
    teclas("Return");
    std::vector<AtspiNode> nos;
    ASSERT_TRUE(pollUntil([&] {
        nos = AtspiReader::readWindow(filho.id(), "");
        return !nos.empty() && nos.front().name != titulo;
    })) << "Return in the description did nothing";
    std::ostringstream arvore;
    for (const auto& n : nos)
        arvore << "  " << descreve(n) << "\n";
    EXPECT_TRUE(std::any_of(nos.begin(), nos.end(), [](const AtspiNode& n) { return n.role == "password text"; }))
        << arvore.str();
}

// The main window in a process of its own, driven by real keys and read through AT-SPI: where
// the keyboard's focus goes as a user opens and closes a key's panel and refreshes the list.
class FocoJanelaPrincipalTest : public AcessibilidadeTest {
protected:
    void SetUp() override
    {
        AcessibilidadeTest::SetUp();
        titulo_ = KMS::Internacionalizacao::i18n("!{APP_NAME}");
        filho_ = std::make_unique<Filho>(std::vector<std::string>{"janela", "principal"});
        ASSERT_NO_FATAL_FAILURE(esperaPrincipalCheia(filho_->id()));
    }
    void TearDown() override
    {
        filho_.reset();
        AcessibilidadeTest::TearDown();
    }

    AtspiNode foco() const { return AtspiReader::focused(filho_->id(), titulo_); }

    // Waits until the focused widget is the one sought; false when it did not come.
    bool focoEm(const std::function<bool(const AtspiNode&)>& procurado) const
    {
        return pollUntil([&] { return procurado(foco()); });
    }

    // Presses the key until the focus reaches the widget sought (each press read once the
    // window handled it); false when it did not within a bound.
    bool teclaAte(const std::string& tecla, const std::function<bool(const AtspiNode&)>& procurado) const
    {
        return teclaAteNo(filho_->id(), titulo_, tecla, procurado);
    }

    // A button of that name and description (a tooltip, read as the description).
    static std::function<bool(const AtspiNode&)> botao(const std::string& nome, const std::string& dica = "")
    {
        return [=](const AtspiNode& n) { return n.role == "push button" && n.name == nome && n.description == dica; };
    }
    // A button showing an icon: named as its tooltip says.
    static std::function<bool(const AtspiNode&)> botaoDeIcone(const std::string& nome) { return botao(nome, nome); }

    // Waits until the widget sought shows and takes input, then clicks its middle with the
    // pointer; false when it did not show.
    bool clicaEm(const std::function<bool(const AtspiNode&)>& procurado) const
    {
        return clicaNo(filho_->id(), titulo_, procurado);
    }

    // Waits until something in the window shows that is sought; false when it did not come.
    bool mostra(const std::function<bool(const AtspiNode&)>& procurado) const
    {
        return pollUntil([&] {
            const auto nos = AtspiReader::readWindow(filho_->id(), titulo_);
            return std::any_of(nos.begin(), nos.end(), [&](const AtspiNode& n) { return n.showing && procurado(n); });
        });
    }

    // The key's panel, opened with the pointer on the row's options icon.
    bool abrePainelComOMouse() const
    {
        return clicaEm(botaoDeIcone("Opções do certificado")) && mostra(botao("Pré-autorizar assinaturas"));
    }

    // The refresh's summary, once its run ended: its button takes input.
    bool resumoConcluido() const
    {
        return pollUntil([&] {
            const auto nos = AtspiReader::readWindow(filho_->id(), kResumo, std::chrono::seconds(1));
            const AtspiNode* ok = AtspiReader::find(nos, "push button", "OK");
            return ok && ok->sensitive && ok->showing;
        });
    }

    // Return on the summary; true once it is gone and the main window is back.
    bool fechaResumo() const
    {
        teclas("Return");
        return pollUntil([&] {
                   return AtspiReader::readWindow(filho_->id(), kResumo, std::chrono::milliseconds(200)).empty();
               })
               && !esperaJanela(titulo_, filho_->id()).id.empty();
    }

    static constexpr const char* kResumo = "Atualizando certificados";

    std::string titulo_;
    std::unique_ptr<Filho> filho_;
};

TEST_F(FocoJanelaPrincipalTest, APanelOpenedByKeyTakesTheFocusAndGivesItBackToItsRow)
{
    const auto opcoes = botaoDeIcone("Opções do certificado");
    // The panel's first control: its first button.
    const auto primeiroDoPainel = botao("Pré-autorizar assinaturas");
    ASSERT_TRUE(teclaAte("Tab", opcoes)) << foco().name;
    teclas("space");
    EXPECT_TRUE(focoEm(primeiroDoPainel)) << foco().role << " '" << foco().name << "'";
    GtkTest::screenshot("painel-pelo-teclado");
    // Its own "Fechar" (the row's button reads "Fechar" too while the panel shows, as its tooltip).
    ASSERT_TRUE(teclaAte("Tab", botao("Fechar"))) << foco().name;
    teclas("space");
    EXPECT_TRUE(focoEm(opcoes)) << foco().role << " '" << foco().name << "'";

    // Whatever rebuilds the list closes the panel and gives the row its options button back.
    const struct {
        const char* caso;
        const char* digitado; // into the search entry, reached from the open panel
        const char* teclasDepois;
    } fechamentos[] = {
        {"pesquisa e Enter", "Ana", "Return"},
        {"pesquisa apagada", "", "ctrl+a BackSpace"},
    };
    for (const auto& f : fechamentos) {
        SCOPED_TRACE(f.caso);
        ASSERT_TRUE(teclaAte("Tab", opcoes)) << foco().name;
        teclas("space");
        ASSERT_TRUE(pollUntil([&] {
            const auto nos = AtspiReader::readWindow(filho_->id(), titulo_);
            return std::any_of(nos.begin(), nos.end(), botao("Fechar"));
        }));
        ASSERT_TRUE(teclaAte("shift+Tab", [](const AtspiNode& n) { return n.role == "text"; })) << foco().role;
        if (*f.digitado)
            digita(f.digitado);
        teclas(f.teclasDepois);
        EXPECT_TRUE(pollUntil([&] {
            const auto nos = AtspiReader::readWindow(filho_->id(), titulo_);
            return std::count_if(nos.begin(), nos.end(), [&](const AtspiNode& n) { return opcoes(n) && n.showing; }) == 1
                   && !std::any_of(nos.begin(), nos.end(), botaoDeIcone("Fechar"));
        }));
    }
    GtkTest::screenshot("painel-fechado-pela-pesquisa");
}

TEST_F(FocoJanelaPrincipalTest, TheFocusStaysOnTheRefreshButtonAfterTheRefresh)
{
    ASSERT_TRUE(teclaAte("Tab", botao("Atualizar", "Atualizar certificados"))) << foco().name;
    teclas("space");
    // The progress box, closed with its key once the refresh ended.
    const std::string progresso = "Atualizando certificados";
    ASSERT_TRUE(pollUntil([&] {
        const auto nos = AtspiReader::readWindow(filho_->id(), progresso, std::chrono::seconds(1));
        const AtspiNode* ok = AtspiReader::find(nos, "push button", "OK");
        return ok && ok->sensitive && ok->showing;
    }));
    GtkTest::screenshot("atualizacao-concluida");
    // The box over the window has the keyboard (once: a second Return would go to the window).
    teclas("Return");
    ASSERT_TRUE(pollUntil(
        [&] { return AtspiReader::readWindow(filho_->id(), progresso, std::chrono::milliseconds(200)).empty(); }));
    ASSERT_FALSE(esperaJanela(titulo_, filho_->id()).id.empty());
    EXPECT_TRUE(focoEm(botao("Atualizar", "Atualizar certificados")))
        << foco().role << " '" << foco().name << "'";
}

// The panel's texts can be selected and copied by keyboard too: the panel opened by key starts
// on its first button, Tab goes on to its other one and then through its texts (the subject's
// values, then the issuer's), and out of the panel; a clicked text takes the focus as a
// focusable widget.
TEST_F(FocoJanelaPrincipalTest, APanelOpenedByKeyStartsOnItsFirstButtonAndTabGoesOnThroughItsTexts)
{
    // The subject's name in the panel (the row shows it too, with a tooltip of its own).
    const auto nome = [](const AtspiNode& n) {
        return n.role == "label" && n.text == "Ana Certificada" && n.description == "CN: Ana Certificada";
    };
    const auto texto = [](const AtspiNode& n) { return n.role == "label" && n.focusable; };
    ASSERT_TRUE(teclaAte("Tab", botaoDeIcone("Opções do certificado"))) << foco().name;
    teclas("space");
    EXPECT_TRUE(focoEm(botao("Pré-autorizar assinaturas"))) << foco().role << " '" << foco().name << "'";
    teclas("Tab");
    EXPECT_TRUE(focoEm(botao("Fechar"))) << foco().role << " '" << foco().name << "'";
    teclas("shift+Tab");
    EXPECT_TRUE(focoEm(botao("Pré-autorizar assinaturas"))) << foco().role << " '" << foco().name << "'";
    teclas("Tab");
    ASSERT_TRUE(focoEm(botao("Fechar"))) << foco().role << " '" << foco().name << "'";
    // The panel's texts a user sees, in reading order: the subject's values, then the issuer's.
    std::vector<std::string> esperados;
    for (const AtspiNode& n : AtspiReader::readWindow(filho_->id(), titulo_))
        if (n.showing && texto(n))
            esperados.push_back(n.path);
    ASSERT_GE(esperados.size(), 2u);
    std::vector<std::string> vistos;
    AtspiNode atual = foco();
    for (std::size_t i = 0; i <= esperados.size(); ++i) {
        teclas("Tab");
        const std::string antes = atual.path;
        atual = focoLido(filho_->id(), titulo_);
        ASSERT_NE(antes, atual.path) << "Tab ficou em '" << atual.name << "'";
        if (!texto(atual))
            break;
        if (vistos.empty()) {
            EXPECT_TRUE(nome(atual)) << atual.role << " '" << atual.name << "'";
        }
        vistos.push_back(atual.path);
    }
    EXPECT_EQ(esperados, vistos);
    // Out of the panel after its last text, onto a control; Shift+Tab comes back to that text.
    EXPECT_FALSE(atual.role.empty() || texto(atual)) << atual.role << " '" << atual.name << "'";
    teclas("shift+Tab");
    EXPECT_TRUE(focoEm([&](const AtspiNode& n) { return n.path == esperados.back(); }))
        << foco().role << " '" << foco().name << "'";
    ASSERT_TRUE(clicaEm(nome));
    EXPECT_TRUE(focoEm([&](const AtspiNode& n) { return nome(n) && n.focusable; }))
        << foco().role << " '" << foco().name << "'";
    GtkTest::screenshot("painel-texto-clicado");
}

TEST_F(FocoJanelaPrincipalTest, TabInTheRefreshSummaryStaysOnItsButton)
{
    ASSERT_TRUE(teclaAte("Tab", botao("Atualizar", "Atualizar certificados"))) << foco().name;
    teclas("space");
    ASSERT_TRUE(resumoConcluido());
    focoFicaNoOk(filho_->id(), kResumo);
    ASSERT_TRUE(fechaResumo());
}

// A switch that disables the row whose panel is open (the row's own, or the one of every row)
// closes the panel and keeps the keyboard's focus: on the switch the user clicked.
TEST_F(FocoJanelaPrincipalTest, ASwitchThatDisablesARowWithItsPanelOpenKeepsTheFocus)
{
    const auto opcoes = botaoDeIcone("Opções do certificado");
    for (const char* nome : {"Certificado ativo: Ana Certificada", "Todos os certificados ativos"}) {
        SCOPED_TRACE(nome);
        const auto interruptor = [nome](const AtspiNode& n) { return n.name == nome; };
        ASSERT_TRUE(abrePainelComOMouse());
        ASSERT_TRUE(clicaEm(interruptor));
        // The panel closed, the row's icon shows the options again (taking no input).
        EXPECT_TRUE(mostra([&](const AtspiNode& n) { return opcoes(n) && !n.sensitive; }));
        EXPECT_TRUE(focoEm(interruptor)) << foco().role << " '" << foco().name << "'";
        GtkTest::screenshot("linha-desabilitada-com-painel");
        // The key enabled again, for the next switch.
        ASSERT_TRUE(clicaEm(interruptor));
        ASSERT_TRUE(mostra([&](const AtspiNode& n) { return opcoes(n) && n.sensitive; }));
    }
}

// A refresh that changes the list (the service lists one key fewer) while a panel is open
// rebuilds the list, which closes the panel: the focus still comes back to the refresh button.
TEST_F(FocoJanelaPrincipalTest, ARefreshThatChangesTheListWithAPanelOpenGivesTheFocusBackToTheRefreshButton)
{
    const auto atualizar = botao("Atualizar", "Atualizar certificados");
    const auto pendente = [](const AtspiNode& n) { return n.role == "push button" && n.name == "Emissão pendente"; };
    ASSERT_TRUE(mostra(pendente));
    ASSERT_TRUE(abrePainelComOMouse());
    // The next listing of the compartment's keys, without the pending key.
    const std::string caminho = "/kms/rest/v1/compartimentos/c-ana/chaves";
    const auto lista = sim_->request("GET", caminho + "?inicio=0&quantidade=10", {}, {{"Authorization", "Bearer tok-leitor"}});
    ASSERT_EQ(200, lista.status) << lista.body;
    const auto chaves = Poco::JSON::Parser().parse(lista.body).extract<Poco::JSON::Array::Ptr>();
    Poco::JSON::Array::Ptr restantes = new Poco::JSON::Array;
    for (std::size_t i = 0; i < chaves->size(); ++i)
        if (chaves->getObject(i)->getValue<std::string>("uuid") != "k-pend")
            restantes->add(chaves->getObject(i));
    ASSERT_EQ(chaves->size() - 1, restantes->size());
    Poco::JSON::Object falha;
    falha.set("path", caminho);
    falha.set("method", "GET");
    falha.set("status", 200);
    falha.set("body", restantes);
    Poco::JSON::Object::Ptr cabecalhos = new Poco::JSON::Object;
    cabecalhos->set("X-Total-Count", std::to_string(restantes->size()));
    falha.set("headers", cabecalhos);
    std::ostringstream texto;
    falha.stringify(texto);
    sim_->injectFault(texto.str());

    ASSERT_TRUE(clicaEm(atualizar));
    ASSERT_TRUE(resumoConcluido());
    ASSERT_TRUE(fechaResumo());
    EXPECT_TRUE(focoEm(atualizar)) << foco().role << " '" << foco().name << "'";
    // The list was rebuilt without the key the service no longer lists, its panel closed.
    const auto nos = AtspiReader::readWindow(filho_->id(), titulo_);
    EXPECT_FALSE(std::any_of(nos.begin(), nos.end(), pendente));
    EXPECT_TRUE(std::any_of(nos.begin(), nos.end(), botaoDeIcone("Opções do certificado")));
    GtkTest::screenshot("atualizacao-com-painel-aberto");
}

// The refresh's summary gives the keyboard to its button, which a screen reader announces with
// the steps' texts; no unnamed step takes the focus.
TEST_F(FocoJanelaPrincipalTest, TheRefreshSummaryFocusesItsButtonDescribedByItsSteps)
{
    ASSERT_TRUE(teclaAte("Tab", botao("Atualizar", "Atualizar certificados"))) << foco().name;
    teclas("space");
    ASSERT_TRUE(resumoConcluido());
    const auto ok = [](const AtspiNode& n) { return n.role == "push button" && n.name == "OK"; };
    AtspiNode focado;
    EXPECT_TRUE(pollUntil([&] { return ok(focado = AtspiReader::focused(filho_->id(), kResumo)); }))
        << focado.role << " '" << focado.name << "'";
    EXPECT_NE(std::string::npos, focado.description.find("Obtido ")) << focado.description;
    for (const AtspiNode& n : AtspiReader::readWindow(filho_->id(), kResumo))
        EXPECT_FALSE(n.focused && n.name.empty()) << n.role << " " << n.path;
    GtkTest::screenshot("resumo-da-atualizacao");
    ASSERT_TRUE(fechaResumo());
}

} // namespace
} // namespace Qor::Test

