#include <Qor/KMS/Plugin/Gui.h>

#include "GuiInterno.h"

#include <Qor/KMS/Conf/Excecoes.h>
#include <Qor/KMS/Conf/Util.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Plugin/Excecoes.h>
#include <Qor/KMS/Util.h>
#include <Qor/Platform/ForkHandlers.h>
#include <Qor/Platform/Interruption.h>
#include <Qor/Platform/ProcessRunner.h>

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Path.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>

namespace Qor::KMS::Plugin {

namespace {

// How often a dialog asked for under a Desistencia looks whether its request was given up: a
// predicate of the caller's, which cannot wake the wait itself.
constexpr std::chrono::milliseconds kFatiaDaDesistencia(200);
// Far beyond any real answer (signatures and a QR image); a child that writes without end
// must not take the host's memory with it.
constexpr std::size_t kMaiorResposta = 64 * 1024 * 1024;

std::atomic<bool> g_loginDesabilitado{false};
std::atomic<long long> g_limiteDialogoMs{10 * 60 * 1000};

// The dialog processes this process waits for, and whether the module's end closed the way to
// new ones (encerraDialogos, until reabreDialogos). Never destroyed: a host's thread may still
// ask for a dialog at its exit.
struct Dialogos {
    std::mutex trava;
    bool encerrados = false;
    std::set<Platform::Interruption*> abertos;
    // The dialogs listed whose process is being started, outside the guard: the module's end
    // waits for them, so that none starts once it has run.
    int iniciando = 0;
    std::condition_variable iniciados;
};
Dialogos& g_dialogos = *new Dialogos;
// How long the module's end waits for the starts under way.
constexpr std::chrono::seconds kEsperaDosInicios{10};

std::mutex g_travaAtendente;
std::mutex g_caminhoMutex;

// A fork waits for the guards of the bridge, each held for a few steps that end by themselves (a
// copy, a list's change), so that a child finds them unheld; the parent's dialogs are not the
// child's to end.
void tomaDialogosNoFork()
{
    g_caminhoMutex.lock();
    g_travaAtendente.lock();
    g_dialogos.trava.lock();
}
void soltaDialogosNoPai()
{
    g_dialogos.trava.unlock();
    g_travaAtendente.unlock();
    g_caminhoMutex.unlock();
}
void soltaDialogosNoFilho()
{
    new (&g_dialogos.abertos) std::set<Platform::Interruption*>;
    g_dialogos.iniciando = 0;
    new (&g_dialogos.iniciados) std::condition_variable;
    soltaDialogosNoPai();
}
const bool g_dialogosNoFork =
    (Platform::ForkHandlers::add(&tomaDialogosNoFork, &soltaDialogosNoPai, &soltaDialogosNoFilho),
     Platform::ForkHandlers::addGuard(g_caminhoMutex), Platform::ForkHandlers::addGuard(g_travaAtendente),
     Platform::ForkHandlers::addGuard(g_dialogos.trava), true);

// One dialog process among the open ones, from just before its start to its end. It is listed
// before the start, so that cancelaDialogos and encerraDialogos reach it from then on; the start
// itself runs outside the list's guard (it makes statics and opens sections, which wait for a
// fork whose prepare takes the guard), and encerraDialogos waits for it.
class DialogoAberto {
public:
    DialogoAberto()
    {
        std::lock_guard<std::mutex> trava(g_dialogos.trava);
        if (g_dialogos.encerrados)
            throw ExcecaoOperacaoCancelada(0);
        g_dialogos.abertos.insert(&fim_);
        ++g_dialogos.iniciando;
    }
    ~DialogoAberto()
    {
        std::lock_guard<std::mutex> trava(g_dialogos.trava);
        if (iniciando_)
            fimDoInicio();
        g_dialogos.abertos.erase(&fim_);
    }
    DialogoAberto(const DialogoAberto&) = delete;
    DialogoAberto& operator=(const DialogoAberto&) = delete;

    // The process has started (or its start failed).
    void iniciado()
    {
        std::lock_guard<std::mutex> trava(g_dialogos.trava);
        if (iniciando_)
            fimDoInicio();
    }
    const Platform::Interruption& fim() const { return fim_; }

private:
    void fimDoInicio()
    {
        iniciando_ = false;
        if (--g_dialogos.iniciando == 0)
            g_dialogos.iniciados.notify_all();
    }

    Platform::Interruption fim_;
    bool iniciando_ = true;
};

// The innermost Desistencia of each thread; each holds the one around it.
thread_local const Gui::Desistencia* t_desistencia = nullptr;

// Never destroyed, as the paths below: a host's thread may still ask for a dialog at its exit.
Gui::Atendente& g_atendente = *new Gui::Atendente;

Gui::Atendente atendenteAtual()
{
    std::lock_guard<std::mutex> l(g_travaAtendente);
    return g_atendente;
}

// The installation key as the installation-folder lookup reads it, for the message.
const char* const kChaveInstalacaoCompleta = "HKEY_LOCAL_MACHINE\\SOFTWARE\\\\Velmora\\\\Velmora PSC";

// What each result code of the first answer line makes of the call.
struct ResultadoGui {
    int codigo;
    const char* texto; // the call's result; nullptr: the answer itself, or the exception below
    void (*lanca)();
};

const ResultadoGui kResultados[] = {
    {0, nullptr, nullptr},
    {1, "OP1", nullptr},
    {2, "OP2", nullptr},
    {3, "OP3", nullptr},
    {4, nullptr, [] { throw ExcecaoOperacaoCancelada(0); }},
    {5, "sim", nullptr},
    {6, "nao", nullptr},
    {7, nullptr, [] { throw ExcecaoParametrosInvalido(0); }},
    {Gui::RESPOSTA_SEM_JANELA, nullptr, [] { throw ExcecaoSemJanela(0); }},
};

// The first line as a 32-bit number, read as the standard string-to-int conversion reads it.
int codigoDaPrimeiraLinha(const std::string& resposta)
{
    const std::string primeira = resposta.substr(0, resposta.find('\n'));
    if (primeira.empty())
        throw std::runtime_error("GUI process returned empty output");
    try {
        return std::stoi(primeira);
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument("invalid stoi argument");
    } catch (const std::out_of_range&) {
        throw std::out_of_range("stoi argument out of range");
    }
}

// Runs the program until it ends, the dialog limit passes, its request is given up or
// cancelaDialogos or encerraDialogos reaches it; all but the first end it and throw
// ExcecaoOperacaoCancelada. An endless answer ends it too. The wait wakes at the program's end,
// at the limit and at the cancel; only a Desistencia is looked at now and then.
void aguardaDialogo(Platform::RunningProcess& processo, const Platform::Interruption& fim, Poco::Logger& log)
{
    const auto limite = Gui::limiteDialogo();
    const auto prazo = std::chrono::steady_clock::now() + limite;
    processo.limitOutput(kMaiorResposta);
    for (;;) {
        std::optional<std::chrono::milliseconds> espera;
        if (limite.count() > 0)
            espera = std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                prazo - std::chrono::steady_clock::now()));
        if (t_desistencia != nullptr)
            espera = espera ? std::min(*espera, kFatiaDaDesistencia) : kFatiaDaDesistencia;
        const bool terminou = processo.waitInterruptible(espera, fim);
        if (processo.outputExceeded()) {
            processo.terminate();
            throw std::runtime_error("GUI process answer larger than " + std::to_string(kMaiorResposta) + " bytes");
        }
        if (terminou)
            return;
        const bool cancelado = fim.raised();
        const bool desistiu = Gui::Desistencia::houve();
        const bool esgotado = limite.count() > 0 && std::chrono::steady_clock::now() >= prazo;
        if (!cancelado && !desistiu && !esgotado)
            continue;
        processo.terminate();
        log.warning(cancelado   ? std::string("[GUI] Diálogo encerrado: os diálogos do processo foram cancelados")
                    : desistiu ? std::string("[GUI] Diálogo encerrado: o pedido de que tratava foi abandonado")
                               : "[GUI] Diálogo encerrado: sem resposta após " +
                                     std::to_string(limite.count() / 1000) + " s");
        throw ExcecaoOperacaoCancelada(0);
    }
}

} // namespace

namespace GuiInterno {

std::vector<std::string> divide(const std::string& texto, char separador)
{
    std::vector<std::string> pecas;
    std::size_t inicio = 0;
    while (true) {
        const std::size_t fim = texto.find(separador, inicio);
        if (fim == std::string::npos) {
            pecas.push_back(texto.substr(inicio));
            return pecas;
        }
        pecas.push_back(texto.substr(inicio, fim - inicio));
        inicio = fim + 1;
    }
}

std::vector<std::string> linhas(const std::string& resposta)
{
    return divide(resposta, '\n');
}

const std::string& linha(const std::vector<std::string>& linhas, std::size_t indice)
{
    if (indice >= linhas.size())
        throw Poco::RangeException("a resposta da GUI não tem a linha " + std::to_string(indice));
    return linhas[indice];
}

void semLinhasAlem(const std::vector<std::string>& linhas, std::size_t quantas)
{
    if (linhas.size() > quantas + 1 || (linhas.size() == quantas + 1 && !linhas.back().empty()))
        throw ExcecaoKmsPluginGui("a resposta da GUI tem mais de " + std::to_string(quantas) + " linhas", 0);
}

std::string valor(const std::string& linha)
{
    if (linha.empty())
        throw std::out_of_range("GUI answer line without CR LF");
    // Dropping the last character of a line without its CR would lose a real one.
    if (linha.back() != '\r')
        throw std::runtime_error("GUI answer line without CR LF");
    return linha.substr(0, linha.size() - 1);
}

std::string base64(const std::string& texto)
{
    std::string bytes;
    if (!Util::base64DecoderChecked(texto, bytes))
        throw Poco::DataFormatException("Base64 inválido na resposta da GUI");
    return bytes;
}

SegredosDaResposta::~SegredosDaResposta()
{
    for (std::string* texto : textos)
        API::Credenciais::apagaSegredo(*texto);
    for (std::vector<std::string>* lista : listas)
        for (std::string& texto : *lista)
            API::Credenciais::apagaSegredo(texto);
}

} // namespace GuiInterno

// --- the runner ---

std::string Gui::obterValorGuiViaProcesso(const std::string& comando, const std::vector<std::string>& parametros)
{
    std::string linha = comando + ' ';
    for (const std::string& parametro : parametros)
        linha += Util::base64Encoder(parametro) + ' ';
    const std::string pedido = Util::base64Encoder(linha);
    API::Credenciais::apagaSegredo(linha);
    return obterValorGuiViaProcesso({"/gui", pedido});
}

std::string Gui::obterValorGuiViaProcesso(const std::vector<std::string>& argumentos)
{
    Poco::Logger& log = Poco::Logger::get("Qor::KMS::Plugin::Gui::obterValorGuiViaProcesso");
    try {
        std::string resposta;
        int saida = 0;
        // Nobody is asked about a request given up already, nor once the module is ending.
        if (Desistencia::houve()) {
            log.warning("[GUI] Diálogo não exibido: o pedido de que tratava foi abandonado");
            throw ExcecaoOperacaoCancelada(0);
        }
        if (dialogosEncerrados()) {
            log.warning("[GUI] Diálogo não exibido: o módulo está encerrando");
            throw ExcecaoOperacaoCancelada(0);
        }
        const Atendente atendente = atendenteAtual();
        const bool pedido = argumentos.size() == 2 && argumentos[0] == "/gui";
        if (!pedido || !atendente || !atendente(argumentos[1], resposta, saida)) {
            const std::string& programa = getGuiAppPath();
            const auto runner = Platform::ProcessRunner::system();
            std::unique_ptr<Platform::RunningProcess> processo;
            DialogoAberto aberto;
            if (argumentos.size() == 2 && argumentos[1].size() > MAIOR_PEDIDO_EM_ARGUMENTO)
                processo = runner->startWithInput(programa, {argumentos[0], "-"}, argumentos[1]);
            else
                processo = runner->start(programa, argumentos);
            aberto.iniciado();
            aguardaDialogo(*processo, aberto.fim(), log);
            // A host that ignores SIGCHLD or reaps its children itself leaves no exit code: the
            // answer stands on its own then.
            saida = processo->exitCode();
            resposta = processo->output();
        }
        if (saida == SAIDA_SEM_JANELA)
            throw ExcecaoSemJanela(0);
        if (saida != 0 && saida != Platform::RunningProcess::UnknownExitCode)
            throw std::runtime_error("GUI process return with error code: " + std::to_string(saida));

        const int codigo = codigoDaPrimeiraLinha(resposta);
        const auto* fim = std::end(kResultados);
        const auto* resultado = std::find_if(std::begin(kResultados), fim,
                                             [codigo](const ResultadoGui& r) { return r.codigo == codigo; });
        if (resultado == fim)
            throw ExcecaoKmsPluginGui(0);
        if (resultado->lanca)
            resultado->lanca();
        return resultado->texto ? std::string(resultado->texto) : resposta;
    } catch (const ExcecaoSemJanela&) {
        // Nobody could be asked: as a credential not given, never a device's fault.
        log.warning("[GUI] Diálogo não exibido: nenhuma janela pôde ser mostrada (sem tela: DISPLAY)");
        throw;
    } catch (const ExcecaoOperacaoCancelada&) {
        log.information("[GUI] Operação cancelada pelo usuário");
        throw;
    } catch (const Poco::Exception& e) {
        log.critical("Erro processando GUI: " + e.message() + " - " + e.displayText());
        throw;
    } catch (const std::exception& e) {
        log.critical(std::string("Erro processando GUI: ") + e.what());
        throw;
    }
}

Gui::Atendente Gui::defineAtendente(Atendente atendente)
{
    std::lock_guard<std::mutex> l(g_travaAtendente);
    Atendente anterior = std::move(g_atendente);
    g_atendente = std::move(atendente);
    return anterior;
}

Gui::Desistencia::Desistencia(std::function<bool()> desistiu)
    : desistiu_(std::move(desistiu)), anterior_(t_desistencia)
{
    t_desistencia = this;
}

Gui::Desistencia::~Desistencia()
{
    t_desistencia = anterior_;
}

bool Gui::Desistencia::houve()
{
    for (const Desistencia* d = t_desistencia; d != nullptr; d = d->anterior_)
        if (d->desistiu_ && d->desistiu_())
            return true;
    return false;
}

void Gui::cancelaDialogos()
{
    std::lock_guard<std::mutex> l(g_dialogos.trava);
    for (Platform::Interruption* fim : g_dialogos.abertos)
        fim->raise();
}

void Gui::encerraDialogos()
{
    std::unique_lock<std::mutex> l(g_dialogos.trava);
    g_dialogos.encerrados = true;
    for (Platform::Interruption* fim : g_dialogos.abertos)
        fim->raise();
    // A start under way ends by itself within moments, and its wait finds its end raised. One
    // that hangs (a program on a file system that does not answer) does not hold up the host's
    // unload past the bound: its dialog, should it start after all, ends at once.
    g_dialogos.iniciados.wait_for(l, kEsperaDosInicios, [] { return g_dialogos.iniciando == 0; });
}

void Gui::reabreDialogos()
{
    std::lock_guard<std::mutex> l(g_dialogos.trava);
    g_dialogos.encerrados = false;
}

bool Gui::dialogosEncerrados()
{
    std::lock_guard<std::mutex> l(g_dialogos.trava);
    return g_dialogos.encerrados;
}

std::chrono::milliseconds Gui::limiteDialogo()
{
    return std::chrono::milliseconds(g_limiteDialogoMs.load());
}

void Gui::defineLimiteDialogo(std::chrono::milliseconds limite)
{
    g_limiteDialogoMs.store(std::max<long long>(0, limite.count()));
}

// --- parameter encodings ---

void Gui::adicionaParametros(std::vector<std::string>& parametros, unsigned int valor)
{
    parametros.push_back(std::to_string(valor));
}

void Gui::adicionaParametros(std::vector<std::string>& parametros, const std::string& valor)
{
    parametros.push_back(valor);
}

void Gui::adicionaParametros(std::vector<std::string>& parametros, const ByteArray& valor)
{
    parametros.push_back(valor.bytesToString());
}

void Gui::adicionaParametros(std::vector<std::string>& parametros, const API::Compartimento& valor)
{
    parametros.push_back(valor.getUuid());
}

void Gui::adicionaParametros(std::vector<std::string>& parametros, const API::ContextoDeAssinatura& valor)
{
    parametros.push_back(valor.getUuidChave());
    adicionaParametros(parametros, valor.getCodificarAlgoritmo());
    adicionaParametros(parametros, static_cast<unsigned int>(valor.getHashes().size()));
    for (const API::ContextoDeAssinatura::Hash& hash : valor.getHashes()) {
        parametros.push_back(Util::base64Encoder(hash.getValor()));
        parametros.push_back(std::to_string(static_cast<int>(hash.getAlgoritmo())));
    }
}

void Gui::adicionaParametros(std::vector<std::string>& parametros, const API::TermoDeAutorizacao& valor)
{
    parametros.push_back(valor.getAplicacao());
    parametros.push_back(valor.getDescricao());
}

void Gui::adicionaParametros(std::vector<std::string>& parametros, bool valor)
{
    parametros.push_back(valor ? "T" : "F");
}

// --- messages, choices and settings ---

void Gui::alertar(const std::string& mensagem, const std::string& titulo)
{
    obterValorGuiViaProcesso("alert", {mensagem, titulo});
}

RetornoGui Gui::escolha(const std::string& mensagem, const std::string& botao1, const std::string& botao2,
                        const std::string& botao3, const std::string& titulo)
{
    static const struct {
        const char* resposta;
        RetornoGui botao;
    } kBotoes[] = {{"OP1", OPCAO_1}, {"OP2", OPCAO_2}, {"OP3", OPCAO_3}};

    const std::string resposta = obterValorGuiViaProcesso(
        "escolha", {mensagem, botao1, botao2, botao3.empty() ? "_" : botao3, titulo.empty() ? "_" : titulo});
    for (const auto& b : kBotoes)
        if (resposta == b.resposta)
            return b.botao;
    throw ExcecaoKmsPluginGui(0);
}

bool Gui::perguntaSimOuNao(const std::string& mensagem, const std::string& titulo)
{
    return escolha(mensagem, "Sim", "Não", std::string(), titulo) == OPCAO_1;
}

void Gui::exibeConfiguracaoWeb(bool flag)
{
    std::vector<std::string> parametros;
    adicionaParametros(parametros, flag);
    obterValorGuiViaProcesso("configWeb", parametros);
    Conf::VudIvaConf& conf = Conf::VudIvaConf::getInstance(false);
    conf.getKmsService(true);
    conf.getPortalWs(true);
}

void Gui::exibeErroGenerico()
{
    obterValorGuiViaProcesso("diag", {"QOr KMS"});
}

bool Gui::exibeRecuperaUsuario(const std::string& usuario)
{
    if (g_loginDesabilitado.load()) {
        Poco::Logger::get("Qor::KMS::Plugin::Gui::exibeRecuperaUsuario")
            .information("Login desabilitado neste processo; recuperação de usuário não exibida.");
        return false;
    }
    return obterValorGuiViaProcesso("recuperaPortal", {usuario}) == "sim";
}

void Gui::exibeRedirecionaWeb(const std::string& tituloJanela, const std::string& cabecalho,
                              const std::string& texto, const std::string& rotuloBotao, const std::string& url)
{
    obterValorGuiViaProcesso("redireciona", {tituloJanela, cabecalho, texto, rotuloBotao, url});
}

void Gui::desabilitaLogin()
{
    g_loginDesabilitado.exchange(true);
}

// --- where the manager is ---

namespace {

// Every path handed out stays alive: callers keep the reference.
std::list<std::string>& g_caminhos = *new std::list<std::string>;

} // namespace

const std::string& getGuiAppPath()
{
    {
        std::lock_guard<std::mutex> lock(g_caminhoMutex);
        if (!g_caminhos.empty() && !g_caminhos.back().empty())
            return g_caminhos.back();
    }

    // The registry is read outside the guard, which a fork waits for.
    std::string home;
    try {
        home = Conf::Util::diretorioInstalacao();
    } catch (const Conf::ExcecaoErroNaInstalacao&) {
    }
    if (home.empty()) {
        const std::string mensagem = std::string("Erro carregando GUI: Não foi possivel acessar ") + "Home" +
                                     " em: " + kChaveInstalacaoCompleta + "\nReinstale o Qor Kms Cloud.";
        Poco::Logger::get("getGuiAppPath").error(mensagem);
        throw ExcecaoKmsPluginGui(mensagem, 0);
    }
    home.erase(std::remove(home.begin(), home.end(), '$'), home.end());
    Poco::Path caminho(home);
    caminho.makeDirectory();
    caminho.setFileName("keydesk");
    std::lock_guard<std::mutex> lock(g_caminhoMutex);
    // Another thread, or setGuiAppPath, may have been first.
    if (g_caminhos.empty() || g_caminhos.back().empty())
        g_caminhos.push_back(caminho.toString());
    return g_caminhos.back();
}

void setGuiAppPath(const std::string& caminho)
{
    std::lock_guard<std::mutex> lock(g_caminhoMutex);
    g_caminhos.push_back(caminho);
}

std::string getRenewalAppPath()
{
    Poco::Path caminho(getGuiAppPath());
    caminho.setFileName("portalrenew");
    return caminho.toString();
}

} // namespace Qor::KMS::Plugin
