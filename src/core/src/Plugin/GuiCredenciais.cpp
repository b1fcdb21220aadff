// The credential and signing requests of Gui and the credential line of their answers.
#include <Qor/KMS/Plugin/Gui.h>

#include "GuiInterno.h"

#include <Qor/Excecoes.h>
#include <Qor/KMS/API/Credenciais/CredencialPSC.h>
#include <Qor/KMS/API/Credenciais/OTP.h>
#include <Qor/KMS/API/Credenciais/PIN.h>
#include <Qor/KMS/Plugin/Excecoes.h>

#include <Poco/Logger.h>
#include <Poco/NumberParser.h>


namespace Qor::KMS::Plugin {

using API::Credenciais::Credencial;
using API::Credenciais::TokenAssinatura;
using namespace GuiInterno;

namespace {

using Pecas = std::vector<std::string>;

// The piece with that index of a credential line; Poco::RangeException when it is missing.
const std::string& peca(const Pecas& pecas, std::size_t indice)
{
    if (indice >= pecas.size())
        throw Poco::RangeException("a linha de credencial não tem a parte " + std::to_string(indice));
    return pecas[indice];
}

// One row per head of a credential line: how many "@"-separated pieces the line has at most.
struct CabecaCredencial {
    const char* cabeca;
    // The head counts as a piece, so "PSC" with 3 means the head, the PIN and the OTP. This is
    // only the upper limit; a missing piece is found by peca() when cria asks for it.
    std::size_t pecas;
    std::shared_ptr<Credencial> (*cria)(const Pecas& pecas);
};

// Heads are compared as whole texts, in this order. A new kind of credential needs a row whose
// pecas covers the highest index its cria reads, plus one.
const CabecaCredencial kCabecas[] = {
    {"PSC", 3,
     [](const Pecas& p) -> std::shared_ptr<Credencial> {
         const std::string& pin = peca(p, 1);
         // The OTP piece is fetched before the PIN is decoded, so a line without it throws while
         // no decoded PIN exists yet. The PIN travels in Base64, the OTP as plain text:
         // "PSC@MTIz@456" gives the PIN "123" and the OTP "456".
         const API::Credenciais::OTP otp(peca(p, 2));
         std::string valor = base64(pin);
         const API::Credenciais::PIN credencialPin(valor);
         // The decoded PIN is wiped as soon as the PIN object has been built from it; valor must
         // not be read after this.
         API::Credenciais::apagaSegredo(valor);
         return std::make_shared<API::Credenciais::CredencialPSC>(credencialPin, otp);
     }},
    {"OTP", 2, [](const Pecas& p) -> std::shared_ptr<Credencial> { return std::make_shared<API::Credenciais::OTP>(peca(p, 1)); }},
    {"PIN", 2,
     [](const Pecas& p) -> std::shared_ptr<Credencial> {
         // Decoding needs a named string here, because the clear text has to be wiped after the
         // PIN object is built.
         std::string valor = base64(peca(p, 1));
         auto pin = std::make_shared<API::Credenciais::PIN>(valor);
         API::Credenciais::apagaSegredo(valor);
         return pin;
     }},
    {"TOKEN", 3,
     [](const Pecas& p) -> std::shared_ptr<Credencial> {
         const std::string& token = peca(p, 1);
         // A token line has only two values after its head, so the third constructor argument is
         // passed as an empty text.
         return std::make_shared<TokenAssinatura>(token, peca(p, 2), std::string());
     }},
    {"IND", 1, [](const Pecas&) -> std::shared_ptr<Credencial> { return nullptr; }},
};

// Parses a decimal count or number of seconds, such as "12". Poco::SyntaxException leaves here for
// a text that is not an unsigned number.
unsigned int numero(const std::string& texto)
{
    return Poco::NumberParser::parseUnsigned(texto);
}

// Gives the enumerator's numeric value as decimal text, so a value of 2 is sent as "2".
// Renumbering the enum would therefore change what the manager receives.
std::string tipoDlg(TipoDlgAssinatura tipo)
{
    return std::to_string(static_cast<unsigned int>(tipo));
}

} // namespace

// Turns a credential line into its object by looking up the head in kCabecas. The line is changed
// in place: it loses its CR, and since it is an element of the caller's list, the caller's
// SegredosDaResposta still wipes it. A null result is a valid answer, given for the head "IND".
std::shared_ptr<Credencial> Gui::extraiCredencial(std::string& linha)
{
    linha = valor(linha);
    Pecas pecas = divide(linha, '@');
    // Declared after pecas so that it is destroyed first: the pieces are wiped while they still
    // exist, on a normal return as well as on a throw.
    SegredosDaResposta segredos{{}, {&pecas}};
    for (const CabecaCredencial& c : kCabecas) {
        if (pecas.front() != c.cabeca)
            continue;
        // A separator inside a value would push the later pieces out of place, so a longer line is
        // refused instead of being cut: "PIN@a@b" has 3 pieces where 2 are allowed.
        if (pecas.size() > c.pecas)
            throw ExcecaoKmsPluginGui(std::string("a linha de credencial ") + c.cabeca + " tem partes demais", 0);
        return c.cria(pecas);
    }
    // Reached for an unknown head. The message leaves out the line itself, which may hold a
    // secret.
    Poco::Logger::get("Qor::KMS::Plugin::Gui::extraiCredencial").error(std::string("Throw: ") + "Qor::ExcecaoSistema()" + " ");
    throw ::Qor::ExcecaoSistema(0);
}

std::shared_ptr<Credencial> Gui::solicitaCredencial(Credencial::Tipo tipo, const std::string& titulo,
                                                    const std::string& texto, bool flag)
{
    std::vector<std::string> parametros;
    // Parameters are positional, so this order is part of the agreement with the process that
    // answers.
    adicionaParametros(parametros, static_cast<unsigned int>(tipo));
    adicionaParametros(parametros, titulo);
    adicionaParametros(parametros, texto);
    adicionaParametros(parametros, flag);
    std::string resposta = obterValorGuiViaProcesso("solicitaCredencial", parametros);
    // Covers the raw answer from here on, even when the parsing below throws. The copies made
    // while parsing have their own guards in the extrai methods.
    SegredosDaResposta segredos{{&resposta}, {}};
    return extraiRetornoCredencial(resposta);
}

// termo goes both ways: it is sent with the request, and its description is then replaced by the
// one in the answer. tempo is only written.
std::shared_ptr<Credencial> Gui::solicitaCredencialPinAssinatura(const std::string& uuidChave,
                                                                 API::TermoDeAutorizacao& termo,
                                                                 unsigned int& tempo, TipoDlgAssinatura tipo)
{
    std::vector<std::string> parametros;
    adicionaParametros(parametros, uuidChave);
    adicionaParametros(parametros, termo);
    adicionaParametros(parametros, tipoDlg(tipo));
    std::string resposta = obterValorGuiViaProcesso("signPIN", parametros);
    SegredosDaResposta segredos{{&resposta}, {}};
    return extraiRetornoAssinatura(resposta, termo, tempo);
}

std::shared_ptr<Credencial> Gui::solicitaCredencialAssinaturaQrCode(const ByteArray& qrCode, bool psc,
                                                                    bool preAutorizacao)
{
    std::vector<std::string> parametros;
    adicionaParametros(parametros, qrCode);
    adicionaParametros(parametros, psc);
    adicionaParametros(parametros, preAutorizacao);
    std::string resposta = obterValorGuiViaProcesso("signOTP", parametros);
    SegredosDaResposta segredos{{&resposta}, {}};
    return extraiRetornoCredencial(resposta);
}

// Signatures are appended to assinaturas, token changes only when the answer carries one, and
// qrCode is either replaced or reset. termo is sent and then gets the answered description.
void Gui::solicitaAssinaturaOnline(const API::Compartimento& compartimento, const API::ContextoDeAssinatura& contexto,
                                   API::TermoDeAutorizacao& termo, unsigned int& tempo,
                                   std::list<std::vector<unsigned char>>& assinaturas,
                                   std::shared_ptr<TokenAssinatura>& token, std::shared_ptr<ByteArray>& qrCode,
                                   TipoDlgAssinatura tipo)
{
    std::vector<std::string> parametros;
    adicionaParametros(parametros, compartimento);
    adicionaParametros(parametros, contexto);
    adicionaParametros(parametros, termo);
    adicionaParametros(parametros, tipoDlg(tipo));
    std::string resposta = obterValorGuiViaProcesso("signOnline", parametros);
    SegredosDaResposta segredos{{&resposta}, {}};
    extraiRetornoAssinaturaOTPOnline(resposta, tempo, termo, token, assinaturas, qrCode);
}

std::shared_ptr<Credencial> Gui::extraiRetornoCredencial(const std::string& resposta)
{
    std::vector<std::string> partes = linhas(resposta);
    SegredosDaResposta segredos{{}, {&partes}};
    linha(partes, 1);
    semLinhasAlem(partes, 2);
    return extraiCredencial(partes[1]);
}

std::shared_ptr<Credencial> Gui::extraiRetornoAssinatura(const std::string& resposta, API::TermoDeAutorizacao& termo,
                                                         unsigned int& tempo)
{
    std::vector<std::string> partes = linhas(resposta);
    SegredosDaResposta segredos{{}, {&partes}};
    if (partes.size() < 4)
        throw ExcecaoKmsPluginGui(0);
    semLinhasAlem(partes, 4);
    // Both values are unwrapped before termo is touched, so a line without its CR throws with
    // termo unchanged.
    const std::string descricao = valor(partes[2]);
    const std::string segundos = valor(partes[3]);
    termo.setDescricao(descricao);
    tempo = numero(segundos);
    return extraiCredencial(partes[1]);
}

void Gui::extraiRetornoAssinaturaOTPOnline(const std::string& resposta, unsigned int& tempo,
                                           API::TermoDeAutorizacao& termo, std::shared_ptr<TokenAssinatura>& token,
                                           std::list<std::vector<unsigned char>>& assinaturas,
                                           std::shared_ptr<ByteArray>& qrCode)
{
    std::vector<std::string> partes = linhas(resposta);
    SegredosDaResposta segredos{{}, {&partes}};
    for (std::size_t i = 1; i <= 5; ++i)
        linha(partes, i);
    const std::string descricao = valor(partes[1]);
    const std::string segundos = valor(partes[2]);
    const std::string imagem = valor(partes[4]);
    const std::string quantas = valor(partes[5]);

    const unsigned int n = numero(quantas);
    // With two signatures the answer may have 8 lines, 0 to 7. Adding in std::size_t keeps a huge
    // count from wrapping in unsigned int where std::size_t is wider.
    semLinhasAlem(partes, 6 + static_cast<std::size_t>(n));
    termo.setDescricao(descricao);
    tempo = numero(segundos);
    for (unsigned int i = 0; i < n; ++i) {
        // An answer with fewer signatures than it announced ends here with the
        // Poco::RangeException of linha().
        const std::string bytes = base64(valor(linha(partes, 6 + static_cast<std::size_t>(i))));
        assinaturas.emplace_back(bytes.begin(), bytes.end());
    }

    const std::shared_ptr<Credencial> credencial = extraiCredencial(partes[3]);
    // The null test is needed because an "IND" line gives no object. For that and for other
    // credential types, token keeps the value the caller passed in.
    if (credencial && credencial->getTipo() == Credencial::TOKEN_ASSINATURA) {
        const auto& t = dynamic_cast<const TokenAssinatura&>(*credencial);
        token = std::make_shared<TokenAssinatura>(t.getValor(), t.getUuid(), t.getAplicacao());
    }

    const std::string qr = base64(imagem);
    // The marker for "no QR code" is compared after decoding, so the line itself carries "MA==",
    // the Base64 form of "0".
    if (qr == "0")
        qrCode.reset();
    else
        qrCode = std::make_shared<ByteArray>(qr);
}

} // namespace Qor::KMS::Plugin
