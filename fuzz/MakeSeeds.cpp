// Writes the seed inputs of every fuzz target, made with the test PKI: fuzz_seeds <folder>
// fills <folder>/<target>/ with files.
#include "GuiStandIn.h"
#include "TestEnvironment.h"
#include "TestPki.h"

#include <Qor/KMS/Util.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

using Qor::Test::CertSpec;
using Qor::Test::TestKey;
using Qor::Test::TestPki;

namespace {

// Copies by range, so zero bytes inside the DER are kept.
std::string asText(const std::vector<unsigned char>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// Gives a PKCS#10 request with a single CN in its subject, signed by the same key it carries.
std::string requestDer(const TestKey& key, const std::string& commonName)
{
    X509_REQ* req = X509_REQ_new();
    // This name belongs to the request and is freed with it, so it gets no free of its own.
    X509_NAME* name = X509_REQ_get_subject_name(req);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    X509_REQ_set_pubkey(req, key.get());
    // Signing comes last because the signature covers the subject and the public key set above.
    X509_REQ_sign(req, key.get(), EVP_sha256());
    unsigned char* der = nullptr;
    // With a null pointer OpenSSL allocates the buffer itself, hence the OPENSSL_free below. A
    // negative result means failure and is taken as length 0, as the cast would turn it into a
    // huge size.
    const int n = i2d_X509_REQ(req, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(std::max(n, 0)));
    OPENSSL_free(der);
    X509_REQ_free(req);
    return out;
}

// The modulus of an RSA 2048 key turned into an OCTET STRING: the object around it still
// decodes, the key does not.
std::string unreadableKey(std::string der)
{
    const std::string modulus("\x30\x82\x01\x0a\x02\x82\x01\x01", 8);
    const auto at = der.find(modulus);
    // Offset 4 is the tag of the modulus, after the four header bytes of the SEQUENCE around it.
    // Only the tag changes, from 02 to 04, so every enclosing length still fits. Input without
    // this pattern comes back unchanged.
    if (at != std::string::npos)
        der[at + 4] = '\x04';
    return der;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: fuzz_seeds <folder>\n";
        return 2;
    }
    // Resolved before anything else is set up, so a relative folder means the one the program was
    // started in.
    const std::filesystem::path out = std::filesystem::absolute(argv[1]);
    Qor::Test::TestEnvironment environment;

    const auto hierarchy = TestPki::hierarchy(2, "Semente AC");
    CertSpec leafSpec;
    // The escapes are the two UTF-8 bytes of "ã". The "o" after them is no hexadecimal digit, so
    // the last escape ends where it should.
    leafSpec.subject = {{"C", "BR"}, {"O", "Qor"}, {"CN", "Jo\xC3\xA3o da Silva:12345678900"}};
    leafSpec.extensions = {{"subjectAltName", "email:joao@example.com"}};
    const TestKey leafKey = TestKey::rsa();
    const auto leaf = TestPki::issue(hierarchy[1], leafSpec, leafKey);
    CertSpec forever;
    forever.notBefore = "20250101000000Z";
    // The value RFC 5280 gives for a certificate with no well-defined expiration date.
    forever.notAfter = "99991231235959Z";
    const auto eternal = TestPki::selfSigned(forever, TestKey::ec());

    // Each key is a target's folder name and each string becomes one file in it.
    std::map<std::string, std::vector<std::string>> seeds;
    seeds["certificate"] = {asText(leaf.der()), asText(hierarchy[0].der()), asText(eternal.der()),
                            unreadableKey(asText(leaf.der()))};
    seeds["certificate_walk"] = seeds["certificate"];
    // The last name needs its explicit length of 5, since the zero bytes would otherwise end the
    // string early.
    seeds["name"] = {asText(leaf.subjectDer()),
                     asText(TestPki::nameDer({{"CN", "a"}, {"OU", "b"}, {"emailAddress", "c@d"}})),
                     std::string("\x30\x82\x00\x00\xba", 5)};
    const std::string request = requestDer(leafKey, "Requisicao");
    seeds["request"] = {request, unreadableKey(request)};
    const std::string certB64 = Qor::KMS::Util::base64Encoder(asText(leaf.der()));
    // Valid text ("QUJD" is "ABC"), a stray fifth character, data after padding, padding alone,
    // two texts joined, and a line break inside the text.
    seeds["base64"] = {"QUJD", "QUJDR", "QQ=A", "====", "QQ==QUJD", "QUJD\r\nRA==", certB64};
    // The password has to be "senha", the one the PKCS#12 target passes for every input.
    seeds["pkcs12"] = {asText(leaf.pkcs12("senha", hierarchy)), asText(leaf.pkcs12("senha", {}, true))};
    // Certificate, key, password and CA, in the order the target splits them. PEM's own dashed
    // lines do not match the separator, which is a line of exactly two dashes.
    seeds["pem_store"] = {leaf.pem() + "\n--\n" + leafKey.privatePem() + "\n--\nsenha\n--\n" +
                          hierarchy[0].pem()};
    const std::string key =
        R"({"uuid":"k-1","identificador":"chave","chavePublica":")" +
        Qor::KMS::Util::base64Encoder(asText(leafKey.spkiDer())) +
        R"(","politicaRestricao":{"dominios":["a.example"],"produto":"P","validade":"2030-01-01T00:00:00Z"},)"
        R"("certificado":{"encoded":")" + certB64 + R"(","cadeia":[")" +
        Qor::KMS::Util::base64Encoder(asText(hierarchy[1].der())) + R"("]}})";
    seeds["service_json"] = {
        key,
        "[" + key + "]",
        R"({"uuid":"c-1","identificador":"comp","hsm":"hsm","tipo":"PIN",)"
        R"("titular":{"nome":"Ana","cpf":"1","razaoSocial":"E","cnpj":"2"},"vinculos":[]})",
        R"({"codigoErro":"KMS-ERR222","descricao":")" + std::string(2000, 'A') +
            R"(","senha":[1,{"pin":2}],"\u0074oken":"x"})",
        R"({"assinaturas":[{"algoritmo":"SHA256","valores":["AAEC","zz"],"n":-1},{"valores":["/+8="]}],"x":[true,null,{}]})",
    };
    // The first byte is an index into the target's status table: 0 gives 200, 1 gives 400 and 2
    // gives 401.
    seeds["portal_token"] = {
        std::string(1, '\0') + R"({"access_token":"a","refresh_token":"r","expires_in":300})",
        std::string(1, '\1') + R"({"error":"invalid_grant","error_description":"Stale token"})",
        std::string(1, '\2') + R"({"error":"unauthorized_client","error_description":"x"})",
    };
    // The request byte, then the answer as the manager writes it.
    using Qor::Test::GuiStandIn;
    // Ends every line with CR LF, the last one too: resposta(0, {"2"}) is the byte 0, then "2", CR
    // and LF.
    const auto resposta = [](char pedido, std::initializer_list<std::string> linhas) {
        std::string texto(1, pedido);
        for (const std::string& linha : linhas)
            texto += linha + "\r\n";
        return texto;
    };
    // 256 bytes, the length of an RSA 2048 signature.
    const std::string assinatura = Qor::KMS::Util::base64Encoder(std::string(256, '\x5a'));
    // Request byte 13 is request 5 with its first flag set. The last entry is written by hand to
    // have a bare LF after the result line, which the helper cannot produce.
    seeds["gui_answer"] = {
        resposta(0, {"2"}),
        resposta(1, {"5"}),
        resposta(2, {"4"}),
        resposta(3, {"0", GuiStandIn::pinLine("1234")}),
        resposta(4, {"0", GuiStandIn::pinLine("1234"), "Contrato assinado", "3600"}),
        resposta(5, {"0", GuiStandIn::otpLine("123456")}),
        resposta(13, {"0", GuiStandIn::pscLine("1234", "123456")}),
        resposta(6, {"0", "descrição", "600", GuiStandIn::tokenLine("tok", "uuid-1"),
                     Qor::KMS::Util::base64Encoder("0"), "2", assinatura, assinatura}),
        resposta(6, {"0", "d", "0", "IND", Qor::KMS::Util::base64Encoder("\x89PNG\r\n"), "0"}),
        resposta(7, {"7"}),
        std::string("\3") + "0\n" + GuiStandIn::pinLine("1234"),
    };
    // Rows as a user writes them, quoted as the batch writer quotes them, beside a PKCS#12 file
    // whose password is "senha".
    seeds["csv_batch"] = {
        "chave-1,cert.p12,senha,\r\nchave-2,ausente.p12,senha,\r\nexistente,cert.p12,senha,\r\n"
        "chave-3,cert.p12,senha,IMPORTADO_COM_SUCESSO\r\n\"a,\"\"b\"\"\",cert.p12,\"se,nha\",\"ERROR: x\"\n--\n" +
            asText(leaf.pkcs12("senha", hierarchy)),
        "  chave-1 ,\tcert.p12\t,errada,\n--\n" + asText(leaf.pkcs12("senha", {})),
        "so,tres,campos\n",
    };

    // Frames as a browser writes them: length first, least significant byte first.
    const auto quadro = [](const std::string& json) {
        std::string q;
        // The 15 bytes of {"url":"a.b/c"} give the prefix 0F 00 00 00.
        for (int i = 0; i < 4; ++i)
            q += static_cast<char>((json.size() >> (8 * i)) & 0xFF);
        return q + json;
    };
    // Besides plain frames: control characters inside a string, bytes left over after a whole
    // frame, and a length of 0xFFFFFFFF with only six bytes behind it.
    seeds["native_message"] = {
        quadro(R"({"url":"a.b/c"})"),
        quadro(R"({"url": 5, "tab": {"id": 3, "title": "Página\r\n"}, "x": [1, null]})"),
        quadro("{\"url\":\"https://127.0.0.1/\r\n\x1a\"}"),
        quadro(R"({"url": null})") + "resto",
        std::string("\xff\xff\xff\xff{\"url\"", 10),
    };

    // A second run overwrites seeds of the same number and leaves other files in the folders
    // alone.
    for (const auto& [target, inputs] : seeds) {
        std::filesystem::create_directories(out / target);
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            // Binary mode keeps the CR LF pairs and DER bytes exactly as built on every system.
            std::ofstream file(out / target / ("seed-" + std::to_string(i)), std::ios::binary);
            file << inputs[i];
        }
    }
    return 0;
}
