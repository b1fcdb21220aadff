// Requests made without the account's bearer token: the phone login, the desktop manager's
// download links and the HSM certificate.
#include <Qor/KMS/API/restImplV1.h>

#include "restImplV1Interno.h"

#include <Qor/KMS/API/Excecoes.h>
#include <Qor/KMS/API/ParserJson.h>
#include <Qor/KMS/Web/ClienteWebServiceBase.h>

#include <Poco/Exception.h>
#include <Poco/Logger.h>

namespace Qor::KMS::API {

using namespace interno;


namespace {

// Ends with a slash because consultaLoginMobile and confirmaLoginMobile append the login's uuid
// directly to it.
const char* const pathLogin = "/kms/rest/v1/login/";

} // namespace

// Starts a login and returns the uuid first and the url second. Both are texts, so swapping them
// would still compile. The uuid is what consultaLoginMobile and confirmaLoginMobile take
// afterwards.
std::pair<std::string, std::string>
KMSService::impl::restImplV1::solicitaLoginMobile(const std::string& aplicacao)
{
    Poco::JSON::Object body;
    // An empty name falls back to the application this object was configured with.
    body.set("appName", aplicacao.empty() ? getAplicacao() : aplicacao);
    const Poco::JSON::Object::Ptr resposta = Quadro(*this)
                                                 .doRequest("/kms/rest/v1/public/login", body, "POST")
                                                 .extract<Poco::JSON::Object::Ptr>();
    std::string uuid = resposta->get("uuid").convert<std::string>();
    std::string url = resposta->get("url").convert<std::string>();
    return {std::move(uuid), std::move(url)};
}

std::shared_ptr<AutenticacaoQOrCloud>
KMSService::impl::restImplV1::obtemLoginMobile(const std::string&)
{
    // The service's answer to an approved login (the member that carries the portal token and
    // its lifetime) is not known to this client, so the poll reports failure without asking.
    Poco::Logger& log = logger("obtemLoginMobile");
    if (log.error())
        log.error("Throw: ExcecaoSistema() Não implementado.");
    throw ExcecaoSistema("Ocorreu um erro inesperado. Por favor, contacte o administrador do "
                         "sistema ou tente novamente mais tarde.",
                         "kms.erro.inesperado");
}

// Tells which application asked for the login, so it can be shown before confirmaLoginMobile
// approves it. The query asks the service to leave the token out, and the call changes nothing on
// this side.
std::string KMSService::impl::restImplV1::consultaLoginMobile(const std::string& uuidLogin)
{
    const Poco::Dynamic::Var resposta =
        Quadro(*this).doRequest(pathLogin + segmento(uuidLogin) + "?obterToken=false",
                                Poco::JSON::Object(), "GET");
    return resposta.extract<Poco::JSON::Object::Ptr>()->get("appName").convert<std::string>();
}

// Approves the login by sending the portal token. It travels in the body rather than the path or
// query, and the answer is ignored: a failure shows only as an exception.
void KMSService::impl::restImplV1::confirmaLoginMobile(const std::string& uuidLogin,
                                                       const std::string& tokenCloud)
{
    Poco::JSON::Object body;
    body.set("tokenCloud", tokenCloud);
    Quadro(*this).doRequest(pathLogin + segmento(uuidLogin), body, "PUT");
}

DadosGerenciador KMSService::impl::restImplV1::obterLinksGerenciador(const std::string& customizacao)
{
    // The identifier is one query value: encoded, it cannot add parameters to the query.
    const AutenticacaoQOrCloud semToken(std::string(), std::string(), 0);
    const Poco::JSON::Object::Ptr resposta =
        Quadro(*this).doRequest("/kms/rest/v1/linkGerenciador?customizacao="
                      + Web::ClienteWebServiceBase::urlEncode(customizacao),
                  Poco::JSON::Object(), semToken, "GET")
            .extract<Poco::JSON::Object::Ptr>();
    const std::string versao = resposta->get("version").convert<std::string>();
    // A missing or non-object "links" raises here, so the result is never built with the version
    // alone.
    const Poco::JSON::Object::Ptr links = resposta->get("links").extract<Poco::JSON::Object::Ptr>();
    std::map<std::string, std::string> mapa;
    // Platform names are kept as the service writes them and become the map's keys. extract
    // demands text, so one link that is null or a number fails the whole call instead of being
    // left out.
    for (const auto& [plataforma, link] : *links)
        mapa[plataforma] = link.extract<std::string>();
    return DadosGerenciador(versao, mapa);
}

// Fetches the certificate of the HSM named in the idHsm header, decodes it from Base64 and returns
// it only after its chain has been checked.
CertificadoHsm KMSService::impl::restImplV1::obterCertificadoHsm(const std::string& hsm)
{
    Cabecalhos headers;
    headers["idHsm"] = hsm;
    const AutenticacaoQOrCloud semToken(std::string(), std::string(), 0);
    std::int32_t status = 0;
    const Poco::JSON::Object::Ptr resposta =
        Quadro(*this)
            .doRequest("/kms/rest/v1/obter-certificado-hsm", Poco::JSON::Object(), headers,
                       semToken, "GET", &status, 0)
            .extract<Poco::JSON::Object::Ptr>();
    const Poco::JSON::Object::Ptr certificado = resposta->getObject("certificadoHsm");
    // getObject gives a null pointer when the member is absent or is not an object; the test turns
    // that into an explicit error before "encoded" is read.
    if (certificado.isNull())
        throw Poco::NullPointerException();
    CertificadoHsm hsmCertificado(ParserJson::processaBase64(certificado->get("encoded")),
                                  std::shared_ptr<void>());
    // A certificate that the HSM hierarchy did not issue is not the service's HSM.
    if (!hsmCertificado.cadeiaValida()) {
        // The identifier is written to the log because the exception carries just a general text,
        // which does not say which HSM was refused.
        logger("obterCertificadoHsm")
            .error("Certificado do HSM recusado pela cadeia de CAs. idHsm=" + hsm);
        throw ExcecaoCertificado("Erro ao interpretar/utilizar certificado",
                                 "kms.erro.cliente.certificado");
    }
    return hsmCertificado;
}

} // namespace Qor::KMS::API
