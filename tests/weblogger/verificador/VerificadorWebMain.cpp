// A second native-messaging host for the browser tests: the signing side of the web-origin
// restriction, run where a signing host runs (a child of the browser). It reads one message
// {"compartimento": uuid} and runs keyhub's check for that compartment against the page record
// the web-log host wrote, twice, each as if the signature came right after the record:
// - "completo": the whole check as a signature runs it (token, service, pause, the clock), with
//   the clock fixed a tenth of a second after the record;
// - "resultado": the comparison alone, at the record's own moment.
// Starting two programs on a loaded machine can take longer than the record's 0.8 seconds;
// that bound has tests of its own, and this one is about both ends naming the same browser,
// window and page and the domain decision at signing time.
// Each is "aceito" or the step that refused ("navegador", "frescor", "dominio", "processo",
// "janela"), or "erro". The answer also names the browser this host found ("navegador").

#include "LogCapture.h"
#include "MensagemNativa.h"

#include <Qor/KMS/API/KMSService.h>
#include <Qor/KMS/Conf/Excecoes.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Conf/WebLogCtx.h>
#include <Qor/KMS/OperacoesWebService.h>
#include <Qor/KMS/Util.h>
#include <Qor/Platform/Clock.h>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <cstdio>
#include <functional>
#include <sstream>

namespace {

using namespace Qor::KMS;

struct Recusa {
    const char* linha;
    const char* resultado;
};
const Recusa kRecusas[] = {
    {"Não foi ativado pelo chrome", "navegador"},
    {"Kms não sincronizado com a web", "frescor"},
    {"Não encontrou autorização no dominio", "dominio"},
    {"Erro de sincronização entre processos", "processo"},
    {"Erro de sincronização entre janelas", "janela"},
};

// Runs the check; its outcome, with what it logged added to the list.
std::string resultadoDe(const std::function<void()>& verificacao, Poco::JSON::Array& log)
{
    Poco::AutoPtr<Qor::Test::LogCapture> captura(
        new Qor::Test::LogCapture("Qor::KMS::OperacoesWebService::verifyContextFromWeb"));
    std::string resultado = "aceito";
    try {
        verificacao();
    } catch (const Conf::ExcecaoAssinarWeb&) {
        resultado = "recusado";
        for (const std::string& linha : captura->lines())
            for (const Recusa& recusa : kRecusas)
                if (linha.find(recusa.linha) != std::string::npos)
                    resultado = recusa.resultado;
    } catch (const Qor::Exception& e) {
        resultado = "erro";
        log.add(std::string(e.what()) + ": " + e.message());
    } catch (const std::exception& e) {
        resultado = "erro";
        log.add(std::string(e.what()));
    }
    captura->detach();
    for (const std::string& linha : captura->lines())
        log.add(linha);
    return resultado;
}

} // namespace

int main()
{
    Poco::JSON::Object resposta;
    Poco::JSON::Array::Ptr log = new Poco::JSON::Array;
    try {
        const std::string pedido = WebLogger::readNativeMessage(stdin);
        const std::string uuid =
            Poco::JSON::Parser().parse(pedido).extract<Poco::JSON::Object::Ptr>()->getValue<std::string>("compartimento");
        Conf::VudIvaConf& conf = Conf::VudIvaConf::getInstance(false);
        try {
            resposta.set("navegador", std::to_string(Util::getChromePID()));
        } catch (const std::exception&) {
            resposta.set("navegador", "");
        }
        const auto compartimento = conf.obtemCompartimento(uuid, false, false);

        // The newest record: the page the extension has just recorded.
        Conf::WebLogCtx registro;
        conf.selectClosestPreviousWeblog(registro, std::to_string(Qor::Platform::Clock::nowFileTime()));
        const std::int64_t momento = std::stoll(registro.date_time);
        resposta.set("resultado", resultadoDe(
                                      [&] {
                                          const auto portal = OperacoesWebService::tokenUsuario(*compartimento, nullptr);
                                          OperacoesWebService::verifyContextFromWeb(
                                              uuid, conf.getKmsService(false)->getRestrictionsFromAPI(uuid, portal),
                                              momento + 1);
                                      },
                                      *log));
        constexpr std::int64_t UM_DECIMO_DE_SEGUNDO = 1000000;
        Qor::Platform::Clock::fixFileTime(momento + UM_DECIMO_DE_SEGUNDO);
        resposta.set("completo",
                     resultadoDe([&] { OperacoesWebService::verificaRestricaoAssinatura(*compartimento); }, *log));
        Qor::Platform::Clock::fixFileTime(std::nullopt);
    } catch (const std::exception& e) {
        resposta.set("resultado", "erro");
        log->add(std::string(e.what()));
    }
    resposta.set("log", log);
    std::ostringstream texto;
    resposta.stringify(texto);
    WebLogger::writeNativeMessage(stdout, texto.str());
    return 0;
}
