#include "WebLogger.h"

#include "MensagemNativa.h"

#include <Qor/Excecoes.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Conf/WebLogCtx.h>
#include <Qor/KMS/Util.h>
#include <Qor/Platform/Clock.h>

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace Qor::KMS::WebLogger {

namespace {

Poco::Logger& logger() { return Poco::Logger::get("Qor::KMS::WebLogger::executa"); }

std::string descricao(const std::exception& e)
{
    if (const auto* qor = dynamic_cast<const Qor::Exception*>(&e))
        return qor->fullText();
    if (const auto* poco = dynamic_cast<const Poco::Exception*>(&e))
        return poco->displayText();
    return e.what();
}

struct Navegador {
    unsigned int pid = std::numeric_limits<unsigned int>::max();
    std::string janela;
};

// The browser that started this host, found as keyhub's signing check finds it, so that both
// name the same process. The executable's name is no security boundary: any program of the
// user can take a browser's name, and can write the web log directly anyway. The record only
// ties a page to the process tree it came from.
Navegador procuraNavegador()
{
    Navegador navegador;
    try {
        navegador.pid = Util::getChromePID();
        navegador.janela = Util::getWindowId(navegador.pid);
    } catch (const Qor::ExcecaoCliente&) {
        logger().information("Nenhum navegador entre os processos ancestrais; registra a página sem navegador.");
    } catch (const std::exception& e) {
        // A process table that cannot be read names no browser either: the page is still
        // recorded, with what was found before the failure.
        logger().warning("Navegador não identificado (" + descricao(e) + "); registra a página com pid "
                         + std::to_string(navegador.pid) + " e janela '" + navegador.janela + "'.");
    }
    return navegador;
}

void registraPagina(std::FILE* entrada, std::FILE* saida)
{
    const std::int64_t inicio = Platform::Clock::nowFileTime();
    // First, so that everything the run logs lands in keyhub's log file.
    Conf::VudIvaConf& conf = Conf::VudIvaConf::getInstance(false);
    const Navegador navegador = procuraNavegador();
    const std::string mensagem = readNativeMessage(entrada);
    const std::string url = urlDaMensagem(mensagem);

    Conf::WebLogCtx& registro = Conf::WebLogCtx::getInstance(false);
    registro.date_time = std::to_string(inicio);
    registro.pid = std::to_string(navegador.pid);
    registro.window = navegador.janela;
    registro.url = url;
    conf.insertIntoWebLog(registro);

    writeNativeMessage(saida, mensagem);
}

} // namespace

int executa(std::FILE* entrada, std::FILE* saida)
{
    try {
        registraPagina(entrada, saida);
        return SAIDA_CONCLUIDA;
    } catch (const MensagemNativaInvalida& e) {
        logger().error(std::string("Mensagem do navegador recusada: ") + e.what());
        return SAIDA_MENSAGEM_INVALIDA;
    } catch (const RespostaNaoEnviada& e) {
        logger().error(std::string("Resposta ao navegador não enviada: ") + e.what());
        return SAIDA_RESPOSTA_NAO_ENVIADA;
    } catch (const std::exception& e) {
        logger().error("Falha ao registrar a página: " + descricao(e));
    } catch (...) {
        logger().error("Falha ao registrar a página: erro desconhecido");
    }
    return SAIDA_FALHA;
}

} // namespace Qor::KMS::WebLogger
