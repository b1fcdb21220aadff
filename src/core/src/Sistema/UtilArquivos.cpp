// File operations on files that other programs may hold.

#include <Qor/KMS/Util.h>

#include <ExcecaoSO.h>
#include <Qor/Excecoes.h>
#include <Qor/KMS/Plugin/Excecoes.h>
#include <Qor/KMS/Plugin/Gui.h>
#include <Qor/Platform/FileHolders.h>
#include <Qor/Platform/FileOperations.h>
#include <Qor/Platform/Locations.h>
#include <Qor/Platform/NoDestructor.h>
#include <Qor/Platform/PlatformError.h>
#include <Qor/Platform/ProcessRunner.h>
#include <Qor/Platform/SystemInfo.h>

#include <Poco/Logger.h>

#include <chrono>
#include <sstream>

namespace Qor::KMS {

namespace {

const char* const kIntroducaoInstalacao = "Não foi possível configurar o QOr KMS.";
const char* const kTituloAtencao = "Atenção!";
// How long a holder gets to end by itself before it is killed.
constexpr std::chrono::milliseconds kCarencia(3000);
// How many failures in a row may end known programs without asking.
constexpr int kFinalizacoesSemPerguntar = 3;

std::string hexa(long long codigo)
{
    std::ostringstream texto;
    texto << std::uppercase << std::hex << static_cast<unsigned long long>(codigo);
    return texto.str();
}

// The two dialogs of the file operations. Both go to the user through the GUI bridge: a
// child keydesk shows them, and this thread waits for the answer.
int escolhaDoUsuario(const std::string& mensagem, const std::string& botao1, const std::string& botao2,
                     const std::string& botao3, const std::string& titulo)
{
    return Plugin::Gui::escolha(mensagem, botao1, botao2, botao3, titulo);
}

void alertaAoUsuario(const std::string& mensagem, const std::string& titulo)
{
    Plugin::Gui::alertar(mensagem, titulo);
}

void iniciaNovamente(const AplicacaoConhecida& aplicacao)
{
    if (aplicacao.pastaNoAmbiente == nullptr)
        return;
    const std::string pasta = Util::variavelAmbiente(aplicacao.pastaNoAmbiente);
    if (pasta.empty())
        return;
    // The path is one argument of its own: blanks in it never split it into a command line.
    const std::string programa = Platform::Locations::join(pasta, aplicacao.nome);
    try {
        Platform::ProcessRunner::system()->startDetached(programa, {});
    } catch (const Platform::PlatformError& e) {
        Poco::Logger::get("Qor::KMS::finalizaAplicacoesConhecidas")
            .error("Não foi possível iniciar " + programa + ": " + e.what());
    }
}

std::vector<Platform::FileHolder> processosQueUsam(const std::string& arquivo)
{
    try {
        return Platform::FileHolders::system()->holders(arquivo);
    } catch (const Platform::PlatformError& e) {
        Poco::Logger::get("Qor::KMS::Util::finalizarProcessos")
            .error("RmGetList. Código de erro: 0x" + hexa(e.code()));
        throw ExcecaoSO("RmGetList", static_cast<unsigned long>(e.code()));
    }
}

} // namespace

const std::vector<AplicacaoConhecida>& aplicacoesConhecidas()
{
    static const Platform::NoDestructor<std::vector<AplicacaoConhecida>> aplicacoes(std::vector<AplicacaoConhecida>{
        {"QOr Quillet Web PKCS1.exe", "QOR_QWP_HOME"},
        {"QOr Quillet Web Standalone.exe", "QOR_QWS_HOME"},
        {"Dell SupportAssist Agent", nullptr},
    });
    return *aplicacoes;
}

bool terminaProcesso(const Platform::FileHolder& processo)
{
    return terminaProcesso(processo, [](const std::string& texto) { alertaAoUsuario(texto, kTituloAtencao); });
}

bool terminaProcesso(const Platform::FileHolder& processo, const std::function<void(const std::string&)>& alerta)
{
    Poco::Logger& logger = Poco::Logger::get("terminaProcesso");
    const int codigo = Platform::FileHolders::system()->terminate(processo, kCarencia);
    logger.error("TerminateProcess: 0x" + hexa(codigo));
    if (codigo == 0)
        return true;
    // The name is whatever the process's owner chose (any user's, when root asks): shown and
    // logged with its control bytes escaped.
    const std::string nome = Platform::Locations::printable(processo.name);
    logger.error("Não foi possivel terminar processo: " + nome + "\nprocessID: " +
                 std::to_string(processo.pid));
    // A process that may not be ended still holds the file: the user hears of it, and the
    // caller does not count it as ended.
    alerta("Não foi possivel finalizar " + nome +
           ".\nPara continuar a operação, tente novamente ou finalize a aplicação "
           "manualmente.\nCódigo do erro: 0x" +
           hexa(codigo) + " - " + Platform::SystemInfo::errorText(codigo));
    return false;
}

int finalizaAplicacoesConhecidas(const std::vector<Platform::FileHolder>& lista)
{
    int finalizadas = 0;
    for (const Platform::FileHolder& processo : lista)
        for (const AplicacaoConhecida& aplicacao : aplicacoesConhecidas()) {
            if (processo.name != aplicacao.nome)
                continue;
            if (terminaProcesso(processo)) {
                ++finalizadas;
                iniciaNovamente(aplicacao);
            }
            break;
        }
    return finalizadas;
}

bool informaUsuarioErro()
{
    const int resposta = escolhaDoUsuario(
        "Ocorreu um erro na instalação/remoção do QOr KMS.\nFinalize todos os programas e tente "
        "novamente.\nCaso o problema persistir, entre em contato com o suporte.\n",
        "Tentar novamente.", "Cancelar", "", kTituloAtencao);
    if (resposta == 1)
        return false;
    if (resposta == 2)
        alertaAoUsuario("Atenção!\n\nHouve erros na instalação/remoção do QOr KMS.\nAlgumas funções do "
                        "QOr KMS podem não funcionar corretamente.\nFinalize todos os programas ou "
                        "reinicie o computador e tente novamente.\nPara mais informações consulte o "
                        "arquivo de log.\nCaso persisitir o problema entre em contato com o suporte.",
                        kTituloAtencao);
    return true;
}

namespace {

// The holders' dialog; with automatico, the known programs are first ended without asking.
void finalizaProcessos(const std::string& arquivo, const std::string& introducao, bool automatico)
{
    std::vector<Platform::FileHolder> lista = processosQueUsam(arquivo);
    const int finalizadas = automatico ? finalizaAplicacoesConhecidas(lista) : 0;
    if (finalizadas > 0) {
        if (static_cast<std::size_t>(finalizadas) == lista.size())
            return;
        lista = processosQueUsam(arquivo);
        if (lista.empty())
            return;
    }

    std::string mensagem = introducao +
                           "\nPara continuar a operação, os seguintes aplicativos precisam ser finalizados:\n\n";
    for (const Platform::FileHolder& processo : lista)
        mensagem += processo.name + "\n";
    mensagem += "\nAtenção!\nAntes de finalizar, salve todos os trabalhos nos aplicativos listados.";

    const int resposta =
        escolhaDoUsuario(mensagem, "Finalizar aplicações", "Tentar novamente", "Cancelar", kTituloAtencao);
    if (resposta == 1) {
        // Each end waits until the process is gone, so the retry finds the file free.
        for (const Platform::FileHolder& processo : lista)
            terminaProcesso(processo);
    } else if (resposta == 3) {
        // The host process is not ours to end: the caller hears of the cancellation.
        Poco::Logger::get("Qor::KMS::Util::finalizarProcessos")
            .information("Operação cancelada pelo usuário: " + arquivo);
        throw Plugin::ExcecaoOperacaoCancelada("Operação cancelada pelo usuário.");
    }
}

} // namespace

void Util::finalizarProcessos(const std::string& arquivo, const std::string& introducao)
{
    finalizaProcessos(arquivo, introducao, true);
}

bool Util::trataErroRemocaoArquivo(int codigo, const std::string& arquivo, bool dialogo, bool perguntaSempre)
{
    if (Platform::FileHolders::meansInUse(codigo)) {
        finalizaProcessos(arquivo, kIntroducaoInstalacao, !perguntaSempre);
        return false;
    }
    if (dialogo)
        return informaUsuarioErro();
    Poco::Logger::get("Qor::KMS::Util::trataErroRemocaoArquivo")
        .error("Arquivo não removido, modo sem gui. " + arquivo + " - errorCode: " + std::to_string(codigo));
    return true;
}

bool Util::repeteOperacaoArquivo(const std::function<void()>& operacao,
                                 const std::function<std::string(int)>& linhaDeErro, const std::string& logger,
                                 const std::string& arquivo, bool dialogo)
{
    for (int falhas = 1;; ++falhas) {
        int codigo = 0;
        try {
            operacao();
            return true;
        } catch (const Platform::PlatformError& e) {
            codigo = e.code();
        }
        Poco::Logger::get(logger).error(linhaDeErro(codigo));
        // A known program that takes the file back as soon as it is started again would keep
        // the loop going without end: after a few rounds the user decides.
        if (trataErroRemocaoArquivo(codigo, arquivo, dialogo, falhas > kFinalizacoesSemPerguntar))
            return false;
    }
}

bool Util::copia(const std::string& origem, const std::string& destino, bool dialogo)
{
    return repeteOperacaoArquivo([&] { Platform::FileOperations::system()->copyFile(origem, destino); },
                                 [&](int codigo) {
                                     return "CopyFile. Origem: " + origem + " Destino: " + destino +
                                            " Código do erro: 0x" + hexa(codigo);
                                 },
                                 "Qor::KMS::Util::copiaArquivo", destino, dialogo);
}

void Util::copiaArquivo(const std::string& origem, const std::string& destino, bool dialogo)
{
    copia(origem, destino, dialogo);
}

void Util::deletaArquivo(const std::string& arquivo, bool dialogo)
{
    repeteOperacaoArquivo([&] { Platform::FileOperations::system()->deleteFile(arquivo); },
                          [&](int codigo) { return "DeleteFile. Arquivo: " + arquivo + " Código do erro: 0x" + hexa(codigo); },
                          "Qor::KMS::Util::deletaArquivo", arquivo, dialogo);
}

void Util::moveArquivo(const std::string& origem, const std::string& destino, bool dialogo)
{
    // A copy that gave up must not cost the source: it is then the only copy there is.
    if (copia(origem, destino, dialogo))
        deletaArquivo(origem, dialogo);
    else
        Poco::Logger::get("Qor::KMS::Util::moveArquivo")
            .error("Cópia não realizada; a origem fica em " + origem);
}

void Util::verificaUsuarioAdmin()
{
    if (Platform::SystemInfo::system()->administrator())
        return;
    const std::string texto =
        "Não foi possível realizar a operação. Execute novamente com privilégio de administrador.";
    Poco::Logger::get("Qor::KMS::Util::verificaUsuarioAdmin").error(texto);
    alertaAoUsuario(texto, kTituloAtencao);
    throw ExcecaoSistema(texto);
}

} // namespace Qor::KMS
