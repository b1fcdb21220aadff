/*
 * Runs calls to Gui and turns whatever comes of them, a value or an exception, into a short
 * string, so that one table can state the expected requests and results. A row from words() holds
 * a call to be run later, the data lines that answer it, the decoded parameters it should send and
 * one outcome per entry of kCodes. outcome() gives the text for exceptions, describe() for
 * credentials, and the signing helpers append the values the call filled in. request() and b64()
 * build the encoded form in which a request travels.
 */
#include "GuiWords.h"

#include "GuiStandIn.h"

#include <Qor/Excecoes.h>
#include <Qor/KMS/API/Credenciais/CredencialPSC.h>
#include <Qor/KMS/API/TermoDeAutorizacao.h>
#include <Qor/KMS/Plugin/Excecoes.h>
#include <Qor/KMS/Plugin/Gui.h>
#include <Qor/KMS/Util.h>

#include <Poco/Exception.h>

#include <stdexcept>

namespace Qor::Test::GuiWords {

using namespace Qor::KMS::Plugin;
using Qor::KMS::API::Compartimento;
using Qor::KMS::API::ContextoDeAssinatura;
using Qor::KMS::API::TermoDeAutorizacao;
namespace Cred = Qor::KMS::API::Credenciais;

// Has to equal what outcome() builds for a std::runtime_error: its prefix, then the text of
// what(). Code 8 has no entry in kCodes, so this string covers it for the rows.
const char* const kFailedRequest = "runtime_error: GUI process return with error code: 8";

// The first matching clause wins, so the specific types stand before std::runtime_error, which
// would otherwise take any of them derived from it. Poco's exceptions derive from std::exception
// by a branch of their own and need their own clauses. An exception that matches none, such as
// std::bad_cast, passes through to the caller.
std::string outcome(const std::function<std::string()>& call)
{
    try {
        return call();
    } catch (const ExcecaoOperacaoCancelada&) {
        return "cancelled";
    } catch (const ExcecaoParametrosInvalido&) {
        return "invalid parameters";
    } catch (const ExcecaoKmsPluginGui&) {
        return "gui error";
    } catch (const Qor::ExcecaoSistema&) {
        return "system error";
    } catch (const Poco::RangeException&) {
        return "range error";
    } catch (const Poco::SyntaxException& e) {
        return "syntax error: " + e.message();
    } catch (const Poco::DataFormatException&) {
        return "not base64";
    } catch (const std::invalid_argument& e) {
        return std::string("invalid_argument: ") + e.what();
    } catch (const std::out_of_range& e) {
        return std::string("out_of_range: ") + e.what();
    } catch (const std::runtime_error& e) {
        return std::string("runtime_error: ") + e.what();
    }
}

// A null pointer gives "none". The kind reported by getTipo() picks the cast, and because the
// casts are to references, an object whose class disagrees with its kind throws std::bad_cast
// instead of yielding a wrong text.
std::string describe(const std::shared_ptr<Cred::Credencial>& c)
{
    if (!c)
        return "none";
    switch (c->getTipo()) {
    case Cred::Credencial::PIN:
        return "PIN:" + c->getValor();
    case Cred::Credencial::OTP:
        return "OTP:" + c->getValor();
    case Cred::Credencial::TOKEN_ASSINATURA:
        return "TOKEN:" + c->getValor() + "/" + dynamic_cast<const Cred::TokenAssinatura&>(*c).getUuid();
    case Cred::Credencial::PSC: {
        const auto& psc = dynamic_cast<const Cred::CredencialPSC&>(*c);
        return "PSC:" + psc.getPin()->getValor() + "/" + psc.getOtp()->getValor();
    }
    default:
        return "kind " + std::to_string(c->getTipo());
    }
}

std::string b64(const std::string& bytes)
{
    return Qor::KMS::Util::base64Encoder(bytes);
}

// The blank after the word and after each parameter stays, even at the end: "configWeb" with "T"
// becomes "configWeb VA== " before the outer encoding, and a word without parameters still ends in
// one blank.
std::string request(const std::string& word, const std::vector<std::string>& parameters)
{
    std::string line = word + " ";
    for (const std::string& p : parameters)
        line += b64(p) + " ";
    return b64(line);
}

// The same size and seed give the same bytes. Seed 1 starts with 17 and seed 2 with 34. Without i
// / 251 the pattern would repeat every 256 bytes; with it, byte 256 for seed 1 is 18, not 17, so a
// block that is lost or swapped shows.
std::string bytesOf(std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + seed * 17 + i / 251) % 256);
    return bytes;
}

// Built at the first call and kept until the program ends, so the reference may be held.
const Compartimento& compartimento()
{
    static const Compartimento c("comp-uuid", "Compartimento", "hsm", "Ana", "123", "", "", Cred::Credencial::OTP, {});
    return c;
}

// The signOnline row repeats these values: the key's id and both hashes, 32 bytes of 0xAB and 20
// of 0x01. A change here needs the same change there.
ContextoDeAssinatura contexto()
{
    ContextoDeAssinatura c("Chave", "key-uuid", true);
    c.getHashes().emplace_back(std::vector<unsigned char>(32, 0xAB), ContextoDeAssinatura::Hash::SHA256);
    c.getHashes().emplace_back(std::vector<unsigned char>(20, 0x01), ContextoDeAssinatura::Hash::SHA1);
    return c;
}

std::string signOnline(std::list<std::vector<unsigned char>>& assinaturas,
                       std::shared_ptr<Cred::TokenAssinatura>& token, std::shared_ptr<ByteArray>& qr)
{
    TermoDeAutorizacao termo("Editor", "Contrato");
    unsigned int tempo = 7;
    // tempo starts at 7 so that another number in the result shows the answer was read: the row's
    // "600" gives "Contrato|600|...". A token or qr still null afterwards is written as "no token"
    // or "no qr".
    Gui::solicitaAssinaturaOnline(compartimento(), contexto(), termo, tempo, assinaturas, token, qr, DLG_ASSINATURA);
    return termo.getDescricao() + "|" + std::to_string(tempo) + "|" +
           (token ? "token " + token->getValor() + "/" + token->getUuid() : "no token") + "|" +
           (qr ? "qr " + std::to_string(qr->size()) : "no qr") + "|" + std::to_string(assinaturas.size()) + " sigs";
}

std::string signOnline()
{
    std::list<std::vector<unsigned char>> assinaturas;
    std::shared_ptr<Cred::TokenAssinatura> token;
    std::shared_ptr<ByteArray> qr;
    return signOnline(assinaturas, token, qr);
}

std::string signPin()
{
    TermoDeAutorizacao termo("Editor", "Contrato");
    unsigned int tempo = 7;
    // A statement of its own, because the call changes termo and tempo and the next line reads
    // them; inside one chain of + they might be read first.
    const auto c = Gui::solicitaCredencialPinAssinatura("key-uuid", termo, tempo, DLG_ASSINATURA_SEM_PRE_AUTORIZACAO);
    return describe(c) + "|" + termo.getDescricao() + "|" + std::to_string(tempo);
}

const std::string kQr = "\x89PNG\r\n\x1a\n qr \0 bytes" + std::string(1, '\0');

// 10: a code no answer has; 9: no window could be shown, whatever the exit code.
const int kCodes[11] = {0, 1, 2, 3, 4, 5, 6, 7, -4, 10, 9};

// outcomes[i] belongs to kCodes[i], by position and not by code: in "recuperaPortal", "yes" at
// index 5 is for code 5, while the last three entries are for -4, 10 and 9. A new code therefore
// needs an outcome at the same place in every row and a larger array bound here and in the header.
// Building the table calls nothing in Gui.
std::vector<Word> words()
{
    // The outcome gives only the number of signatures; to compare their bytes, use the
    // signOnline() overload that hands the list back.
    const std::string sig1 = bytesOf(256, 1), sig2 = bytesOf(256, 2);
    return {
        {"alert", [] { Gui::alertar("Mensagem", "Título"); return std::string("ok"); }, {},
         {"Mensagem", "Título"},
         {"ok", "ok", "ok", "ok", "cancelled", "ok", "ok", "invalid parameters", "gui error", "gui error", "cancelled"}},
        {"escolha", [] { return std::to_string(Gui::escolha("Qual?", "Um", "Dois", "", "")); }, {},
         {"Qual?", "Um", "Dois", "_", "_"},
         {"gui error", "1", "2", "3", "cancelled", "gui error", "gui error", "invalid parameters", "gui error",
          "gui error", "cancelled"}},
        {"configWeb", [] { Gui::exibeConfiguracaoWeb(true); return std::string("ok"); }, {}, {"T"},
         {"ok", "ok", "ok", "ok", "cancelled", "ok", "ok", "invalid parameters", "gui error", "gui error", "cancelled"}},
        {"diag", [] { Gui::exibeErroGenerico(); return std::string("ok"); }, {}, {"QOr KMS"},
         {"ok", "ok", "ok", "ok", "cancelled", "ok", "ok", "invalid parameters", "gui error", "gui error", "cancelled"}},
        {"recuperaPortal", [] { return std::string(Gui::exibeRecuperaUsuario("ana") ? "yes" : "no"); }, {},
         {"ana"},
         {"no", "no", "no", "no", "cancelled", "yes", "no", "invalid parameters", "gui error", "gui error", "cancelled"}},
        {"redireciona",
         [] {
             // Parameters are listed decoded, so accents and the address's "?" and "=" stand here
             // as passed.
             Gui::exibeRedirecionaWeb("Janela", "Cabeçalho", "Texto", "Abrir", "https://exemplo.test/a?b=c");
             return std::string("ok");
         },
         {}, {"Janela", "Cabeçalho", "Texto", "Abrir", "https://exemplo.test/a?b=c"},
         {"ok", "ok", "ok", "ok", "cancelled", "ok", "ok", "invalid parameters", "gui error", "gui error", "cancelled"}},
        {"solicitaCredencial",
         [] { return describe(Gui::solicitaCredencial(Cred::Credencial::PSC, "Senha", "Digite", false)); },
         {GuiStandIn::pscLine("12@ 34çã", "654321")}, {"10", "Senha", "Digite", "F"},
         {"PSC:12@ 34çã/654321", "range error", "range error", "range error", "cancelled", "range error",
          "range error", "invalid parameters", "gui error", "gui error", "cancelled"}},
        {"signPIN", signPin, {GuiStandIn::pinLine("1234"), "Contrato revisto", "3600"},
         {"key-uuid", "Editor", "Contrato", "2"},
         {"PIN:1234|Contrato revisto|3600", "gui error", "gui error", "gui error", "cancelled", "gui error",
          "gui error", "invalid parameters", "gui error", "gui error", "cancelled"}},
        {"signOTP", [] { return describe(Gui::solicitaCredencialAssinaturaQrCode(ByteArray(kQr), false, true)); },
         {GuiStandIn::otpLine("123456")}, {kQr, "F", "T"},
         {"OTP:123456", "range error", "range error", "range error", "cancelled", "range error", "range error",
          "invalid parameters", "gui error", "gui error", "cancelled"}},
        {"signOnline", [] { return signOnline(); },
         {"Contrato", "600", GuiStandIn::tokenLine("tok", "tok-uuid"), b64("0"), "2", b64(sig1), b64(sig2)},
         {"comp-uuid", "key-uuid", "T", "2", b64(std::string(32, '\xAB')), "4", b64(std::string(20, '\x01')), "2",
          "Editor", "Contrato", "0"},
         {"Contrato|600|token tok/tok-uuid|no qr|2 sigs", "range error", "range error", "range error", "cancelled",
          "range error", "range error", "invalid parameters", "gui error", "gui error", "cancelled"}},
    };
}

} // namespace Qor::Test::GuiWords
