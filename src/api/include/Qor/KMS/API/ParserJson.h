#pragma once

#include <Qor/Export.h>
#include <Qor/KMS/API/Chave.h>
#include <Qor/KMS/API/Compartimento.h>

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Object.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Qor::KMS::API {

// The service's JSON descriptions of compartments and keys as model objects. Required members
// are read strictly: a missing or mistyped one fails the whole parse with the JSON library's
// error. A key whose usage policy cannot be read is kept restricted.
class KEYHUB_API ParserJson {
public:
    static std::shared_ptr<Compartimento> processaCompartimento(const Poco::JSON::Object::Ptr& objeto);
    static std::shared_ptr<Chave> processaChave(const Poco::JSON::Object::Ptr& objeto);

    // 1 when the key carries a usage restriction, 0 otherwise; produto gets its product text.
    static int derivaRestricaoDeUso(const Poco::JSON::Object::Ptr& chave, std::string& produto);
    // End of the key's plan link in seconds since the epoch (UTC); 0 when none can be read.
    static std::int64_t derivaValidadeVinculo(const Poco::JSON::Object::Ptr& chave);
    // The value as text (numbers and booleans in their text form), decoded as standard Base64.
    static std::vector<unsigned char> processaBase64(const Poco::Dynamic::Var& valor);
};

} // namespace Qor::KMS::API
