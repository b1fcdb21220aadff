/*
 * Turns the service's JSON objects into compartments, keys and certificates. Required fields are
 * read through texto, whose exceptions escape to the caller, while optional ones are tested with
 * presente first and otherwise left empty. A key's usage restriction is settled before its
 * certificate is read, because a restricted key stays disabled and its certificate is not decoded.
 * The restriction and the link's expiry come from the same politicaRestricao object but are
 * derived apart, so a fault in one does not spoil the other. Binary fields pass through
 * processaBase64, which refuses damaged text.
 */
#include <Qor/KMS/API/ParserJson.h>

#include <Qor/Base64.h>
#include <Qor/KMS/API/Certificado.h>
#include <Qor/KMS/API/Requisicao.h>

#include <Poco/DateTime.h>
#include <Poco/DateTimeParser.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/Logger.h>

#include <iterator>
#include <list>
#include <sstream>

namespace Qor::KMS::API {

using Credenciais::Credencial;

namespace {

// A field set to JSON null counts as absent, so both shapes take the same path in the callers.
bool presente(const Poco::JSON::Object& objeto, const std::string& nome)
{
    return objeto.has(nome) && !objeto.isNull(nome);
}

// Present, not null and a JSON string; the library's errors otherwise.
std::string texto(const Poco::JSON::Object& objeto, const std::string& nome)
{
    // extract checks the held type and does not convert: a uuid sent as the number 12 throws
    // instead of becoming "12".
    return objeto.get(nome).extract<std::string>();
}

// Absent and null give an empty string, but a value of another type still throws through texto.
std::string textoOpcional(const Poco::JSON::Object& objeto, const std::string& nome)
{
    return presente(objeto, nome) ? texto(objeto, nome) : std::string();
}

// Throws when the value is not an array, unlike the library's getArray, which answers with a null
// pointer; callers can use the result without a null check.
Poco::JSON::Array::Ptr array(const Poco::JSON::Object& objeto, const std::string& nome)
{
    return objeto.get(nome).extract<Poco::JSON::Array::Ptr>();
}

// The key's uuid for a log line, whatever shape it came in.
std::string uuidParaLog(const Poco::JSON::Object::Ptr& chave)
{
    // convert also takes numbers, and a shape it cannot turn into text is swallowed: writing a log
    // line must not make a tolerated fault fatal.
    try {
        if (chave && presente(*chave, "uuid"))
            return chave->get("uuid").convert<std::string>();
    } catch (const Poco::Exception&) {
    }
    return std::string();
}

// The placeholder is for log text only; the key itself keeps the empty product.
std::string produtoParaLog(const std::string& produto)
{
    return produto.empty() ? "<nao informado>" : produto;
}

} // namespace

// uuid, identificador, hsm and tipo are required, so a missing one throws before anything is
// built. The compartment leaves here with an empty key list.
std::shared_ptr<Compartimento> ParserJson::processaCompartimento(const Poco::JSON::Object::Ptr& objeto)
{
    const std::string uuid = texto(*objeto, "uuid");
    const std::string identificador = texto(*objeto, "identificador");
    const std::string hsm = texto(*objeto, "hsm");
    const std::string tipo = texto(*objeto, "tipo");

    std::string titularNome, titularCpfCnpj;
    if (presente(*objeto, "titular")) {
        // A titular that is present but not an object gives a null pointer here, and Poco throws
        // when it is dereferenced, so the compartment is refused rather than built without its
        // holder.
        const Poco::JSON::Object::Ptr titular = objeto->getObject("titular");
        titularNome = textoOpcional(*titular, "nome");
        titularCpfCnpj = textoOpcional(*titular, "cpfCnpj");
    }

    std::string vinculoRazaoSocial, vinculoCnpj;
    if (presente(*objeto, "vinculo")) {
        const Poco::JSON::Object::Ptr vinculo = objeto->getObject("vinculo");
        vinculoRazaoSocial = textoOpcional(*vinculo, "razaoSocial");
        vinculoCnpj = textoOpcional(*vinculo, "cnpj");
    }

    std::vector<Compartimento::restricao> restricoes;
    if (presente(*objeto, "permissoes")) {
        const Poco::JSON::Array::Ptr permissoes = array(*objeto, "permissoes");
        // All three fields are required and allowed must be a JSON boolean, so 1 or "true" throws.
        // One bad entry fails the whole compartment, and no permission is dropped in silence.
        for (std::size_t i = 0; i < permissoes->size(); ++i) {
            const Poco::JSON::Object::Ptr permissao = permissoes->getObject(i);
            Compartimento::restricao r;
            r.allowed = permissao->get("allowed").extract<bool>();
            r.type = texto(*permissao, "type");
            r.value = texto(*permissao, "value");
            restricoes.push_back(std::move(r));
        }
    }

    auto compartimento = std::make_shared<Compartimento>(
        uuid, identificador, hsm, titularNome, titularCpfCnpj, vinculoRazaoSocial, vinculoCnpj,
        Credencial::tipoFromString(tipo), std::list<std::shared_ptr<Chave>>());
    compartimento->setRestricoes(std::move(restricoes));
    return compartimento;
}

// A damaged public key, request or certificate refuses the key by throwing, while an unreadable
// restriction or expiry is only logged.
std::shared_ptr<Chave> ParserJson::processaChave(const Poco::JSON::Object::Ptr& objeto)
{
    Poco::Logger& log = Poco::Logger::get("Qor::KMS::API::ParserJson::processaChave");

    const std::string identificador = texto(*objeto, "identificador");
    const std::string uuid = texto(*objeto, "uuid");
    auto chave = std::make_shared<Chave>(uuid, identificador);

    if (presente(*objeto, "chavePublica"))
        chave->setChavePublica(processaBase64(objeto->get("chavePublica")));
    if (presente(*objeto, "requisicao"))
        chave->setRequisicao(Requisicao(processaBase64(objeto->get("requisicao"))));

    std::string produto;
    bool restrita;
    try {
        restrita = derivaRestricaoDeUso(objeto, produto) == 1;
        if (restrita && log.information())
            log.information("[KMSService][restricaoDeUso] Chave com restrição de uso. chave=" + uuid
                            + " produto='" + produtoParaLog(produto) + "'");
    } catch (const Poco::Exception& e) {
        // The service sends such shapes for keys without restriction; signing must go on.
        restrita = false;
        // Keeps the rule that a key without restriction carries no product.
        produto.clear();
        if (log.warning())
            log.warning("[KMSService][restricaoDeUso] politicaRestricao ilegível, chave tratada "
                        "como sem restrição. chave="
                        + uuid + " erro=" + e.displayText());
    }
    chave->setPossuiRestricaoUso(restrita);
    chave->setProdutoRestricaoUso(produto);
    // Derived whatever the restriction came to: a policy without domains leaves the key
    // unrestricted and may still carry an expiry.
    chave->setValidadeVinculo(derivaValidadeVinculo(objeto));

    // getObject gives null when certificado is absent, null or not an object; such a key is
    // returned disabled, not refused.
    const Poco::JSON::Object::Ptr certificado = objeto->getObject("certificado");
    chave->setHabilitado(certificado && !restrita);
    if (certificado && restrita && log.information())
        log.information("[KMSService][restricaoDeUso] Certificado descartado por restrição de uso; "
                        "não será persistido nem injetado. chave="
                        + uuid + " produto='" + produtoParaLog(produto) + "'");

    if (chave->isHabilitado()) {
        Certificado lido(processaBase64(certificado->get("encoded")));
        if (presente(*certificado, "cadeia")) {
            const Poco::JSON::Array::Ptr cadeia = array(*certificado, "cadeia");
            std::list<Certificado> lista;
            // One unreadable entry throws and refuses the key, so a chain is taken whole and in
            // the order sent, or not at all.
            for (std::size_t i = 0; i < cadeia->size(); ++i)
                lista.emplace_back(processaBase64(cadeia->get(i)));
            lido.setCadeia(std::move(lista));
        }
        chave->setCertificado(lido);
    }
    return chave;
}

// Answers 1 for a restricted key and 0 otherwise, and only a non-empty dominios list gives 1. A
// policy with one domain and no product gives 1 with produto empty; one with a product and no
// domains gives 0, also with produto empty. Clearing produto first keeps a caller's earlier value
// from surviving the early returns.
int ParserJson::derivaRestricaoDeUso(const Poco::JSON::Object::Ptr& chave, std::string& produto)
{
    Poco::Logger& log = Poco::Logger::get("Qor::KMS::API::ParserJson::derivaRestricaoDeUso");
    produto.clear();
    if (!chave || !presente(*chave, "politicaRestricao"))
        return 0;

    // A policy that is not an object, or whose domains are not a list, restricts nothing.
    const Poco::JSON::Object::Ptr politica = chave->getObject("politicaRestricao");
    if (!politica) {
        // A policy sent as plain text is passed over without a warning; other shapes, such as a
        // number or a list, are logged.
        if (!chave->get("politicaRestricao").isString() && log.warning())
            log.warning("[KMSService][restricaoDeUso] politicaRestricao não é objeto; chave "
                        "tratada como sem restrição. chave="
                        + uuidParaLog(chave));
        return 0;
    }
    // Without a domain list the policy restricts nothing (it may carry only the plan link).
    if (!presente(*politica, "dominios"))
        return 0;
    const Poco::JSON::Array::Ptr dominios = politica->getArray("dominios");
    if (!dominios) {
        if (log.warning())
            log.warning("[KMSService][restricaoDeUso] dominios da política não é lista; chave "
                        "tratada como sem restrição. chave="
                        + uuidParaLog(chave));
        return 0;
    }
    if (dominios->size() == 0)
        return 0;

    // The restriction is already decided here: a missing or unreadable product leaves the label
    // empty and the answer stays 1.
    if (presente(*politica, "produto")) {
        const Poco::Dynamic::Var& valor = politica->get("produto");
        if (valor.isString()) {
            try {
                produto = valor.convert<std::string>();
            } catch (const Poco::Exception& e) {
                produto.clear();
                if (log.warning())
                    log.warning("[KMSService][restricaoDeUso] produto da política ilegível: "
                                + e.displayText());
            }
        } else if (log.warning()) {
            log.warning("[KMSService][restricaoDeUso] produto da política não é texto; ignorado. "
                        "A chave segue restrita, com o texto genérico.");
        }
    }
    return 1;
}

// Gives the expiry in seconds since the Unix epoch, with 0 meaning none. Absent, non-text and
// unreadable values give 0, as do Poco and standard exceptions, so a bad expiry does not stop
// processaChave.
std::int64_t ParserJson::derivaValidadeVinculo(const Poco::JSON::Object::Ptr& chave)
{
    Poco::Logger& log = Poco::Logger::get("Qor::KMS::API::ParserJson::derivaValidadeVinculo");
    try {
        if (!chave || !presente(*chave, "politicaRestricao"))
            return 0;
        const Poco::JSON::Object::Ptr politica = chave->getObject("politicaRestricao");
        if (!politica || !presente(*politica, "validade"))
            return 0;
        const Poco::Dynamic::Var& valor = politica->get("validade");
        if (!valor.isString()) {
            if (log.warning())
                log.warning("[KMSService][vinculoPolitica] validade não é texto; ignorada. chave="
                            + uuidParaLog(chave));
            return 0;
        }
        const std::string textoValidade = valor.extract<std::string>();
        Poco::DateTime data;
        int fuso = 0;
        if (Poco::DateTimeParser::tryParse("%Y-%m-%dT%H:%M:%s%z", textoValidade, data, fuso)) {
            // The parsed time is local to its offset: 10:00:00-03:00 reads as 10:00 with fuso
            // -10800, and subtracting that gives 13:00 UTC.
            data.makeUTC(fuso);
            // The division drops the fraction: 1500000 microseconds give 1. A result of 0 or less
            // falls through to the warning, since 0 is kept for "no expiry".
            const std::int64_t segundos = data.timestamp().epochMicroseconds() / 1000000;
            if (segundos > 0)
                return segundos;
        }
        if (log.warning())
            log.warning("[KMSService][vinculoPolitica] validade ilegível; ignorada. chave="
                        + uuidParaLog(chave) + " valor='" + textoValidade + "'");
        return 0;
    } catch (const Poco::Exception& e) {
        if (log.warning())
            log.warning("[KMSService][vinculoPolitica] validade ilegível: " + e.displayText());
    } catch (const std::exception& e) {
        if (log.warning())
            log.warning(std::string("[KMSService][vinculoPolitica] validade ilegível: ") + e.what());
    }
    return 0;
}

// An absent field arrives as an empty value, on which convert throws, so a required field such as
// encoded needs no test of its own.
std::vector<unsigned char> ParserJson::processaBase64(const Poco::Dynamic::Var& valor)
{
    // Strict: a value cut short or with stray padding is a damaged image, key or certificate,
    // never a shorter one.
    std::string bytes;
    // bytes is read only after the decoder reports success, so partial output does not leave this
    // method.
    if (!Qor::base64DecoderChecked(valor.convert<std::string>(), bytes))
        throw Poco::DataFormatException("not Base64");
    return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

} // namespace Qor::KMS::API
