// Service answers: the JSON reader, the log redaction of a body, and the parser of compartments
// and keys over whatever object the text holds.
#include "FuzzInput.h"

#include <Qor/KMS/API/ParserJson.h>
#include <Qor/KMS/Web/ClienteWebServiceBase.h>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

using Qor::KMS::API::ParserJson;
using Qor::KMS::Web::ClienteWebServiceBase;

namespace {

void parseObject(const Poco::JSON::Object::Ptr& objeto)
{
    Qor::Fuzz::expectedFailuresOnly([&] { ParserJson::processaChave(objeto); });
    Qor::Fuzz::expectedFailuresOnly([&] { ParserJson::processaCompartimento(objeto); });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string body = Qor::Fuzz::text(data, size);
    (void)ClienteWebServiceBase::corpoParaLog(body);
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
