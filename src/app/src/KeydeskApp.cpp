#include <Qor/KMS/KeydeskApp.h>

#include <Qor/Boundary.h>
#include <Qor/Excecoes.h>
#include <Qor/KMS/API/Credenciais/Credencial.h>
#include <Qor/KMS/API/Compartimento.h>
#include <Qor/KMS/API/Credenciais/TokenAssinatura.h>
#include <Qor/KMS/API/KMSService.h>
#include <Qor/KMS/Conf/RestricaoDeUsoTexto.h>
#include <Qor/KMS/Conf/UsuarioKMS.h>
#include <Qor/KMS/KSP/ConfiguradorKSP.h>
#include <Qor/Platform/Clock.h>
#include <Qor/Portal/ClientePortal.h>
#include <Qor/KMS/App/Dialogos.h>
#include <Qor/KMS/App/OperacoesWebServiceApp.h>
#include <Qor/KMS/Conf/Util.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/InstallConfig.h>
#include <Qor/KMS/InstanciaUnica.h>
#include <Qor/KMS/LimpezaLog.h>
#include <Qor/KMS/Plugin/QorTascorDlg.h>
#include <Qor/KMS/Plugin/RelatorioSuporteDlg.h>
#include <Qor/KMS/Internacionalizacao.h>
#include <Qor/KMS/MigracaoPreV410.h>
#include <Qor/KMS/OperacoesWebService.h>
#include <Qor/KMS/Plugin/Excecoes.h>
#include <Qor/KMS/Plugin/ExibidoresGtk.h>
#include <Qor/KMS/Plugin/Gui.h>
#include <Qor/KMS/Plugin/QorAcessoUsuarioDlg.h>
#include <Qor/KMS/Plugin/ThreadGtk.h>
#include <Qor/KMS/ServidorGui.h>
#include <Qor/Platform/AnswerPipe.h>
#include <Qor/Platform/DisplayServer.h>
#include <Qor/Platform/OpenSslContext.h>
#include <Qor/Platform/PlatformError.h>
#include <Qor/Platform/SystemInfo.h>
#include <Qor/Portal/OAuthAutenticacao.h>

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>
#include <Poco/TaskManager.h>
#include <Poco/Util/HelpFormatter.h>
#include <Poco/Util/OptionCallback.h>
#include <Poco/Util/OptionException.h>
#include <Poco/Util/OptionProcessor.h>
#include <Poco/Util/OptionSet.h>

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <thread>

namespace Qor::KMS {

namespace {

using Opcoes = KeydeskApp::Opcoes;

// The options in the order they are declared: full name, short name (declared, never matched
// in this convention), argument name (none: a flag), help text, and the field it sets.
const struct LinhaOpcao {
    const char* nome;
    const char* curto;
    const char* argumento;
    const char* descricao;
    std::string Opcoes::*texto;
    bool Opcoes::*flag;
} kOpcoes[] = {
    {"login", "l", nullptr, "Exibe apenas diálogo de login.(Primeira execução)", nullptr, &Opcoes::login},
    {"addUser", "a", nullptr, "Adiciona usuário.", nullptr, &Opcoes::addUser},
    {"gui", "g", "args", "", &Opcoes::gui, nullptr},
    {"userLogin", "ul", "login", "Login do usuário a ser adicionado.", &Opcoes::userLogin, nullptr},
    {"removeUser", "ru", nullptr, "Remove usuário.", nullptr, &Opcoes::removeUser},
    {"password", "p", "password", "Senha do usuário(portal).", &Opcoes::password, nullptr},
    {"token", "t", "token", "Token do portal.", &Opcoes::token, nullptr},
    {"silence", "s", nullptr, "", nullptr, &Opcoes::silence},
    {"addAuthCert", "aca", nullptr, "", nullptr, &Opcoes::addAuthCert},
    {"uuidCertificate", "uc", "uuid", "", &Opcoes::uuidCertificate, nullptr},
    {"uuidCompartimento", "uco", "uuid", "", &Opcoes::uuidCompartimento, nullptr},
    {"aplication", "app", "app", "", &Opcoes::aplication, nullptr},
    {"signAuthToken", "sat", "authToken", "", &Opcoes::signAuthToken, nullptr},
    {"signAuthTokenUuid", "satu", "authTokenUuid", "", &Opcoes::signAuthTokenUuid, nullptr},
    {"signAuthTokenValidity", "satv", "seconds", "Validade em segundos do token de autorização.",
     &Opcoes::signAuthTokenValidity, nullptr},
    {"removeAuthToken", "sat", nullptr, "", nullptr, &Opcoes::removeAuthToken},
    {"installExtension", "iex", nullptr, "Instala extensão para mozilla.", nullptr, &Opcoes::installExtension},
    {"showConfirmation", "sc", nullptr, "Exibe confirmação de instalação.", nullptr, &Opcoes::showConfirmation},
    {"uninstallExtension", "uex", nullptr, "Desinstala extensão para mozilla.", nullptr, &Opcoes::uninstallExtension},
    {"removeKms", "rk", nullptr, "Limpa arquivos de configuração do Qor Kms.", nullptr, &Opcoes::removeKms},
    {"kspRemoveAllCerts", "ra", nullptr, "Remove todos os certificados do Qor Kms no provider do windows.", nullptr,
     &Opcoes::kspRemoveAllCerts},
    {"registerKSP", "rk", nullptr, "Registra provedor do Qor KMS KSP.", nullptr, &Opcoes::registerKSP},
    {"unregisterKSP", "uk", nullptr, "Desregistrar provedor do Qor KMS KSP.", nullptr, &Opcoes::unregisterKSP},
    {"registerCSP", "rc", nullptr, "Registra provedor do Qor KMS CSP.", nullptr, &Opcoes::registerCSP},
    {"unregisterCSP", "uc", nullptr, "Desregistrar provedor do Qor KMS CSP.", nullptr, &Opcoes::unregisterCSP},
};

// The option texts that carry a secret, or name whose secret it is: masked wherever the command
// line is kept, wiped at the end.
std::string Opcoes::*const kSegredos[] = {&Opcoes::password, &Opcoes::token, &Opcoes::signAuthToken,
                                          &Opcoes::signAuthTokenUuid, &Opcoes::userLogin};

bool carregaSegredo(const LinhaOpcao& linha)
{
    return linha.texto && std::find(std::begin(kSegredos), std::end(kSegredos), linha.texto) != std::end(kSegredos);
}

// An option of the table as the framework declares it, without its callback.
Poco::Util::Option opcaoDe(const LinhaOpcao& linha)
{
    Poco::Util::Option opcao(linha.nome, linha.curto, linha.descricao, false);
    opcao.repeatable(false);
    if (linha.argumento)
        opcao.argument(linha.argumento, true);
    return opcao;
}

// The environment fallbacks of the option texts. They carry secrets, so they are taken out of
// the environment at start, before any program is started that would inherit them.
const struct {
    std::string Opcoes::*campo;
    const char* variavel;
} kVariaveis[] = {
    {&Opcoes::userLogin, "QOR_KMS_USER_LOGIN"},
    {&Opcoes::password, "QOR_KMS_USER_PASSWORD"},
    {&Opcoes::token, "QOR_KMS_PORTAL_TOKEN"},
    {&Opcoes::uuidCertificate, "QOR_KMS_KEY_UUID"},
    {&Opcoes::signAuthToken, "QOR_KMS_KEY_AUTH_TOKEN"},
    {&Opcoes::signAuthTokenUuid, "QOR_KMS_KEY_AUTH_UUID"},
    {&Opcoes::signAuthTokenValidity, "QOR_KMS_KEY_AUTH_VALIDITY"},
};
std::string g_variaveis[std::size(kVariaveis)];

// The largest "/gui" request read from standard input: far beyond a QR image encoded twice.
constexpr std::size_t kMaiorPedido = 64 * 1024 * 1024;
// How long the end of the process waits for the shared tasks it cancelled. A "/gui" child has
// answered already and its caller waits for it to end.
constexpr std::chrono::milliseconds kEsperaTarefas(10000);
constexpr std::chrono::milliseconds kEsperaTarefasGui(500);
// How long the start waits for the screen's server to answer: far below a signature's deadline,
// far above what a server that answers at all takes, a forwarded one included.
constexpr std::chrono::seconds kEsperaDaTela(5);

bool g_temDisplay = false;
std::unique_ptr<Platform::AnswerPipe> g_resposta;

Poco::Logger& logDe(const char* metodo)
{
    return Poco::Logger::get(std::string("Qor::KMS::KeydeskApp::") + metodo);
}

// A box where there is a screen and a message box; otherwise the log and standard error,
// so that a provisioning script over SSH still reads the outcome.
void caixaOuTexto(const std::string& mensagem, const std::string& titulo)
{
    const auto alerta = ServidorGui::janelas().alerta;
    if (g_temDisplay && alerta) {
        alerta(mensagem, titulo);
        return;
    }
    logDe("informa").information("[CLI] " + titulo + " " + mensagem);
    std::cerr << titulo << " " << mensagem << std::endl;
}

// The displays of a process nobody can be expected to answer ("silence", no screen): what
// would be shown goes to the log, nothing is typed in, and a question counts as cancelled.
App::Exibidores exibidoresQuietos()
{
    App::Exibidores quietos;
    quietos.alerta = [](const std::string& m, const std::string& t, void*) {
        logDe("silence").information("[CLI] " + t + " " + m);
    };
    quietos.informativo = [](const std::string& texto, const std::string& t, bool, const std::string& markup) {
        logDe("silence").information("[CLI] " + t + " " + texto + " " + markup);
    };
    quietos.credencial = [](API::Credenciais::Credencial::Tipo, const std::string& t, const std::string&, void*,
                            bool) {
        logDe("silence").information("[CLI] credencial não solicitada: " + t);
        return std::shared_ptr<API::Credenciais::Credencial>();
    };
    quietos.informacao = [](const std::string& t, const std::string&, const std::string&, bool) {
        logDe("silence").information("[CLI] informação não solicitada: " + t);
        return std::string();
    };
    return quietos;
}

// The same for the "/gui" words keyhub's bridge asks from inside this process. A word left
// out has no window here: the bridge takes it as a user who could not be asked (cancelled).
ServidorGui::Janelas janelasQuietas()
{
    ServidorGui::Janelas j;
    j.alerta = [](const std::string& m, const std::string& t) { logDe("silence").information("[CLI] " + t + " " + m); };
    j.escolha = [](const std::string& m, const std::string&, const std::string&, const std::string&,
                   const std::string& t) -> int {
        logDe("silence").information("[CLI] escolha não solicitada: " + t + " " + m);
        throw Plugin::ExcecaoOperacaoCancelada(0);
    };
    j.credencial = [](int, const std::string& t, const std::string&, bool) {
        logDe("silence").information("[CLI] credencial não solicitada: " + t);
        return ServidorGui::CredencialPtr();
    };
    j.redireciona = [](const std::string& t, const std::string& c, const std::string& texto, const std::string&,
                       const std::string& url) {
        logDe("silence").information("[CLI] " + t + " " + c + " " + texto + " " + url);
    };
    j.reautenticacao = [](const std::string& usuario) {
        logDe("silence").information("[CLI] novo login não solicitado: " + usuario);
        return false;
    };
    return j;
}

// A command-line mode or the windowed manager never starts another manager for a dialog of its
// own: keyhub's bridge gets its answers here. Quiet, nothing shows; otherwise the windows show
// in this process when asked on its GTK thread, and a task's request still goes to a dialog
// process (the GTK thread may be busy with the very operation that waits for the task).
void atendeDialogosNesteProcesso(bool quieto)
{
    if (quieto)
        ServidorGui::defineJanelas(janelasQuietas());
    Plugin::Gui::defineAtendente([quieto](const std::string& pedido, std::string& resposta, int& codigoSaida) {
        if (!quieto && !Platform::SystemInfo::isMainThread())
            return false;
        ServidorGui::Resposta r = ServidorGui::responde(pedido);
        resposta = r.texto;
        codigoSaida = r.codigoSaida;
        return true;
    });
}

// Whether a word is "/" + a leading part of "gui" in any letter case, alone or with ":" or "="
// and the request.
bool nomeiaGui(const char* palavra)
{
    if (palavra[0] != '/')
        return false;
    std::string nome(palavra + 1, std::strcspn(palavra + 1, ":="));
    std::transform(nome.begin(), nome.end(), nome.begin(), [](unsigned char c) { return std::tolower(c); });
    return !nome.empty() && std::string("gui").compare(0, nome.size(), nome) == 0;
}

// Steps that run once per process: the installation folder, OpenSSL and the store with its log.
void iniciaUmaVez()
{
    static bool iniciado = false;
    if (iniciado)
        return;
    iniciado = true;
    std::string home;
    try {
        home = Conf::Util::diretorioInstalacao();
    } catch (const Qor::Exception&) {
        // A missing installation key leaves the folder empty; the store reports its own errors.
    }
    // PKCS#12 files of older tools (RC2, 3DES) open in the manager's own process.
    const bool legado = Platform::OpenSslContext::loadLegacyIntoProcess();
    Conf::VudIvaConf::getInstance(false);
    Poco::Logger& log = Poco::Logger::get("iniciaAplicacao");
    log.information("Pasta de instalação: " + home);
    if (!legado)
        log.warning("Provedor \"legacy\" do OpenSSL indisponível: arquivos PKCS#12 antigos não abrem");
}

// Keeps the paste working in every text entry: the clipboard is asked once before each paste.
gboolean ganchoColarTexto(GSignalInvocationHint*, guint, const GValue* valores, gpointer)
{
    GtkWidget* entrada = GTK_WIDGET(g_value_get_object(&valores[0]));
    gtk_clipboard_wait_is_text_available(gtk_widget_get_clipboard(entrada, GDK_SELECTION_CLIPBOARD));
    return TRUE;
}

// A screen whose server takes the connection and never answers would hold the toolkit's start
// for good, and with it the caller waiting for this dialog: it counts as no screen at all.
void deixaTelaMuda()
{
    const std::optional<std::string> tela = Platform::SystemInfo::environment("DISPLAY");
    if (!tela || tela->empty())
        return;
    const Platform::DisplayServer::Check resposta = Platform::DisplayServer::check(*tela, kEsperaDaTela);
    if (resposta.outcome != Platform::DisplayServer::Outcome::Silent)
        return;
    Poco::Logger::get("iniciaAplicacao")
        .warning("Tela DISPLAY=" + *tela + " não respondeu em " + std::to_string(kEsperaDaTela.count()) +
                 " s (" + resposta.detail + "): tratada como ausente");
    Platform::SystemInfo::takeEnvironment("DISPLAY");
}

void fechaBanco()
{
    try {
        Conf::VudIvaConf::getInstance(false).resetSessionPool();
    } catch (const std::exception&) {
    }
}

void respondeFalhaDeInicio()
{
    try {
        g_resposta->write("8");
        g_resposta->close();
    } catch (const Platform::PlatformError&) {
    }
}

// Dialogs that are not part of this program yet.
[[noreturn]] void dialogoIndisponivel(const char* nome)
{
    throw ExcecaoSistema(std::string("Diálogo indisponível: ") + nome, 0);
}

// The login dialog of the account modes (a user name renews that account's login): only with a
// screen and when the user may be asked; its boxes and progress are windows too.
bool dialogoLogin(bool silencio, const std::string& usuario)
{
    if (silencio || !g_temDisplay)
        dialogoIndisponivel("login");
    Plugin::instalaExibidoresGtk();
    return usuario.empty() ? Plugin::QorAcessoUsuarioDlg::exibeAcessoUsuario()
                           : Plugin::QorAcessoUsuarioDlg::exibeReautenticacao(usuario);
}

// The expiry of a signing token given on the command line: the period asked for, else the
// longest a signing dialog offers (a week); at most a year.
constexpr unsigned int kValidadeTokenPadrao = 604800;
constexpr unsigned int kValidadeTokenMaxima = 31536000;

bool nenhuma(const Opcoes&)
{
    return true;
}

} // namespace

// The modes in the order they are tried: the first whose option was given runs. The
// installation modes report through their own boxes and log, and end with 0 unless they raise.
struct KeydeskApp::Modo {
    const char* nome;
    bool (*escolhido)(const Opcoes&);
    int (*executa)(KeydeskApp&);
};

const KeydeskApp::Modo KeydeskApp::kModos[] = {
    {"gui", [](const Opcoes& o) { return !o.gui.empty(); }, [](KeydeskApp& a) { return a.exibeGui(); }},
    {"login", [](const Opcoes& o) { return o.login; }, [](KeydeskApp& a) { return a.exibeLoginInicial(); }},
    {"addUser", [](const Opcoes& o) { return o.addUser; }, [](KeydeskApp& a) { return a.adicionaUsuario(); }},
    {"removeUser", [](const Opcoes& o) { return o.removeUser; }, [](KeydeskApp& a) { return a.removeUsuario(); }},
    {"addAuthCert", [](const Opcoes& o) { return o.addAuthCert; },
     [](KeydeskApp& a) { return a.adicionaCertificadoPreAutorizado(); }},
    {"removeAuthToken", [](const Opcoes& o) { return o.removeAuthToken; },
     [](KeydeskApp& a) { return a.removeCertificadoPreAutorizado(); }},
    {"installExtension", [](const Opcoes& o) { return o.installExtension; },
     [](KeydeskApp& a) { return InstallConfig::installExtension(a.opcoes_.showConfirmation), 0; }},
    {"uninstallExtension", [](const Opcoes& o) { return o.uninstallExtension; },
     [](KeydeskApp&) { return InstallConfig::uninstallExtension(), 0; }},
    {"registerKSP", [](const Opcoes& o) { return o.registerKSP; },
     [](KeydeskApp&) { return InstallConfig::registerKSP(), 0; }},
    {"unregisterKSP", [](const Opcoes& o) { return o.unregisterKSP; },
     [](KeydeskApp&) { return InstallConfig::unregisterKSP(InstallConfig::NOME_PROVIDER_KSP), 0; }},
    {"registerCSP", [](const Opcoes& o) { return o.registerCSP; },
     [](KeydeskApp&) { return InstallConfig::registerCSP(), 0; }},
    {"unregisterCSP", [](const Opcoes& o) { return o.unregisterCSP; },
     [](KeydeskApp&) { return InstallConfig::unregisterCSP(), 0; }},
    {"removeKms", [](const Opcoes& o) { return o.removeKms; }, [](KeydeskApp&) { return InstallConfig::removeKms(), 0; }},
    {"kspRemoveAllCerts", [](const Opcoes& o) { return o.kspRemoveAllCerts; },
     [](KeydeskApp&) { return InstallConfig::kspRemoveAllCerts(), 0; }},
    {"configuradorGui", nenhuma, [](KeydeskApp& a) { return a.executaConfiguradorGui(); }},
};

KeydeskApp::KeydeskApp()
{
    // Before init: options are "/name", as on Windows.
    setUnixOptions(false);
}

KeydeskApp::~KeydeskApp()
{
    for (std::string Opcoes::*segredo : kSegredos)
        API::Credenciais::apagaSegredo(opcoes_.*segredo);
}

void KeydeskApp::guardaVariaveisAmbiente()
{
    for (std::size_t i = 0; i < std::size(kVariaveis); ++i)
        g_variaveis[i] = Platform::SystemInfo::takeEnvironment(kVariaveis[i].variavel).value_or(std::string());
}

void KeydeskApp::aplicaVariaveisAmbiente()
{
    for (std::size_t i = 0; i < std::size(kVariaveis); ++i) {
        std::string& campo = opcoes_.*kVariaveis[i].campo;
        if (campo.empty())
            campo = g_variaveis[i];
        API::Credenciais::apagaSegredo(g_variaveis[i]);
        g_variaveis[i].clear();
    }
}

void KeydeskApp::initialize(Poco::Util::Application& self)
{
    loadConfiguration();
    Poco::Util::Application::initialize(self);
}

void KeydeskApp::uninitialize()
{
    Poco::Util::Application::uninitialize();
}

void KeydeskApp::reinitialize(Poco::Util::Application& self)
{
    Poco::Util::Application::reinitialize(self);
}

void KeydeskApp::defineOptions(Poco::Util::OptionSet& options)
{
    Poco::Util::Application::defineOptions(options);
    for (const LinhaOpcao& linha : kOpcoes)
        options.addOption(opcaoDe(linha).callback(Poco::Util::OptionCallback<KeydeskApp>(this, &KeydeskApp::trataOpcao)));
}

void KeydeskApp::trataOpcao(const std::string& nome, const std::string& valor)
{
    const LinhaOpcao* linha = std::find_if(std::begin(kOpcoes), std::end(kOpcoes),
                                           [&nome](const LinhaOpcao& l) { return nome == l.nome; });
    if (linha == std::end(kOpcoes))
        return;
    if (linha->flag)
        opcoes_.*linha->flag = true;
    else if (&(opcoes_.*linha->texto) != &valor)
        opcoes_.*linha->texto = valor;
}

namespace {

// Overwrites with "*" the end of the word that carries the secret (as "/password:x" or as the
// next word), in place.
template <class Palavra>
void mascara(Palavra& palavra, std::size_t tamanho, const std::string& segredo)
{
    if (tamanho >= segredo.size() && segredo.compare(0, std::string::npos, &palavra[tamanho - segredo.size()], segredo.size()) == 0)
        std::memset(&palavra[tamanho - segredo.size()], '*', segredo.size());
}

void apagaPalavras(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        std::memset(argv[i], '*', std::strlen(argv[i]));
}

// Wipes a text with its spare room too, where a longer text it held before may remain.
void apagaTexto(std::string& texto)
{
    texto.resize(texto.capacity());
    API::Credenciais::apagaSegredo(texto);
    texto.clear();
}

// The length of the longest whole option name that `palavra` begins with from `inicio`, in any
// letter case; 0 when it begins with none. An option error repeats no more of a word: what
// follows may be a value glued to the name, and a leading part of a name ("passw") may as well be
// the first letters of a value.
std::size_t nomeInteiroNoComeco(const std::string& palavra, std::size_t inicio)
{
    std::size_t maior = 0;
    for (const LinhaOpcao& linha : kOpcoes) {
        const std::size_t n = std::strlen(linha.nome);
        if (n > maior && inicio + n <= palavra.size() && Poco::icompare(palavra, inicio, n, std::string(linha.nome)) == 0)
            maior = n;
    }
    return maior;
}

// Whether a "/" word names an option as the framework reads one: its name, up to ":" or "=", is
// a leading part of an option name (of one option or of several), or the word begins with a whole
// option name. Taken as the value of the option before it, it is that option's value gone
// missing (an empty variable in a script), with the next option's own value, a secret perhaps,
// kept as a value no one wipes.
bool nomeiaOpcao(const std::string& palavra)
{
    if (palavra.size() < 2 || palavra[0] != '/')
        return false;
    const std::size_t n = std::min(palavra.find_first_of(":=", 1), palavra.size()) - 1;
    return nomeInteiroNoComeco(palavra, 1) > 0
           || (n > 0 && std::any_of(std::begin(kOpcoes), std::end(kOpcoes), [&](const LinhaOpcao& linha) {
                  return n <= std::strlen(linha.nome) && Poco::icompare(palavra, 1, n, std::string(linha.nome, n)) == 0;
              }));
}

std::string naPalavra(std::size_t posicao)
{
    return " (palavra " + std::to_string(posicao) + ")";
}

// The text of an option error in the "/" word at `posicao`: its kind, the whole option name the
// word begins with (as typed, and "..." when the word goes on) or none, and the word's position;
// never the framework's message, which holds the rest of the word.
std::string textoDoErroDeOpcao(const Poco::Util::OptionException& e, const std::string& palavra, std::size_t posicao)
{
    const std::size_t n = nomeInteiroNoComeco(palavra, 1);
    std::string texto = e.name();
    if (n > 0)
        texto += ": " + palavra.substr(1, n) + (1 + n < palavra.size() ? "..." : "");
    return texto + naPalavra(posicao);
}

// A word that is neither an option nor an option's value ("--password=x", "-p x", a value put in
// the wrong place): shown by its position alone, since it may be all value.
std::string textoDaPalavraSolta(std::size_t posicao)
{
    return "Palavra que não é opção nem valor de opção (as opções começam com \"/\")" + naPalavra(posicao);
}

// What the command line says, read as the framework will read it: the option error in words
// safe to show (empty when none), and for each word how much of its end is a secret value.
struct Leitura {
    std::string erro;
    std::vector<std::size_t> segredo;
};

Leitura leLinhaDeComando(const std::vector<std::string>& palavras)
{
    Poco::Util::OptionSet opcoes;
    for (const LinhaOpcao& linha : kOpcoes)
        opcoes.addOption(opcaoDe(linha));
    Poco::Util::OptionProcessor processador(opcoes);
    processador.setUnixStyle(false);
    Leitura leitura;
    leitura.segredo.assign(palavras.size(), 0);
    std::string nome, valor;
    std::size_t i = 1;
    // Whether the word before took no value of its own, so that this word is its value.
    bool valorAdiado = false;
    try {
        for (; i < palavras.size() && leitura.erro.empty(); ++i) {
            if (valorAdiado && nomeiaOpcao(palavras[i])) {
                leitura.erro = textoDoErroDeOpcao(Poco::Util::MissingArgumentException(std::string()), palavras[i - 1], i - 1)
                               + ": a palavra " + std::to_string(i) + " é outra opção, não o seu valor";
                break;
            }
            // The word that names the option: the one before, when this one is its value.
            const std::size_t palavraDaOpcao = valorAdiado ? i - 1 : i;
            nome.clear();
            valor.clear();
            const bool opcao = processador.process(palavras[i], nome, valor);
            // The framework names the option once its value is read, in the next word.
            valorAdiado = opcao && nome.empty();
            if (!opcao) {
                leitura.erro = textoDaPalavraSolta(i);
            } else if (nome == "gui" && !nomeiaGui(palavras[1].c_str())) {
                // Only the first word makes a dialog process at start; a later one would run the
                // dialog without it.
                leitura.erro = "\"/gui\" só é aceito como a primeira palavra da linha de comando"
                               + naPalavra(palavraDaOpcao);
            } else {
                const LinhaOpcao* linha = std::find_if(std::begin(kOpcoes), std::end(kOpcoes),
                                                       [&nome](const LinhaOpcao& l) { return nome == l.nome; });
                if (linha != std::end(kOpcoes) && carregaSegredo(*linha))
                    leitura.segredo[i] = valor.size();
            }
        }
        if (leitura.erro.empty())
            processador.checkRequired();
    } catch (const Poco::Util::OptionException& e) {
        // checkRequired's error (a last option without its value) is the last word's.
        const std::size_t onde = std::min(i, palavras.size() - 1);
        leitura.erro = textoDoErroDeOpcao(e, palavras[onde], onde);
    }
    apagaTexto(nome);
    apagaTexto(valor);
    return leitura;
}

// Every local user reads a process's words for as long as it runs, and the start-up may wait
// long (the store's checks, a display that does not answer): the words are copied and
// overwritten before anything else, their secret values, or every word after an option error.
// The framework reads the copy.
class LinhaDeComando {
public:
    LinhaDeComando(int argc, char** argv)
    {
        if (argc < 1)
            palavras_.push_back("keydesk");
        for (int i = 0; i < argc; ++i)
            palavras_.push_back(argv[i]);
        Leitura leitura = leLinhaDeComando(palavras_);
        erro_ = std::move(leitura.erro);
        if (!erro_.empty())
            apagaPalavras(argc, argv);
        else
            for (int i = 1; i < argc; ++i)
                std::memset(argv[i] + palavras_[i].size() - leitura.segredo[i], '*', leitura.segredo[i]);
        for (std::string& palavra : palavras_)
            ponteiros_.push_back(palavra.data());
        ponteiros_.push_back(nullptr);
    }
    ~LinhaDeComando()
    {
        for (std::string& palavra : palavras_)
            apagaTexto(palavra);
    }
    LinhaDeComando(const LinhaDeComando&) = delete;
    LinhaDeComando& operator=(const LinhaDeComando&) = delete;

    int argc() const { return static_cast<int>(palavras_.size()); }
    char** argv() { return ponteiros_.data(); }
    // The option error, safe to show; empty when the options are sound.
    const std::string& erro() const { return erro_; }
    // Whether "/gui" is asked: in the first word, as keyhub writes it. Only then does the
    // start-up make a dialog process (the answer's descriptor, the tie to the caller); a later
    // word may be another option's value ("/password /g"), and "/gui" elsewhere is an error.
    bool pedidoGui() const { return palavras_.size() >= 2 && nomeiaGui(palavras_[1].c_str()); }

private:
    std::vector<std::string> palavras_;
    std::vector<char*> ponteiros_;
    std::string erro_;
};

} // namespace

void KeydeskApp::apagaSegredosDaLinhaDeComando(int argc, char** argv)
{
    auto& copia = const_cast<ArgVec&>(Application::argv());
    for (std::string Opcoes::*campo : kSegredos) {
        const std::string& segredo = opcoes_.*campo;
        if (segredo.empty())
            continue;
        for (int i = 1; i < argc; ++i)
            mascara(argv[i], std::strlen(argv[i]), segredo);
        for (std::string& palavra : copia)
            mascara(palavra, palavra.size(), segredo);
    }
    igualaConfiguracaoAosArgumentos();
}

void KeydeskApp::apagaLinhaDeComando(int argc, char** argv)
{
    apagaPalavras(argc, argv);
    auto& copia = const_cast<ArgVec&>(Application::argv());
    for (std::size_t i = 1; i < copia.size(); ++i)
        std::fill(copia[i].begin(), copia[i].end(), '*');
    igualaConfiguracaoAosArgumentos();
}

void KeydeskApp::igualaConfiguracaoAosArgumentos()
{
    // The framework keeps the command line twice besides the process's own words: its list of
    // arguments and its configuration ("application.argv[n]"). Each is overwritten in place
    // rather than replaced, so that its buffer does not go back to the heap with the secret.
    const ArgVec& copia = Application::argv();
    for (std::size_t i = 0; i < copia.size(); ++i) {
        const std::string chave = "application.argv[" + std::to_string(i) + "]";
        if (!config().hasProperty(chave))
            continue;
        std::string guardada = config().getRawString(chave);
        // The same length: the stored text is assigned into its own buffer.
        if (guardada != copia[i])
            config().setString(chave, copia[i]);
        API::Credenciais::apagaSegredo(guardada);
    }
}

bool KeydeskApp::encerraTarefas(std::chrono::milliseconds limite)
{
    Poco::TaskManager& tarefas = Plugin::Gui::getTaskManager();
    tarefas.cancelAll();
    // Nobody waits for a portal renewal any more. One sent by its own process goes on there
    // and stores its answer; one sent from this process (that process could not start) goes on
    // and is waited for (its own limit bounds it): the portal has spent the stored refresh
    // token by the time it answers.
    OperacoesWebService::interrompeRenovacoes(true);
    // The loop runs meanwhile: a task that waits for the GTK thread (a box, a progress step)
    // gets it and ends.
    const bool terminadas = Plugin::ThreadGtk::aguardaTarefas(tarefas, limite);
    const bool renovadas = OperacoesWebService::aguardaRenovacoes(OperacoesWebService::limiteDaRenovacao());
    OperacoesWebService::interrompeRenovacoes(false);
    if (!renovadas)
        Poco::Logger::get("iniciaAplicacao")
            .warning("Renovação do token do portal ainda em curso: o processo termina sem ela");
    if (!terminadas)
        Poco::Logger::get("iniciaAplicacao")
            .warning("Tarefas ainda em execução após " + std::to_string(limite.count()) + " ms: o processo termina sem elas");
    if (!terminadas || !renovadas)
        return false;
    Plugin::Gui::encerraTaskManager();
    return true;
}

int KeydeskApp::main(const std::vector<std::string>&)
{
    aplicaVariaveisAmbiente();
    const Modo& modo = *std::find_if(std::begin(kModos), std::end(kModos),
                                     [this](const Modo& m) { return m.escolhido(opcoes_); });
    Poco::Logger& log = logDe("main");
    log.information(std::string("[CLI] modo=") + modo.nome);
    // "silence": no window at all during the mode, not even the boxes and prompts of the
    // operations it calls; what they would show goes to the log. A mode without a screen the
    // same, except that its boxes still reach standard error (caixaOuTexto).
    const bool dialogo = std::string(modo.nome) == "gui";
    const bool quieto = opcoes_.silence || (!g_temDisplay && !dialogo);
    if (quieto) {
        App::Exibidores quietos = exibidoresQuietos();
        if (!opcoes_.silence)
            quietos.alerta = [](const std::string& m, const std::string& t, void*) { caixaOuTexto(m, t); };
        App::defineExibidores(std::move(quietos));
    }
    if (!dialogo)
        atendeDialogosNesteProcesso(quieto);
    // A database of a newer manager was replaced at this start: its copy is where the user's
    // accounts and keys are, and only the manager tells the user so. The newer version reads the
    // database at its place, never the copy: the copy has to be put back there.
    Conf::VudIvaConf& conf = Conf::VudIvaConf::getInstance(false);
    const std::string copia = conf.copiaDoBancoSubstituido();
    if (!copia.empty() && !dialogo) {
        const std::string texto = Internacionalizacao::i18n(
            "Os dados deste computador eram de uma versão mais nova do !{SISTEMA_KMS_NOME} e foram substituídos "
            "pelos de uma instalação nova. Uma cópia foi guardada em:\n") + copia
            + "\nPara recuperar suas contas e chaves, instale novamente a versão mais nova e, com os programas que "
              "usam o KMS fechados, coloque essa cópia no lugar de:\n" + conf.dbPath();
        log.warning(texto);
        informa(texto);
    }
    // What leaves a mode is logged and, unless told to keep quiet, shown; the process then
    // ends with the failure code.
    const auto falha = [&](const std::string& texto) {
        log.error(texto);
        if (!opcoes_.silence) {
            try {
                App::exibeAlerta(Internacionalizacao::i18n("Erro no gerenciador de chaves !{SISTEMA_KMS_NOME}!"),
                                 "Atenção!");
            } catch (const std::exception& e) {
                log.error(std::string("Erro ao exibir a mensagem: ") + e.what());
            }
        }
        return static_cast<int>(SAIDA_FALHA);
    };
    const Qor::Boundary<int> saidas{
        Qor::Boundary<int>::on<Qor::Exception>([&](const Qor::Exception& e) { return falha("Erro: " + e.fullText()); }),
        Qor::Boundary<int>::on<Poco::Exception>([&](const Poco::Exception& e) { return falha("Erro: " + e.displayText()); }),
        Qor::Boundary<int>::on<std::exception>(
            [&](const std::exception& e) { return falha(std::string("Erro inesperado: ") + e.what()); }),
    };
    return saidas.call("main", [&] { return modo.executa(*this); });
}

void KeydeskApp::informa(const std::string& texto) const
{
    if (!opcoes_.silence)
        App::exibeAlerta(texto, "Atenção!");
}

// --- "/gui" ---

int KeydeskApp::exibeGui()
{
    if (!g_resposta)
        g_resposta = Platform::AnswerPipe::takeStandardOutput();
    ServidorGui::Resposta resposta;
    try {
        // "-": the request was too long for an argument and comes on standard input.
        std::string pedido = opcoes_.gui == "-" ? Platform::readStandardInput(kMaiorPedido) : opcoes_.gui;
        resposta = ServidorGui::responde(pedido);
        API::Credenciais::apagaSegredo(pedido);
    } catch (const Platform::PlatformError& e) {
        logDe("exibeGui").error(std::string("[GUI] exibeGui excecao: ") + e.what());
        resposta = ServidorGui::Resposta("8", ServidorGui::SAIDA_FALHA);
    }
    try {
        g_resposta->write(resposta.texto);
        g_resposta->close();
    } catch (const Platform::PlatformError& e) {
        logDe("exibeGui").error(std::string("[GUI] resposta não entregue: ") + e.what());
    }
    return resposta.codigoSaida;
}

// --- the windowed manager ---

int KeydeskApp::executaConfiguradorGui()
{
    if (!g_temDisplay)
        throw ExcecaoSistema("Sem tela disponível (DISPLAY): o gerenciador não pode abrir a janela", 0);
    configuradorGui();
    return SAIDA_OK;
}

void KeydeskApp::configuradorGui()
{
    if (!InstanciaUnica::tentaAdquirir())
        return;
    try {
        const App::Exibidores anteriores = Plugin::instalaExibidoresGtk();
        struct Restaura {
            const App::Exibidores& e;
            ~Restaura() { App::defineExibidores(e); }
        } restaura{anteriores};
        Plugin::QorTascorDlg janela;
        InstanciaUnica::registraJanelaPrincipal(janela.obtemJanela());
        Plugin::Gui::verificaNovaVersaoGerenciador(false, false);
        {
            // One pass over the log folder while the window is open; stopped when it closes.
            const LimpezaLog limpeza;
            janela.exibeDlg(nullptr, false, true);
        }
    } catch (const std::exception& e) {
        logDe("configuradorGui").error(e.what());
        Plugin::RelatorioSuporteDlg::exibeRelatorioErro("App Desktop", false);
    }
    InstanciaUnica::libera();
}

// --- account and pre-authorisation modes ---

int KeydeskApp::exibeLoginInicial()
{
    if (Conf::VudIvaConf::getInstance(false).numeroCompartimentos(false) != 0)
        return SAIDA_OK;
    // The mode ends when the dialog closes, whether an account was added or not.
    dialogoLogin(opcoes_.silence, std::string());
    return SAIDA_OK;
}

int KeydeskApp::adicionaUsuario()
{
    if (!opcoes_.userLogin.empty() && !opcoes_.password.empty()) {
        App::OperacoesWebServiceApp::loginKMS(opcoes_.userLogin, opcoes_.password, nullptr);
        return SAIDA_OK;
    }
    if (!opcoes_.userLogin.empty() && !opcoes_.token.empty()) {
        // A refresh token alone: the access token is renewed from it before the first request.
        App::OperacoesWebServiceApp::loginKMSRefreshToken(opcoes_.userLogin, opcoes_.token, nullptr);
        return SAIDA_OK;
    }
    dialogoLogin(opcoes_.silence, opcoes_.userLogin);
    return SAIDA_OK;
}

int KeydeskApp::removeUsuario()
{
    Poco::Logger& log = logDe("removeUsuario");
    if (opcoes_.userLogin.empty()) {
        const std::string texto = "Deve ser informado \"userLogin\".";
        log.error(texto);
        informa(texto);
        return SAIDA_ENTRADA_FALTANDO;
    }
    // A pre-authorisation the service did not revoke may still sign there: the removal is done
    // here, but it is not a success.
    const auto naoRevogados = App::OperacoesWebServiceApp::removeUsuarioKMS(opcoes_.userLogin, opcoes_.silence);
    return naoRevogados.empty() ? SAIDA_OK : SAIDA_FALHA;
}

int KeydeskApp::adicionaCertificadoPreAutorizado()
{
    Poco::Logger& log = logDe("adicionaCertificadoPreAutorizado");
    if (opcoes_.uuidCertificate.empty() || opcoes_.signAuthToken.empty() || opcoes_.token.empty()) {
        const std::string texto = "Deve ser informado uuid do certificado \"uuidCertificate\", token de autorização "
                                  "\"signAuthToken\" e token do portal \"token\".";
        log.error(texto);
        informa(texto);
        return SAIDA_ENTRADA_FALTANDO;
    }
    // The token is stored with an expiry the store accepts: the period given, else the longest
    // a signing dialog offers.
    unsigned int validade = kValidadeTokenPadrao;
    if (!opcoes_.signAuthTokenValidity.empty()
        && (!Poco::NumberParser::tryParseUnsigned(opcoes_.signAuthTokenValidity, validade) || validade == 0
            || validade > kValidadeTokenMaxima)) {
        const std::string texto = "Validade do token de autorização \"signAuthTokenValidity\" inválida: informe os "
                                  "segundos, de 1 a " + std::to_string(kValidadeTokenMaxima) + ".";
        log.error(texto);
        informa(texto);
        return SAIDA_ENTRADA_FALTANDO;
    }
    Conf::VudIvaConf& conf = Conf::VudIvaConf::getInstance(false);
    const API::AutenticacaoQOrCloud portal =
        OperacoesWebService::convertAuthQOrCloud(conf.getPortalWs(false)->renovaAccessToken(opcoes_.token));
    const std::shared_ptr<API::Compartimento> compartimento =
        conf.getKmsService(false)->obtemCompartimentoDaChave(opcoes_.uuidCertificate, portal);

    // The account that already holds this compartment keeps it (a rerun, or a run after
    // "addUser"); otherwise the compartment's identifier names a new one.
    std::string conta = conf.userNameDoCompartimento(*compartimento);
    if (conta.empty())
        conta = compartimento->getIdentificador();
    if (!conf.existeUsuario(conta))
        conf.adicionaUsuario(Conf::UsuarioKMS(conta, portal, {compartimento}));
    else {
        conf.alteraTokenUsuario(conta, portal);
        conf.setCompartimento(*compartimento, conta);
    }
    OperacoesWebService::atualizarTokenCache(conta, portal);

    // The uuid as typed may differ in letter case from the service's; the service's names the
    // key from here on, so that signing finds the token.
    const auto& chaves = compartimento->getChaves();
    const auto chave = std::find_if(chaves.begin(), chaves.end(), [this](const auto& c) {
        return Poco::icompare(c->getUuid(), opcoes_.uuidCertificate) == 0;
    });
    if (chave == chaves.end()) {
        const std::string texto = "Não foi possível autorizar assinaturas para este certificado.\nChave "
                                  + opcoes_.uuidCertificate + " não encontrada no compartimento.";
        log.error(texto);
        informa(texto);
        return SAIDA_FALHA;
    }
    const API::Chave& escolhida = **chave;
    if (escolhida.possuiRestricaoUso()) {
        log.warning("[CLI][restricaoDeUso] Pré-autorização por certificado bloqueada: chave=" + escolhida.getUuid()
                    + " compartimento=" + compartimento->getUuid() + " produto='"
                    + escolhida.getProdutoRestricaoUso() + "'");
        const std::string texto = "Não foi possível autorizar assinaturas para este certificado.\n"
                                  + Conf::mensagemRestricaoDeUso(escolhida.getProdutoRestricaoUso());
        log.error(texto);
        informa(texto);
        return SAIDA_FALHA;
    }
    conf.tokenAssinatura(escolhida.getUuid(),
                         API::Credenciais::TokenAssinatura(opcoes_.signAuthToken, opcoes_.signAuthTokenUuid,
                                                           opcoes_.aplication),
                         Platform::Clock::now() + validade, true);
    KSP::ConfiguradorKSP::getInstance().adicionaCertificado(*compartimento, escolhida);
    const std::string texto = "Certificado configurado para realizar assinaturas neste computador.\nUsuário: "
                              + API::montaNomeComDescricao(*compartimento) + "\nIdentificador: "
                              + escolhida.getIdentificador();
    log.information(texto);
    informa(texto);
    return SAIDA_OK;
}

int KeydeskApp::removeCertificadoPreAutorizado()
{
    Poco::Logger& log = logDe("removeCertificadoPreAutorizado");
    if (opcoes_.uuidCertificate.empty() && opcoes_.uuidCompartimento.empty()) {
        const std::string texto = "Deve ser informado uuid do certificado \"uuidCertificate\" ou \"uuidCompartimento\".";
        log.error(texto);
        informa(texto);
        return SAIDA_ENTRADA_FALTANDO;
    }
    Conf::VudIvaConf& conf = Conf::VudIvaConf::getInstance(false);
    const bool tokenChave = !opcoes_.uuidCertificate.empty()
                            && conf.existeTokenAssinatura(opcoes_.uuidCertificate, opcoes_.aplication);
    const bool tokenCompartimento = !opcoes_.uuidCompartimento.empty()
                                    && conf.existeTokenAssinaturaCompartimento(opcoes_.uuidCompartimento);
    if (!tokenChave && !tokenCompartimento) {
        const std::string texto = "Token de assinatura não encontrado para a chave ou compartimento:\nUuid Chave: "
                                  + opcoes_.uuidCertificate + "\nUuid Compartimento:" + opcoes_.uuidCompartimento;
        log.error(texto);
        informa(texto);
        return SAIDA_FALHA;
    }
    bool compartimentoRemovido = false;
    int saida = SAIDA_OK;
    if (tokenChave) {
        const std::shared_ptr<API::Compartimento> compartimento =
            conf.getCompartimentoDaChave(opcoes_.uuidCertificate, false);
        const std::shared_ptr<API::Chave> chave = conf.getChave(opcoes_.uuidCertificate, true);
        // The whole account leaves this computer: each of its pre-authorisations is revoked
        // first, not only this key's.
        const std::string conta = conf.userNameDoCompartimento(*compartimento);
        if (!App::OperacoesWebServiceApp::removeUsuarioKMS(conta, opcoes_.silence).empty())
            saida = SAIDA_FALHA;
        compartimentoRemovido =
            tokenCompartimento
            && conf.userNameDoCompartimento(*conf.obtemCompartimento(opcoes_.uuidCompartimento, false, false)).empty();
        const std::string texto = "Autorização para realizar assinatura removida.\nUsuário: "
                                  + API::montaNomeComDescricao(*compartimento) + "\nIdentificador: "
                                  + chave->getIdentificador();
        log.information(texto);
        informa(texto);
    }
    // A compartment that left with its account has no token left to withdraw.
    if (tokenCompartimento && !compartimentoRemovido) {
        const std::shared_ptr<API::Compartimento> compartimento =
            conf.obtemCompartimento(opcoes_.uuidCompartimento, false, false);
        OperacoesWebService::removerTokenPreAutorizacaoCompartimento(*compartimento);
        if (conf.existeTokenAssinaturaCompartimento(opcoes_.uuidCompartimento)) {
            log.error("[KMS][REVOG] pré-autorização do compartimento não revogada no serviço: "
                      + opcoes_.uuidCompartimento);
            return SAIDA_FALHA;
        }
        const std::string texto = "Autorização para realizar assinatura no compartimento removida.\nUsuário: "
                                  + API::montaNomeComDescricao(*compartimento);
        log.information(texto);
        informa(texto);
    }
    return saida;
}

// --- the process frame ---

int iniciaAplicacao(int argc, char** argv)
{
    LinhaDeComando linha(argc, argv);
    // PINs, passwords and tokens pass through every role of this process.
    if (const int erro = Platform::SystemInfo::keepMemoryPrivate())
        std::cerr << "keydesk: memória do processo não protegida: " << Platform::SystemInfo::errorText(erro) << std::endl;
    KeydeskApp::guardaVariaveisAmbiente();
    const bool gui = linha.pedidoGui();
    if (gui) {
        // Before anything else can print: the answer has a descriptor of its own.
        try {
            g_resposta = Platform::AnswerPipe::takeStandardOutput();
            // A caller that crashed leaves its dialog: the dialog ends without an answer.
            if (!g_resposta->tieToCaller([] { std::_Exit(KeydeskApp::SAIDA_FALHA_GUI); }))
                return KeydeskApp::SAIDA_FALHA_GUI;
        } catch (const Platform::PlatformError& e) {
            std::cerr << "keydesk: " << e.what() << std::endl;
            return KeydeskApp::SAIDA_FALHA_GUI;
        }
        // A dialog for a host application: the interactive half of the migration waits for
        // the manager's own start.
        MigracaoPreV410::defineProcessoGerenciador(false);
    }

    try {
        iniciaUmaVez();
    } catch (const std::exception& e) {
        const Qor::Exception* qor = dynamic_cast<const Qor::Exception*>(&e);
        const Poco::Exception* poco = dynamic_cast<const Poco::Exception*>(&e);
        std::cerr << "keydesk: não foi possível iniciar: "
                  << (qor ? qor->fullText() : poco ? poco->displayText() : std::string(e.what())) << std::endl;
        if (gui) {
            respondeFalhaDeInicio();
            return KeydeskApp::SAIDA_FALHA_GUI;
        }
        return KeydeskApp::SAIDA_CONFIGURACAO;
    }
    if (!linha.erro().empty()) {
        // An option error waits for nothing else (a display, a mode): it goes to the log, then
        // to the terminal.
        Poco::Logger::get("iniciaAplicacao").error(linha.erro());
        std::cerr << "keydesk: " << linha.erro() << std::endl;
        fechaBanco();
        g_resposta.reset();
        return KeydeskApp::SAIDA_CONFIGURACAO;
    }

    Platform::SystemInfo::setEnvironment("GTK_CSD", "0");
    deixaTelaMuda();
    // Without a screen (SSH, a provisioning script) the command-line modes still run.
    g_temDisplay = gtk_init_check(nullptr, nullptr);
    if (g_temDisplay) {
        g_type_class_ref(GTK_TYPE_ENTRY);
        g_signal_add_emission_hook(g_signal_lookup("paste-clipboard", GTK_TYPE_ENTRY), 0, ganchoColarTexto, nullptr,
                                   nullptr);
        Plugin::instalaJanelasGui();
    } else {
        Poco::Logger::get("iniciaAplicacao").information("Sem tela (DISPLAY): diálogos indisponíveis");
        Plugin::instalaChecagemVinculo();
    }
    App::Exibidores exibidores;
    exibidores.alerta = [](const std::string& m, const std::string& t, void*) { caixaOuTexto(m, t); };
    App::defineExibidores(exibidores);

    // The framework's constructor installs a console channel as the root's: the process keeps
    // writing into the store's log.
    Poco::Channel::Ptr canal = Poco::Logger::root().getChannel();
    int saida = KeydeskApp::SAIDA_OK;
    {
        Poco::AutoPtr<KeydeskApp> app(new KeydeskApp);
        Poco::Logger::setChannel("", canal);
        try {
            try {
                app->init(linha.argc(), linha.argv());
            } catch (...) {
                // Words that are not read as options may be anything, a secret too.
                apagaPalavras(argc, argv);
                app->apagaLinhaDeComando(linha.argc(), linha.argv());
                throw;
            }
            app->apagaSegredosDaLinhaDeComando(linha.argc(), linha.argv());
            saida = app->run();
        } catch (const Poco::Util::OptionException& e) {
            // The command line was read before without this error: its kind only, the
            // framework's message holds the word.
            app->logger().error(e.name());
            std::cerr << "keydesk: " << e.name() << std::endl;
            saida = KeydeskApp::SAIDA_CONFIGURACAO;
        } catch (const Poco::Exception& e) {
            app->logger().error(e.displayText());
            saida = KeydeskApp::SAIDA_CONFIGURACAO;
        } catch (const std::exception& e) {
            app->logger().error(e.what());
            saida = KeydeskApp::SAIDA_CONFIGURACAO;
        }
        const bool terminou = KeydeskApp::encerraTarefas(gui ? kEsperaTarefasGui : kEsperaTarefas);
        fechaBanco();
        if (!terminou) {
            // Threads still running must not meet the static destructors.
            std::fflush(nullptr);
            std::_Exit(saida);
        }
    }
    g_resposta.reset();
    return saida;
}

} // namespace Qor::KMS
