// Service answers: the JSON reader, the log redaction of a body, the parser of compartments
// and keys over whatever object the text holds, and the in-place reading of signing answers,
// which must take only what the JSON reader reads to the same signatures.
#include "FuzzInput.h"

#include "restImplV1Interno.h"

#include <Qor/KMS/API/ParserJson.h>
#include <Qor/KMS/Util.h>
#include <Qor/KMS/Web/ClienteWebServiceBase.h>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <cstdlib>

using Qor::KMS::API::ParserJson;
using Qor::KMS::Web::ClienteWebServiceBase;

namespace {

void parseObject(const Poco::JSON::Object::Ptr& objeto)
{
    Qor::Fuzz::expectedFailuresOnly([&] { ParserJson::processaChave(objeto); });
    Qor::Fuzz::expectedFailuresOnly([&] { ParserJson::processaCompartimento(objeto); });
}

// What the JSON reader gives for an answer taken in place: the first value of each signature.
void mesmasAssinaturas(const std::string& body,
                       const Qor::KMS::API::KMSService::Assinaturas& lidas)
{
    Qor::KMS::API::KMSService::Assinaturas esperadas;
    try {
        Poco::JSON::Parser parser;
        const auto raiz = parser.parse(body).extract<Poco::JSON::Object::Ptr>();
        const auto lista = raiz->getArray("assinaturas");
        if (!lista)
            std::abort();
        for (std::size_t i = 0; i < lista->size(); ++i) {
            const auto item = lista->get(static_cast<unsigned>(i)).extract<Poco::JSON::Object::Ptr>();
            const std::string b64 = item->getArray("valores")->get(0).convert<std::string>();
            std::string bytes;
            if (!Qor::KMS::Util::base64DecoderChecked(b64, bytes))
                std::abort();
            esperadas.emplace_back(bytes.begin(), bytes.end());
        }
    } catch (...) {
        // Taken in place but refused by the JSON reader.
        std::abort();
    }
    if (esperadas != lidas)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string body = Qor::Fuzz::text(data, size);
    (void)ClienteWebServiceBase::corpoParaLog(body);
    Qor::KMS::API::KMSService::Assinaturas lidas;
    if (Qor::KMS::API::interno::leAssinaturas(body, lidas))
        mesmasAssinaturas(body, lidas);
    Qor::Fuzz::expectedFailuresOnly([&] {
        const Poco::Dynamic::Var valor = ClienteWebServiceBase::parseStrToJson(body);
        if (valor.type() == typeid(Poco::JSON::Object::Ptr)) {
            parseObject(valor.extract<Poco::JSON::Object::Ptr>());
        } else if (valor.type() == typeid(Poco::JSON::Array::Ptr)) {
            const auto lista = valor.extract<Poco::JSON::Array::Ptr>();
            for (std::size_t i = 0; lista && i < lista->size() && i < 8; ++i)
                if (auto objeto = lista->getObject(static_cast<unsigned>(i)))
                    parseObject(objeto);
        }
    });
    return 0;
}
