// Key creation and import, certificate upload, and a compartment's PIN and PUK.
// The bodies of these requests carry PKCS#12 files with their password, PINs and PUKs: they
// are never written to the log.
#include <Qor/KMS/API/restImplV1.h>

#include "restImplV1Interno.h"

#include <Qor/Base64.h>
#include <Qor/KMS/API/Chave.h>
#include <Qor/KMS/API/Credenciais/PIN.h>
#include <Qor/KMS/API/Excecoes.h>
#include <Qor/KMS/API/ParserJson.h>

#include <Poco/JSON/Array.h>

namespace Qor::KMS::API {

using namespace interno;

namespace {

using Rest = KMSService::impl::restImplV1;
using Credenciais::Credencial;
using Credenciais::Semantica;

// Base for the requests that stay on version 1 whatever the credential: importarCertificado and
// inicializarPuk. It ends in a slash, as pathCompartimento expects of its base.
const char* const prefixoV1 = "/kms/rest/v1/";

// Returns the path without a trailing slash, so callers append "/chaves" and what follows, or use
// it as it is to address the compartment itself.
std::string pathCompartimento(const std::string& base, const Compartimento& compartimento)
{
    return base + "compartimentos/" + segmento(compartimento.getUuid());
}

// One request of this family: credential headers (unless semantica is null), the body, and a
// 404 that becomes "compartment does not exist", whatever entity the path names.
Poco::Dynamic::Var envia(Rest& rest, const char* requisicao, const std::string& path,
                         const std::string& metodo, const Poco::JSON::Object& body,
                         const Compartimento& compartimento, const Credencial* credencial,
                         const Semantica* semantica, const AutenticacaoQOrCloud& autenticacao)
{
    // A null credencial leaves the headers empty and semantica unused; importarCertificado calls
    // it that way. Otherwise addKMSCredentialInHeader may throw on an empty credential, and then
    // no request is made.
    Rest::Cabecalhos headers;
    if (credencial != nullptr)
        addKMSCredentialInHeader(compartimento, headers, *credencial, semantica, autenticacao);
    return pedeOuNaoEncontrado(rest, requisicao, path, body, headers, autenticacao, metodo);
}

// The part shared by gerarRequisicao and gerarChave; the latter adds its own members to the
// returned object. The key algorithm is fixed to RSA, and the hash algorithm comes from dados.
Poco::JSON::Object corpoRequisicao(const DadosRequisicao& dados)
{
    Poco::JSON::Object body;
    body.set("algoritmo", "RSA");
    body.set("algoritmoHash", ContextoDeAssinatura::Hash::algoritmoToString(dados.algoritmoHash));
    body.set("dadosRequisicao", geraDistinguishedNameJSON(dados.nome));
    return body;
}

// The new value of a PIN or PUK goes in the body; the description carries only its hash.
void defineSegredo(Rest& rest, const char* requisicao, const std::string& base,
                   const char* membro, const Compartimento& compartimento,
                   const Credencial& credencial, const Credenciais::CredencialComHash& novo,
                   const Semantica& semantica, const AutenticacaoQOrCloud& autenticacao)
{
    // PIN and PUK use the same method and the same form of path, so the name in membro, "pin" or
    // "puk", tells the service which one is being set. The answer is not read: returning without
    // an exception is the sign of success.
    Poco::JSON::Object body;
    body.set(membro, Qor::base64Encoder(novo.getValor()));
    envia(rest, requisicao, pathCompartimento(base, compartimento), "PUT", body, compartimento,
          &credencial, &semantica, autenticacao);
}

} // namespace

// Turns a name into JSON by walking a table, so a new attribute needs just one more row. A name
// with CN "Teste" and OU "TI" and nothing else gives {"CN":"Teste","OU":["TI"]}.
Poco::JSON::Object::Ptr interno::geraDistinguishedNameJSON(
    const DistinguishedName& nome)
{
    // One row per attribute: its JSON name, the getter that supplies it, and whether the value is
    // wrapped in a list.
    struct Membro {
        const char* nome;
        std::string (DistinguishedName::*getter)() const;
        // True for OU alone, which is sent as a list even though its getter returns a single text.
        bool lista;
    };
    // Static, so the table is set up once and not on every call. The getters must all keep the
    // signature declared in Membro, or the rows stop compiling.
    static const Membro membros[] = {
        {"CN", &DistinguishedName::getCommonName, false},
        {"E", &DistinguishedName::getEmail, false},
        {"O", &DistinguishedName::getOrganization, false},
        {"OU", &DistinguishedName::getOrganizationalUnit, true},
        {"C", &DistinguishedName::getCountry, false},
        {"ST", &DistinguishedName::getState, false},
        {"L", &DistinguishedName::getLocality, false},
    };
    Poco::JSON::Object::Ptr objeto = new Poco::JSON::Object();
    for (const Membro& membro : membros) {
        const std::string texto = (nome.*membro.getter)();
        // An empty attribute is left out altogether; a name with no attribute set gives an empty
        // object, not an error.
        if (texto.empty())
            continue;
        if (membro.lista) {
            Poco::JSON::Array::Ptr lista = new Poco::JSON::Array();
            lista->add(texto);
            objeto->set(membro.nome, lista);
        } else {
            objeto->set(membro.nome, texto);
        }
    }
    return objeto;
}

void KMSService::impl::restImplV1::importarChave(const Compartimento& compartimento,
                                                 const Credencial& credencial,
                                                 const std::string& identificador,
                                                 const std::vector<unsigned char>& pkcs12,
                                                 const std::string& senha,
                                                 const AutenticacaoQOrCloud& autenticacao)
{
    // The description and the body take the identifier from the same argument, so what is
    // authorised and what is imported cannot differ.
    const Semantica semantica = Semantica::importacaoChave(identificador);
    // The file goes as a nested object: its bytes in Base64, its password as given, and
    // senhaCifrada set to false to say that the password was not encrypted beforehand.
    Poco::JSON::Object::Ptr arquivo = new Poco::JSON::Object();
    arquivo->set("dados", Qor::base64Encoder(pkcs12));
    arquivo->set("senha", senha);
    arquivo->set("senhaCifrada", false);
    Poco::JSON::Object body;
    body.set("identificador", identificador);
    body.set("pkcs12", arquivo);
    // Importing and generating a key post to the same collection of keys; the modo parameter,
    // importar here and pkcs10 in gerarChave, tells them apart.
    envia(*this, "importarChave",
          pathCompartimento(basePath(credencial.getTipo()), compartimento) + "/chaves?modo=importar",
          "POST", body, compartimento, &credencial, &semantica, autenticacao);
}

void KMSService::impl::restImplV1::importarCertificado(const Compartimento& compartimento,
                                                       const Chave& chave,
                                                       const Certificado& certificado,
                                                       const AutenticacaoQOrCloud& autenticacao)
{
    // The certificate is attached to an existing key, named at the end of the path, and is sent as
    // PEM text. Both pointers are null: this request carries no compartment credential and depends
    // on autenticacao alone.
    Poco::JSON::Object body;
    body.set("certificado", certificado.toPem());
    envia(*this, "importarCertificado",
          pathCompartimento(prefixoV1, compartimento) + "/chaves/" + segmento(chave.getUuid()),
          "POST", body, compartimento, nullptr, nullptr, autenticacao);
}

Requisicao KMSService::impl::restImplV1::gerarRequisicao(const Compartimento& compartimento,
                                                         const Credencial& credencial,
                                                         const Chave& chave,
                                                         const DadosRequisicao& dados,
                                                         const AutenticacaoQOrCloud& autenticacao)
{
    // The request is for a key that already exists, so the description is built from the key,
    // whereas gerarChave has just the identifier of the key to come.
    const Semantica semantica = Semantica::geracaoRequisicao(chave);
    const Poco::JSON::Object body = corpoRequisicao(dados);
    const Poco::Dynamic::Var resposta =
        envia(*this, "gerarRequisicao",
              pathCompartimento(basePath(credencial.getTipo()), compartimento) + "/chaves/"
                  + segmento(chave.getUuid()),
              "POST", body, compartimento, &credencial, &semantica, autenticacao);
    // extract throws if the answer is not a JSON object or "requisicao" is not a text, so a
    // malformed answer never reaches the decoder below.
    const Poco::JSON::Object::Ptr objeto = resposta.extract<Poco::JSON::Object::Ptr>();
    const std::string requisicao = objeto->get("requisicao").extract<std::string>();
    // The service sends the request in Base64, and Requisicao is built from the decoded bytes.
    return Requisicao(ParserJson::processaBase64(requisicao));
}

Chave KMSService::impl::restImplV1::gerarChave(const Compartimento& compartimento,
                                               const Credencial& credencial,
                                               const std::string& identificador,
                                               const unsigned int& tamanho,
                                               const DadosRequisicao& dados,
                                               const AutenticacaoQOrCloud& autenticacao)
{
    const Semantica semantica = Semantica::geracaoChave(identificador);
    // Not const, unlike in gerarRequisicao, because the identifier and size of the new key are
    // added to the shared body.
    Poco::JSON::Object body = corpoRequisicao(dados);
    body.set("identificador", identificador);
    // The size is sent as text: 2048 becomes "2048". No range is checked here, so an unsupported
    // size is for the service to refuse.
    body.set("tamanho", std::to_string(tamanho));
    const Poco::Dynamic::Var resposta =
        envia(*this, "gerarChave",
              pathCompartimento(basePath(credencial.getTipo()), compartimento)
                  + "/chaves?modo=pkcs10",
              "POST", body, compartimento, &credencial, &semantica, autenticacao);
    // The result of processaChave is dereferenced and the key returned by value, so the caller
    // does not depend on the life of the parsed answer.
    return *ParserJson::processaChave(resposta.extract<Poco::JSON::Object::Ptr>());
}

void KMSService::impl::restImplV1::inicializarPin(const Compartimento& compartimento,
                                                  const Credencial& credencial,
                                                  const Credenciais::CredencialComHash& novoPin,
                                                  const AutenticacaoQOrCloud& autenticacao)
{
    // The temporary Semantica lives until this whole call ends, which is long enough for
    // defineSegredo to pass its address on to envia.
    defineSegredo(*this, "inicializarPin", basePath(credencial.getTipo()), "pin", compartimento,
                  credencial, novoPin, Semantica::alteracaoPin(novoPin), autenticacao);
}

void KMSService::impl::restImplV1::inicializarPin(const Compartimento& compartimento,
                                                  const Credencial& credencial,
                                                  const Credenciais::PIN& novoPin,
                                                  const AutenticacaoQOrCloud& autenticacao)
{
    // The cast is what selects the other overload. Without it a PIN argument would match this one
    // again and the method would call itself without end.
    inicializarPin(compartimento, credencial,
                   static_cast<const Credenciais::CredencialComHash&>(novoPin), autenticacao);
}

// Takes the same route as inicializarPin, with its own member name and description. The credential
// that authorises the change is still checked and sent in the headers; novoPuk goes in the body.
void KMSService::impl::restImplV1::inicializarPuk(const Compartimento& compartimento,
                                                  const Credencial& credencial,
                                                  const Credenciais::CredencialComHash& novoPuk,
                                                  const AutenticacaoQOrCloud& autenticacao)
{
    // The PUK always goes to version 1, whatever the credential's kind.
    defineSegredo(*this, "inicializarPuk", prefixoV1, "puk", compartimento, credencial, novoPuk,
                  Semantica::inicializacaoPuk(novoPuk), autenticacao);
}

} // namespace Qor::KMS::API
