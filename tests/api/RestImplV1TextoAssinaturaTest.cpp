// The signing request's body written directly and its answer read in place must agree with the
// JSON writer and parser that every other request goes through.
#include <Qor/KMS/API/ContextoDeAssinatura.h>
#include <Qor/KMS/API/TermoDeAutorizacao.h>
#include <Qor/KMS/Util.h>
#include <Qor/KMS/Web/ClienteWebServiceBase.h>

#include "restImplV1Interno.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace API = Qor::KMS::API;
namespace Interno = Qor::KMS::API::interno;
using Hash = API::ContextoDeAssinatura::Hash;
using Qor::KMS::Web::ClienteWebServiceBase;

namespace {

// Takes int so that the hexadecimal values in the tables can be written without a cast on each.
std::vector<unsigned char> bytes(std::initializer_list<int> valores)
{
    std::vector<unsigned char> v;
    for (int b : valores)
        v.push_back(static_cast<unsigned char>(b));
    return v;
}

// What the parser gives for an answer: the first value of each signature, decoded.
API::KMSService::Assinaturas peloParser(const std::string& texto)
{
    // Serves as the reference for leAssinaturas. It reads only index 0 of "valores", so in
    // ["AAEC","zz"] the second text is never decoded, though it is not valid Base64.
    API::KMSService::Assinaturas saida;
    Poco::JSON::Parser parser;
    const auto raiz = parser.parse(texto).extract<Poco::JSON::Object::Ptr>();
    const auto lista = raiz->getArray("assinaturas");
    for (std::size_t i = 0; i < lista->size(); ++i) {
        const auto item = lista->getObject(static_cast<unsigned>(i));
        const std::string b64 = item->getArray("valores")->get(0).convert<std::string>();
        std::string decodificado;
        // Non-fatal on purpose: GoogleTest's ASSERT macros need a function returning void, and
        // this one returns the signatures.
        EXPECT_TRUE(Qor::KMS::Util::base64DecoderChecked(b64, decodificado));
        saida.emplace_back(decodificado.begin(), decodificado.end());
    }
    return saida;
}

} // namespace

// Compares whole texts, so member order, spacing and escaping must all match, not just the
// meaning.
TEST(RestImplV1TextoAssinatura, BodyIsTheJsonWritersText)
{
    // The rows aim at characters with special treatment: quotes, backslashes, slashes, control
    // characters, 0x7f and UTF-8 text. The hash bytes do the same for Base64: fb ff bf encodes to
    // "+/+/", which uses the two symbols outside letters and digits. The second row covers empty
    // strings and an empty hash list.
    struct Caso {
        const char* aplicacao;
        const char* descricao;
        bool codificar;
        std::vector<std::pair<std::vector<unsigned char>, Hash::Algoritmo>> hashes;
    } casos[] = {
        {"pkcs11", "assinatura de referência", true, {{bytes({0xfb, 0xff, 0xbf}), Hash::SHA256}}},
        {"", "", false, {}},
        {"a/b", "contrato \"final\" de C:\\pasta\\x.pdf", true,
         {{bytes({1, 2, 3}), Hash::SHA1}, {bytes({0xff, 0xfe}), Hash::SHA512}}},
        {"app\n", "linha\tcom\x01controle\x1f e \x7f", false, {{bytes({0}), Hash::SHA256}}},
        {"</script>", "ação \xe2\x80\x94 ünïcödé", true, {{bytes({0x3f, 0xbf, 0xfe, 0x7f}), Hash::SHA384}}},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.descricao);
        API::ContextoDeAssinatura contexto("id", "uuid", caso.codificar);
        for (const auto& [valor, algoritmo] : caso.hashes)
            contexto.getHashes().emplace_back(valor, algoritmo);
        const API::TermoDeAutorizacao termo(caso.aplicacao, caso.descricao);
        EXPECT_EQ(Interno::textoAssinatura(contexto, termo),
                  ClienteWebServiceBase::jsonToStr(Interno::objetoAssinatura(contexto, termo)));
    }
}

// The direct reader may accept an answer only if it gives the same bytes as the parser.
TEST(RestImplV1TextoAssinatura, PlainAnswersReadAsTheParserReadsThem)
{
    // The rows vary spacing, unknown members before and after the list, and an empty list. "AAEC"
    // decodes to 00 01 02, and "/+8=" to ff ef, which covers padding and both special symbols.
    const char* const respostas[] = {
        R"({"assinaturas": [{"algoritmo": "SHA256", "valores": ["AAEC"]}]})",
        R"({"assinaturas":[{"valores":["AAEC","zz"],"x":1},{"valores":["AwQF"]}]})",
        "\r\n {\t\"assinaturas\" : [ ] } \n",
        R"({"antes": {"a": [1, -2, true, false, null, {}, []]}, "assinaturas": [{"valores": ["/+8="], "n": 0}], "depois": "x"})",
    };
    for (const char* texto : respostas) {
        SCOPED_TRACE(texto);
        API::KMSService::Assinaturas lidas;
        ASSERT_TRUE(Interno::leAssinaturas(texto, lidas));
        EXPECT_EQ(lidas, peloParser(texto));
    }
}

// A false result means that the direct reader declines, not that the answer is invalid. Some rows
// are broken JSON, while others are valid but outside the plain form it takes.
TEST(RestImplV1TextoAssinatura, EveryOtherAnswerIsLeftToTheParser)
{
    // Forty arrays, opened and closed correctly, so only the depth of nesting can be the reason to
    // decline.
    const std::string profundo = std::string(R"({"x":)") + std::string(40, '[') + std::string(40, ']')
                                 + R"(, "assinaturas": []})";
    // Valid rows that are still declined include repeated members, escapes, non-ASCII text, the
    // fraction 1.5 and 12345678901234567890, which exceeds the signed 64-bit maximum of
    // 9223372036854775807. "AAE" fails because its length is not a multiple of four. In several
    // rows the fault comes after a good signature, so the text must be checked to its end.
    const std::string respostas[] = {
        "",
        "null",
        R"([{"assinaturas": []}])",
        R"({})",
        R"({"assinaturas": null})",
        R"({"assinaturas": {}})",
        R"({"assinaturas": [], "assinaturas": []})",
        R"({"assinaturas": [{"valores": ["AAEC"], "valores": ["AwQF"]}]})",
        R"({"assinaturas": [{"valores": []}]})",
        R"({"assinaturas": [{}]})",
        R"({"assinaturas": ["AAEC"]})",
        R"({"assinaturas": [{"valores": [12]}]})",
        R"({"assinaturas": [{"valores": ["AA*C"]}]})",
        R"({"assinaturas": [{"valores": ["AAE"]}]})",
        R"({"assinaturas": [{"valores": ["AA\/C"]}]})",
        R"({"assinaturas": [{"valores": ["AAEC"]}], "n": 1.5})",
        R"({"assinaturas": [{"valores": ["AAEC"]}], "n": 12345678901234567890})",
        R"({"assinaturas": [{"valores": ["AAEC"]}], "n": 007})",
        R"({"assinaturas": [{"valores": ["AAEC"]}], "t": "ção"})",
        R"({"assinaturas": [{"valores": ["AAEC"]}], "t": "a\"b"})",
        R"({"assinaturas": [{"valores": ["AAEC"]},]})",
        R"({"assinaturas": [{"valores": ["AAEC"]}]} x)",
        R"({"assinaturas": [{"valores": ["AAEC"]}]}})",
        R"({"assinaturas": [{"valores": ["AAEC"]}])",
        R"({"assinaturas": [{"valores": ["AAEC)",
        R"({'assinaturas': []})",
        R"({"assinaturas": [] /* c */})",
        "\xef\xbb\xbf{\"assinaturas\": []}",
        R"({"assinaturas": [], "t": tru})",
        profundo,
    };
    for (const std::string& texto : respostas) {
        SCOPED_TRACE(texto);
        // Starts with one signature in it, so the check for emptiness proves that a refusal clears
        // the output, both of old content and of signatures read before the fault.
        API::KMSService::Assinaturas lidas{{1}};
        EXPECT_FALSE(Interno::leAssinaturas(texto, lidas));
        EXPECT_TRUE(lidas.empty());
    }
}
