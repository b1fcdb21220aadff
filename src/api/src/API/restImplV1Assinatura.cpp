// Signing requests, phone notification and device audit.
#include <Qor/KMS/API/restImplV1.h>

#include "restImplV1Interno.h"

#include <Qor/KMS/API/Excecoes.h>
#include <Qor/KMS/API/ParserJson.h>
#include <Qor/KMS/Util.h>

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/Logger.h>

namespace Qor::KMS::API {

using namespace interno;

namespace {

Poco::JSON::Object corpoAssinatura(const ContextoDeAssinatura& contexto,
                                   const TermoDeAutorizacao& termo)
{
    Poco::JSON::Array::Ptr hashes = new Poco::JSON::Array();
    for (const ContextoDeAssinatura::Hash& hash : contexto.getHashes()) {
        Poco::JSON::Object::Ptr item = new Poco::JSON::Object();
        item->set("algoritmo", ContextoDeAssinatura::Hash::algoritmoToString(hash.getAlgoritmo()));
        Poco::JSON::Array::Ptr valores = new Poco::JSON::Array();
        valores->add(Util::base64Encoder(hash.getValor()));
        item->set("valores", valores);
        hashes->add(item);
    }
    Poco::JSON::Object corpo;
    corpo.set("aplicacao", termo.getAplicacao());
    corpo.set("codificarAlgoritmo", std::string(contexto.getCodificarAlgoritmo() ? "true" : "false"));
    corpo.set("descricao", termo.getDescricao());
    corpo.set("hashes", hashes);
    return corpo;
}

[[noreturn]] void assinaturaInvalida(const char* funcao, const std::string& motivo)
{
    Poco::Logger& log = logger(funcao);
    if (log.error())
        log.error("Throw: ExcecaoErroAoRealizarAssinatura() " + motivo);
    throw ExcecaoErroAoRealizarAssinatura("O serviço devolveu uma resposta de assinatura inválida.",
                                          "");
}

// A signature that is not whole Base64 would be handed on cut short, as if it were valid.
KMSService::Assinaturas extraiAssinaturas(const Poco::Dynamic::Var& resposta)
{
    KMSService::Assinaturas assinaturas;
    const Poco::JSON::Array::Ptr lista = objeto(resposta)->getArray("assinaturas");
    if (!lista)
        throw Poco::InvalidAccessException("Can not extract empty value.");
    for (std::size_t i = 0; i < lista->size(); ++i) {
        const Poco::JSON::Object::Ptr item =
            lista->get(static_cast<unsigned>(i)).extract<Poco::JSON::Object::Ptr>();
        const Poco::JSON::Array::Ptr valores = objeto(item)->getArray("valores");
        if (!valores)
            throw Poco::InvalidAccessException("Can not extract empty value.");
        if (valores->size() == 0)
            throw Poco::RangeException("Array index out of range");
        std::string bytes;
        if (!Util::base64DecoderChecked(valores->get(0).convert<std::string>(), bytes))
            assinaturaInvalida("extraiAssinaturas", "assinatura fora de Base64");
        assinaturas.emplace_back(bytes.begin(), bytes.end());
    }
    return assinaturas;
}

// One signature per hash, or the caller would take a partial answer for the whole.
KMSService::Assinaturas umaPorHash(KMSService::Assinaturas assinaturas,
                                   const ContextoDeAssinatura& contexto, const char* funcao)
{
    if (assinaturas.size() != contexto.getHashes().size())
        assinaturaInvalida(funcao, std::to_string(assinaturas.size()) + " assinaturas para "
                                       + std::to_string(contexto.getHashes().size()) + " hashes");
    return assinaturas;
}

// One signing request with the credential's headers (and the description, unless semantica is
// null) under the given base path.
KMSService::Assinaturas assina(KMSService::impl::restImplV1& rest, const char* requisicao,
                               const std::string& base, const Compartimento& compartimento,
                               const Credenciais::Credencial& credencial,
                               const Credenciais::Semantica* semantica,
                               const ContextoDeAssinatura& contexto,
                               const TermoDeAutorizacao& termo,
                               const AutenticacaoQOrCloud& autenticacao)
{
    const std::string path = base + "chaves/" + segmento(contexto.getUuidChave()) + "/assinaturas";
    Cabecalhos headers;
    addKMSCredentialInHeader(compartimento, headers, credencial, semantica, autenticacao);
    const Poco::JSON::Object corpo = corpoAssinatura(contexto, termo);
    return umaPorHash(extraiAssinaturas(pedeOuNaoEncontrado(rest, requisicao, path, corpo, headers,
                                                            autenticacao, "POST")),
                      contexto, requisicao);
}

Poco::JSON::Object::Ptr geraCompartimentoJSON(const Compartimento& compartimento)
{
    Poco::JSON::Object::Ptr o = new Poco::JSON::Object();
    if (!compartimento.getHsm().empty())
        o->set("identificadorHsm", compartimento.getHsm());
    if (!compartimento.getIdentificador().empty())
        o->set("identificadorCompartimento", compartimento.getIdentificador());
    o->set("tipoCompartimento",
           std::string(compartimento.getTipo() == Credenciais::Credencial::PIN ? "PIN" : "OTP"));
    return o;
}

Poco::JSON::Object::Ptr geraSemanticaJSON(const Credenciais::Semantica& semantica)
{
    const std::string tipo = Credenciais::Semantica::tipoToString(semantica.getTipo());
    if (tipo.empty())
        credencialNaoSuportada();
    Poco::JSON::Array::Ptr parametros = new Poco::JSON::Array();
    for (const std::string& parametro : semantica.getParametros())
        parametros->add(parametro);
    Poco::JSON::Object::Ptr o = new Poco::JSON::Object();
    o->set("tipo", tipo);
    o->set("parametros", parametros);
    return o;
}

// The image formats of the device audit, by number.
const char* const formatosImagem[] = {"JPG", "PNG", "GIF", "BMP", "WBMP"};

[[noreturn]] void formatoInvalido()
{
    throw ExcecaoFormatoImagemInvalido("Formato de imagem inválido",
                                       "kms.erro.inesperado.formatoImagem.invalido");
}

std::string tipoImagemToString(int tipo)
{
    if (tipo < 0 || tipo >= static_cast<int>(std::size(formatosImagem)))
        formatoInvalido();
    return formatosImagem[tipo];
}

int tipoImagemFromString(const std::string& texto)
{
    for (std::size_t i = 0; i < std::size(formatosImagem); ++i)
        if (texto == formatosImagem[i])
            return static_cast<int>(i);
    formatoInvalido();
}

} // namespace

std::vector<unsigned char> KMSService::impl::restImplV1::obtemQrCodeAssinar(
    const Compartimento& compartimento, const ContextoDeAssinatura& contexto,
    const TermoDeAutorizacao& termo, const AutenticacaoQOrCloud& autenticacao)
{
    const std::string path = basePath(compartimento.getTipo()) + "chaves/"
                             + segmento(contexto.getUuidChave()) + "/assinaturas?acao=qrcode";
    Cabecalhos headers;
    return Quadro(*this).doRequestBinary(path, corpoAssinatura(contexto, termo), headers,
                                         autenticacao, "POST");
}

KMSService::Assinaturas KMSService::impl::restImplV1::assinar(
    const Compartimento& compartimento, const Credenciais::Credencial& credencial,
    const ContextoDeAssinatura& contexto, const TermoDeAutorizacao& termo,
    const AutenticacaoQOrCloud& autenticacao)
{
    const Credenciais::Semantica semantica = Credenciais::Semantica::assinatura(contexto, termo);
    return assina(*this, "assinar", basePath(credencial.getTipo()), compartimento, credencial,
                  &semantica, contexto, termo, autenticacao);
}

KMSService::Assinaturas KMSService::impl::restImplV1::assinarPreAutorizado(
    const Compartimento& compartimento, const Credenciais::Credencial& token,
    const ContextoDeAssinatura& contexto, const TermoDeAutorizacao& termo,
    const AutenticacaoQOrCloud& autenticacao)
{
    return assina(*this, "assinarPreAutorizado", basePath(compartimento.getTipo()), compartimento,
                  token, nullptr, contexto, termo, autenticacao);
}

std::string KMSService::impl::restImplV1::prepararAssinaturaOtp(
    const ContextoDeAssinatura& contexto, const TermoDeAutorizacao& termo,
    const AutenticacaoQOrCloud& autenticacao)
{
    const std::string path =
        "/kms/rest/v1/chaves/" + segmento(contexto.getUuidChave()) + "/assinaturas?acao=aguardar";
    const Poco::JSON::Object corpo = corpoAssinatura(contexto, termo);
    Cabecalhos headers;
    const Poco::Dynamic::Var resposta = pedeOuNaoEncontrado(*this, "prepararAssinaturaOtp", path,
                                                            corpo, headers, autenticacao, "POST");
    return objeto(resposta)->get("uuidAssinatura").extract<std::string>();
}

KMSService::Assinaturas KMSService::impl::restImplV1::obterAssinatura(
    const std::string& uuid, const std::uint32_t& espera, const AutenticacaoQOrCloud& autenticacao)
{
    const std::string path =
        "/kms/rest/v1/assinaturas/" + segmento(uuid) + "?timeout=" + std::to_string(espera);
    Cabecalhos headers;
    std::int32_t status = 0;
    std::lock_guard<std::mutex> trava(mutexEspera);
    const Poco::Dynamic::Var resposta =
        pedeOuNaoEncontrado(Quadro(*this, clienteDeEspera()), "obterAssinatura", path, Poco::JSON::Object(), headers,
                            autenticacao, "GET", &status, segundosExtras(espera));
    if (status == 202)
        return {};
    return extraiAssinaturas(resposta);
}

KMSService::Assinaturas KMSService::impl::restImplV1::assinarPreparada(
    const Compartimento& compartimento, const Credenciais::Credencial& credencial,
    const std::string& uuid, const AutenticacaoQOrCloud& autenticacao)
{
    exigeOtpOuPsc(credencial, "assinarPreparada");
    const std::string path = basePath(credencial.getTipo()) + "assinaturas/" + segmento(uuid);
    Cabecalhos headers;
    addKMSCredentialInHeader(compartimento, headers, credencial, nullptr, autenticacao);
    return extraiAssinaturas(pedeOuNaoEncontrado(*this, "assinarPreparada", path,
                                                 Poco::JSON::Object(), headers, autenticacao,
                                                 "PUT"));
}

// Runs on a pool thread beside the calls of the service object: it sends through
// doRequestLegadoNotificacao, never through the service's own client.
std::string KMSService::impl::restImplV1::notificarCelular(const Compartimento& compartimento,
                                                           const Credenciais::Semantica& semantica,
                                                           const std::string& collapseKey,
                                                           const AutenticacaoQOrCloud& autenticacao)
{
    Poco::JSON::Object corpo;
    corpo.set("compartimento", geraCompartimentoJSON(compartimento));
    corpo.set("semantica", geraSemanticaJSON(semantica));
    corpo.set("collapse_key", collapseKey);
    const Poco::Dynamic::Var resposta =
        Quadro(*this).doRequestLegadoNotificacao("/kms/rest/v1/notificar/enviar-mensagem", corpo,
                                   autenticacao.getAccessToken(), "POST");
    return objeto(resposta)->get("collapse_key").convert<std::string>();
}

QrCodeAuditoria KMSService::impl::restImplV1::auditarDispositivo(
    const Compartimento& compartimento, const Credenciais::Credencial& otp,
    const AutenticacaoQOrCloud& autenticacao, const int& tipoImagem)
{
    Poco::JSON::Object corpo;
    corpo.set("compartimento", geraCompartimentoJSON(compartimento));
    corpo.set("otp", geraCredencialJSON(compartimento, otp, autenticacao));
    corpo.set("tipoImagem", tipoImagemToString(tipoImagem));
    const Poco::Dynamic::Var resposta =
        Quadro(*this).doRequestLegado("/kms/rest/auditar-dispositivo", corpo,
                                      autenticacao.getAccessToken(), "POST");
    const Poco::JSON::Object::Ptr qrcode = objeto(resposta)->getObject("qrcode");
    if (!qrcode)
        throw Poco::InvalidAccessException("Can not extract empty value.");
    const std::string url = qrcode->get("url").convert<std::string>();
    // Strict decoding: an image that is not whole Base64 fails instead of arriving cut short.
    std::vector<unsigned char> imagem = ParserJson::processaBase64(qrcode->get("data"));
    const int formato = tipoImagemFromString(qrcode->get("tipoImagem").convert<std::string>());
    return QrCodeAuditoria(std::move(imagem), url, formato);
}

} // namespace Qor::KMS::API
