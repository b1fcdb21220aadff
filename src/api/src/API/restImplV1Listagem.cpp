// Compartment and key listing, the key with its compartment, and compartment permissions.
#include <Qor/KMS/API/restImplV1.h>

#include "restImplV1Interno.h"

#include <Qor/KMS/API/Chave.h>
#include <Qor/KMS/API/Excecoes.h>
#include <Qor/KMS/API/ParserJson.h>

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/Logger.h>

namespace Qor::KMS::API {

using namespace interno;


namespace {

// What the client does with a compartment of each status the service sends.
enum class Destino { mantido, descartado };

// Pairs a status, spelled as the service sends it, with what listaCompartimentos does with a
// compartment in that status.
struct LinhaStatus {
    const char* status;
    Destino destino;
};

// The text must match exactly, case included: "habilitado" would not be found and would count as
// unknown. A status listed as descartado goes to the information log only, while one left out is
// logged as a warning and reported to the caller, so a new status needs a row here before its
// compartments can be kept.
const LinhaStatus tabelaStatus[] = {
    {"HABILITADO", Destino::mantido},        {"BLOQUEADO", Destino::mantido},
    {"NAO_INICIALIZADO", Destino::mantido},  {"DESABILITADO", Destino::descartado},
    {"PRE_CADASTRADO", Destino::descartado}, {"PIN_INICIALIZADO", Destino::descartado},
};

// Scans the table from the top and returns the matching row, or nullptr for a status that has
// none. The row lives in static storage, so the pointer stays valid and the caller must not free
// it.
const LinhaStatus* linhaDoStatus(const std::string& status)
{
    // The row is taken by reference because its address is returned: a copy would end with the
    // loop step and leave a dangling pointer.
    for (const LinhaStatus& linha : tabelaStatus)
        if (status == linha.status)
            return &linha;
    return nullptr;
}

// A member converted to text; empty when absent or null.
std::string textoSeHouver(const Poco::JSON::Object::Ptr& objeto, const std::string& nome)
{
    // The order matters: the pointer is tested before it is used, so a null object yields an empty
    // text instead of an exception. listaCompartimentos relies on this for array elements that are
    // not objects.
    if (objeto.isNull() || !objeto->has(nome) || objeto->isNull(nome))
        return std::string();
    // convert also takes a value that is not a string: the number 7 comes back as "7", where
    // extract would raise a cast error.
    return objeto->get(nome).convert<std::string>();
}

// The element as an object; a member of a missing one raises the library's null-pointer error.
Poco::JSON::Object::Ptr objetoObrigatorio(const Poco::JSON::Array& array, unsigned int indice)
{
    // getObject gives a null pointer for an index past the end and for an element that is not an
    // object, so both cases end in the same exception.
    Poco::JSON::Object::Ptr objeto = array.getObject(indice);
    if (objeto.isNull())
        throw Poco::NullPointerException();
    return objeto;
}

using Rest = KMSService::impl::restImplV1;

// Both compartment slots: paginacao is the paging query, empty for the whole list.
std::list<std::shared_ptr<Compartimento>> listaCompartimentos(Rest& rest,
                                                              const AutenticacaoQOrCloud& autenticacao,
                                                              const std::string& paginacao,
                                                              unsigned int* total,
                                                              std::list<std::string>* descartados)
{
    Poco::Logger& log = logger("obterCompartimentos");
    Rest::Cabecalhos headers;
    std::int32_t status = 0;
    int totalResposta = 0;
    // The fixed query already holds the "?", which is why paginacao has to be empty or start with
    // "&".
    const Poco::Dynamic::Var resposta = Quadro(rest).doRequestWithTotalCount(
        "/kms/rest/v1/compartimentos?estendido=FALSE&permissoes=TRUE" + paginacao,
        Poco::JSON::Object(), headers, autenticacao, "GET", &status, &totalResposta);
    const unsigned int totalLido = static_cast<unsigned int>(totalResposta);
    // Written before the body is looked at, so the caller gets the count even when the answer has
    // no body. A null pointer means the count is not wanted.
    if (total != nullptr)
        *total = totalLido;

    std::list<std::shared_ptr<Compartimento>> mantidos;
    if (resposta.isEmpty()) {
        log.warning("[KMSService][obterCompartimentos] resposta sem corpo. http_status="
                    + std::to_string(status) + " x_total_count=" + std::to_string(totalLido));
        return mantidos;
    }

    const Poco::JSON::Array::Ptr elementos = resposta.extract<Poco::JSON::Array::Ptr>();
    std::size_t numeroDescartados = 0;
    // An element that is not an object does not stop the loop: elemento is null, both texts come
    // out empty, and it is counted as a compartment without status.
    for (unsigned int i = 0; i < elementos->size(); ++i) {
        const Poco::JSON::Object::Ptr elemento = elementos->getObject(i);
        const std::string estado = textoSeHouver(elemento, "status");
        const std::string uuid = textoSeHouver(elemento, "uuid");
        const std::string prefixo = "[KMSService][obterCompartimentos] compartimento descartado. uuid="
                                    + (uuid.empty() ? std::string("<ausente>") : uuid) + " status=";
        // A missing status and an unlisted one both leave linha null; the branches below tell them
        // apart by whether estado is empty.
        const LinhaStatus* linha = estado.empty() ? nullptr : linhaDoStatus(estado);
        if (linha != nullptr && linha->destino == Destino::mantido) {
            // An exception raised by the parser leaves the function, so one kept compartment that
            // cannot be read fails the whole listing.
            mantidos.push_back(ParserJson::processaCompartimento(elemento));
            continue;
        }
        ++numeroDescartados;
        // Three cases, for uuid "a1": "DESABILITADO" is logged as information and not reported; an
        // absent status is a warning and adds "a1 (status não informado)" to descartados; an
        // unlisted "NOVO" is a warning and adds "a1 (status "NOVO")". The caller's list is
        // appended to, not cleared first.
        if (linha != nullptr) {
            log.information(prefixo + estado);
        } else if (estado.empty()) {
            log.warning(prefixo + "<ausente>");
            if (descartados != nullptr)
                descartados->push_back(uuid + " (status não informado)");
        } else {
            log.warning(prefixo + estado + " (desconhecido pelo cliente)");
            if (descartados != nullptr)
                descartados->push_back(uuid + " (status \"" + estado + "\")");
        }
    }
    // Received equals kept plus discarded: a page of 5 with three HABILITADO, one DESABILITADO and
    // one without status logs 5, 3 and 2, while the caller's list gains just one entry. The
    // x_total_count is the service's own figure, not derived from the page.
    log.information("[KMSService][obterCompartimentos] pagina recebida="
                    + std::to_string(elementos->size()) + " mantidos="
                    + std::to_string(mantidos.size()) + " descartados="
                    + std::to_string(numeroDescartados) + " x_total_count="
                    + std::to_string(totalLido));
    return mantidos;
}

// Both key slots: paginacao is the paging query, empty for the whole list.
std::list<std::shared_ptr<Chave>> listaChaves(Rest& rest,
                                              const std::shared_ptr<Compartimento>& compartimento,
                                              const AutenticacaoQOrCloud& autenticacao,
                                              const std::string& paginacao, unsigned int* total)
{
    // Tested before the uuid is read for the path, so a null compartment fails without a request
    // being sent.
    if (!compartimento)
        throw Poco::NullPointerException();
    const std::string path = "/kms/rest/v1/compartimentos/" + segmento(compartimento->getUuid())
                             + "/chaves?estendido=TRUE" + paginacao;
    Rest::Cabecalhos headers;
    std::int32_t status = 0;
    int totalResposta = 0;
    // Declared outside the try so that it is still in scope below. The try covers the request
    // alone: a 404 raised there goes to traduzNaoEncontrado with the path, and other exceptions
    // pass through unchanged.
    Poco::Dynamic::Var resposta;
    try {
        resposta = Quadro(rest).doRequestWithTotalCount(path, Poco::JSON::Object(), headers,
                                                        autenticacao, "GET", &status, &totalResposta);
    } catch (const ExcecaoEntidadeNaoEncontrada404&) {
        traduzNaoEncontrado("obterChaves", path);
    }
    const unsigned int totalLido = static_cast<unsigned int>(totalResposta);
    if (total != nullptr)
        *total = totalLido;

    std::list<std::shared_ptr<Chave>> chaves;
    if (resposta.isEmpty()) {
        logger("obterChaves")
            .warning("[KMSService][obterChaves] resposta sem corpo. compartimento="
                     + compartimento->getUuid() + " http_status=" + std::to_string(status)
                     + " x_total_count=" + std::to_string(totalLido));
        return chaves;
    }

    const Poco::JSON::Array::Ptr elementos = resposta.extract<Poco::JSON::Array::Ptr>();
    for (unsigned int i = 0; i < elementos->size(); ++i) {
        // Stricter than the compartment listing: an element that is not an object raises an error
        // and abandons the page instead of being skipped.
        std::shared_ptr<Chave> chave = ParserJson::processaChave(objetoObrigatorio(*elementos, i));
        chave->setCompartimento(compartimento);
        chaves.push_back(std::move(chave));
    }
    // Nothing is added until the whole page has been read: a bad element leaves the
    // compartment as it was.
    compartimento->getChaves().insert(compartimento->getChaves().end(), chaves.begin(),
                                      chaves.end());
    // The returned list and the compartment share the same key objects. Keys are appended without
    // being compared with those already held, so reading 10 keys from 0 and then 10 from 10 into
    // one compartment adds 20.
    return chaves;
}

} // namespace

// Reads one page: primeiro 20 and quantidade 10 give "&inicio=20&quantidade=10" followed by the
// two fixed filters, which the unpaged overload does not send. Both total and descartados may be
// null.
std::list<std::shared_ptr<Compartimento>> KMSService::impl::restImplV1::obterCompartimentos(
    const AutenticacaoQOrCloud& autenticacao, const unsigned int& primeiro,
    const unsigned int& quantidade, unsigned int* const& total,
    std::list<std::string>* const& descartados)
{
    return listaCompartimentos(*this, autenticacao,
                               "&inicio=" + std::to_string(primeiro) + "&quantidade="
                                   + std::to_string(quantidade)
                                   + "&vinculados=false&compartilhados=true",
                               total, descartados);
}

// Asks without paging. The count is dropped and no list of discards is passed, so a compartment
// with an unknown status shows up only in the log.
std::list<std::shared_ptr<Compartimento>>
KMSService::impl::restImplV1::obterCompartimentos(const AutenticacaoQOrCloud& autenticacao)
{
    unsigned int total = 0;
    return listaCompartimentos(*this, autenticacao, std::string(), &total, nullptr);
}

// Reads one page of keys and also adds them to compartimento, so the caller's object changes as
// well as the returned list.
std::list<std::shared_ptr<Chave>> KMSService::impl::restImplV1::obterChaves(
    std::shared_ptr<Compartimento> compartimento, const AutenticacaoQOrCloud& autenticacao,
    const unsigned int& primeiro, const unsigned int& quantidade, unsigned int* const& total)
{
    return listaChaves(*this, compartimento, autenticacao,
                       "&inicio=" + std::to_string(primeiro) + "&quantidade="
                           + std::to_string(quantidade),
                       total);
}

std::list<std::shared_ptr<Chave>>
KMSService::impl::restImplV1::obterChaves(std::shared_ptr<Compartimento> compartimento,
                                          const AutenticacaoQOrCloud& autenticacao)
{
    unsigned int total = 0;
    return listaChaves(*this, compartimento, autenticacao, std::string(), &total);
}

// One answer carries both objects: the key is the outer object and its compartment the member
// "compartimento". Each is parsed on its own and the key is then added to the compartment, which
// is what the caller receives.
std::shared_ptr<Compartimento>
KMSService::impl::restImplV1::obtemCompartimentoDaChave(const std::string& uuidChave,
                                                        const AutenticacaoQOrCloud& autenticacao)
{
    const std::string path = "/kms/rest/v1-psc/chaves/" + segmento(uuidChave) + "?estendido=TRUE";
    Rest::Cabecalhos headers;
    const Poco::Dynamic::Var resposta = pedeOuNaoEncontrado(
        *this, "obtemCompartimentoDaChave", path, Poco::JSON::Object(), headers, autenticacao, "GET");
    const Poco::JSON::Object::Ptr objeto = resposta.extract<Poco::JSON::Object::Ptr>();
    std::shared_ptr<Chave> chave = ParserJson::processaChave(objeto);
    // An absent "compartimento" gives an empty value, and extract raises on it, so a key without
    // its compartment fails the call.
    std::shared_ptr<Compartimento> compartimento = ParserJson::processaCompartimento(
        objeto->get("compartimento").extract<Poco::JSON::Object::Ptr>());
    compartimento->adicionaChave(std::move(chave));
    return compartimento;
}

// Asks for the compartments with their permissions and picks out the wanted one on this side. An
// empty result means either that no element had this uuid or that its permission list was empty;
// the caller cannot tell which.
std::vector<Compartimento::restricao>
KMSService::impl::restImplV1::getRestrictionsFromAPI(const std::string& uuidCompartimento,
                                                     const AutenticacaoQOrCloud& autenticacao)
{
    const std::string path = "/kms/rest/v1-psc/compartimentos?permissoes=TRUE";
    Rest::Cabecalhos headers;
    const Poco::Dynamic::Var resposta = pedeOuNaoEncontrado(
        *this, "getRestrictionsFromAPI", path, Poco::JSON::Object(), headers, autenticacao, "GET");
    std::vector<Compartimento::restricao> restricoes;
    const Poco::JSON::Array::Ptr elementos = resposta.extract<Poco::JSON::Array::Ptr>();
    for (unsigned int i = 0; i < elementos->size(); ++i) {
        const Poco::JSON::Object::Ptr elemento = objetoObrigatorio(*elementos, i);
        // The uuid is read from each element before it is compared, so an element without a text
        // uuid fails the call even if it is not the one wanted. The loop goes on after a match.
        if (elemento->get("uuid").extract<std::string>() != uuidCompartimento)
            continue;
        const Poco::JSON::Array::Ptr permissoes =
            elemento->get("permissoes").extract<Poco::JSON::Array::Ptr>();
        for (unsigned int j = 0; j < permissoes->size(); ++j) {
            const Poco::JSON::Object::Ptr permissao = objetoObrigatorio(*permissoes, j);
            Compartimento::restricao restricao;
            // extract does not convert: "allowed" has to be a JSON boolean, and the text "true"
            // would raise a cast error rather than be taken as permission.
            restricao.allowed = permissao->get("allowed").extract<bool>();
            restricao.type = permissao->get("type").extract<std::string>();
            restricao.value = permissao->get("value").extract<std::string>();
            restricoes.push_back(std::move(restricao));
        }
    }
    return restricoes;
}

} // namespace Qor::KMS::API
