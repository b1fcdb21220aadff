/*
 * Reads the requests sent to the GUI and builds the text lines that carry credentials and tokens
 * back. A request is one base64 line of words separated by spaces: the first is the command, the
 * rest are parameters, most of them base64 again. The reading methods share one position that only
 * moves forward, so they must be called in the order in which the parameters were written. Replies
 * are fields separated by '@', with "IND" standing for no credential.
 */
#include <Qor/KMS/PedidoGui.h>

#include <Qor/Excecoes.h>
#include <Qor/KMS/API/Credenciais/CredencialPSC.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Plugin/Excecoes.h>
#include <Qor/KMS/Util.h>

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/NumberParser.h>

#include <algorithm>

namespace Qor::KMS {

namespace {

// Throws on invalid input, so that a damaged word is not mistaken for a short or empty value.
std::string decodifica(const std::string& base64)
{
    std::string bytes;
    if (!Util::base64DecoderChecked(base64, bytes))
        throw Poco::DataFormatException("Base64 inválido no pedido da GUI");
    return bytes;
}

} // namespace

PedidoGui::PedidoGui(const std::string& pedidoBase64)
{
    std::string linha = decodifica(pedidoBase64);
    // An empty line holds no word at all (not one empty word).
    for (std::size_t inicio = 0; !linha.empty();) {
        const std::size_t fim = linha.find(' ', inicio);
        palavras_.push_back(linha.substr(inicio, fim == std::string::npos ? std::string::npos : fim - inicio));
        if (fim == std::string::npos)
            break;
        // May equal the line's length when the line ends in a space; substr accepts that, and "cmd
        // " yields "cmd" and an empty word.
        inicio = fim + 1;
    }
    // The words are copies, so the joined line is erased here and the copies in the destructor.
    API::Credenciais::apagaSegredo(linha);
}

PedidoGui::~PedidoGui()
{
    for (std::string& palavra : palavras_)
        API::Credenciais::apagaSegredo(palavra);
}

const std::string& PedidoGui::comando() const
{
    if (palavras_.empty())
        throw Poco::RangeException("pedido da GUI sem comando");
    return palavras_[0];
}

// posicao_ is the index of the last word handed out, the command being index 0. With 3 words and
// posicao_ at 2, the test 3 >= 3 throws and the position stays put.
const std::string& PedidoGui::proxima()
{
    if (posicao_ + 1 >= palavras_.size())
        throw Poco::RangeException("pedido da GUI sem o parâmetro " + std::to_string(posicao_ + 1));
    return palavras_[++posicao_];
}

std::string PedidoGui::leTexto()
{
    return decodifica(proxima());
}

// Returns the word as it came, without the second decoding that leTexto does.
std::string PedidoGui::lePalavra()
{
    return proxima();
}

// Exactly "T" is true; any other decodable text counts as false without an error.
bool PedidoGui::leFlag()
{
    return leTexto() == "T";
}

int PedidoGui::leInteiro()
{
    return Poco::NumberParser::parse(leTexto());
}

int PedidoGui::leTipoDialogo()
{
    const int tipo = leInteiro();
    if (tipo < 0 || tipo > 2)
        throw Plugin::ExcecaoParametrosInvalido("Tipo de diálogo inválido: " + std::to_string(tipo), 0);
    return tipo;
}

API::TermoDeAutorizacao PedidoGui::leTermoAutorizacao()
{
    // Read into a variable first because C++ does not fix the order in which arguments are
    // evaluated; two reads in one call could swap the fields.
    std::string aplicacao = leTexto();
    return API::TermoDeAutorizacao(aplicacao, leTexto());
}

std::list<API::ContextoDeAssinatura::Hash> PedidoGui::leHashAssinatura()
{
    Poco::Logger& log = Poco::Logger::get("leHashAssinatura");
    try {
        const int n = leInteiro();
        const std::size_t restantes = palavras_.size() - posicao_ - 1;
        // Each hash takes two words. Dividing the remainder avoids overflow in n * 2: with 7 words
        // left, 3 hashes pass and 4 are refused.
        if (n <= 0 || static_cast<std::size_t>(n) > restantes / 2)
            throw Poco::RangeException("número de hashes inválido: " + std::to_string(n));
        std::list<API::ContextoDeAssinatura::Hash> hashes;
        for (int i = 0; i < n; ++i) {
            std::string texto = leTexto();
            // The hash is encoded twice: leTexto gave base64 text, and this gives the raw bytes.
            const std::string bytes = decodifica(texto);
            const int algoritmo = leInteiro();
            // The table of algorithms refuses a number it does not hold.
            API::ContextoDeAssinatura::Hash::algoritmoToString(
                static_cast<API::ContextoDeAssinatura::Hash::Algoritmo>(algoritmo));
            hashes.emplace_back(std::vector<unsigned char>(bytes.begin(), bytes.end()),
                                static_cast<API::ContextoDeAssinatura::Hash::Algoritmo>(algoritmo));
        }
        return hashes;
    } catch (const Poco::Exception& e) {
        log.fatal(e.displayText());
        throw Plugin::ExcecaoParametrosInvalido(e.displayText(), 0);
    } catch (const Qor::Exception& e) {
        log.fatal(e.fullText());
        throw Plugin::ExcecaoParametrosInvalido(e.fullText(), 0);
    }
}

API::ContextoDeAssinatura PedidoGui::leContextoAssinatura()
{
    const std::string uuid = leTexto();
    Conf::VudIvaConf& conf = Conf::VudIvaConf::getInstance(false);
    if (!conf.existeChave(uuid))
        throw Plugin::ExcecaoParametrosInvalido("Chave não cadastrada: " + uuid, 0);
    const auto chave = conf.getChave(uuid, true);
    // The flag must be consumed here, before the hashes that follow it in the request.
    API::ContextoDeAssinatura contexto(*chave, leFlag());
    contexto.getHashes() = leHashAssinatura();
    return contexto;
}

std::string textoDeUmaLinha(std::string texto)
{
    // The cast keeps UTF-8 bytes from 0x80 up, which a signed char would make negative and so
    // replace.
    for (char& c : texto)
        if (static_cast<unsigned char>(c) < 0x20 || c == '\x7F')
            c = ' ';
    return texto;
}

namespace {

// A field of a credential or token line.
std::string campo(const std::string& texto)
{
    // '@' separates fields, so one inside a value becomes a space: "a@b" gives "a b".
    std::string resultado = textoDeUmaLinha(texto);
    std::replace(resultado.begin(), resultado.end(), '@', ' ');
    return resultado;
}

std::string linhaDoToken(const API::Credenciais::TokenAssinatura& token)
{
    return "TOKEN@" + campo(token.getValor()) + "@" + campo(token.getUuid());
}

} // namespace

std::string montaCredencialString(const std::shared_ptr<API::Credenciais::Credencial>& credencial)
{
    using API::Credenciais::Credencial;
    if (!credencial)
        return "IND";
    // Does not return, so the casts below are dereferenced only when they succeeded.
    const auto falha = [](const char* detalhe) {
        Poco::Logger::get("montaCredencialString").error(std::string("Throw: Qor::ExcecaoSistema() ") + detalhe);
        throw ExcecaoSistema(0);
    };
    switch (credencial->getTipo()) {
    case Credencial::PIN:
        // Base64 keeps the PIN's characters intact, where campo could alter them: "1234" gives
        // "PIN@MTIzNA==".
        return "PIN@" + Util::base64Encoder(credencial->getValor());
    case Credencial::OTP:
        return "OTP@" + campo(credencial->getValor());
    case Credencial::TOKEN_ASSINATURA: {
        const auto* token = dynamic_cast<const API::Credenciais::TokenAssinatura*>(credencial.get());
        if (!token)
            falha("bad TokenAssinatura cast");
        return linhaDoToken(*token);
    }
    case Credencial::PSC: {
        const auto* psc = dynamic_cast<const API::Credenciais::CredencialPSC*>(credencial.get());
        if (!psc)
            falha("bad CredencialPSC cast");
        return "PSC@" + Util::base64Encoder(psc->getPin()->getValor()) + "@" + campo(psc->getOtp()->getValor());
    }
    default:
        return "@IND";
    }
}

std::string montaTokenString(const std::shared_ptr<API::Credenciais::TokenAssinatura>& token)
{
    return token ? linhaDoToken(*token) : "IND";
}

} // namespace Qor::KMS
