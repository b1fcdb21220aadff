/*
 * Answers one request for a window: a Base64 request goes in, the window named by its command word
 * is shown, and the user's decision comes back as text with an exit code. responde parses the
 * request with PedidoGui, finds the word in kPalavras and runs that handler, which reads its
 * fields in the order they were sent and calls a window of the shared set. Handlers report bad
 * parameters, a cancel or a missing window by throwing, and responde turns the exceptions into
 * answer codes. The set is swapped and copied under one mutex, and defineJanelas has to install a
 * window before a request can show it.
 */
#include <Qor/KMS/ServidorGui.h>

#include <Qor/Boundary.h>
#include <Qor/Excecoes.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Internacionalizacao.h>
#include <Qor/KMS/PedidoGui.h>
#include <Qor/KMS/Plugin/Excecoes.h>
#include <Qor/KMS/Plugin/Gui.h>
#include <Qor/KMS/Util.h>

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace Qor::KMS {

namespace {

// Guards g_janelas. It is held only while the set is copied or swapped, not while a window is
// open, so a window waiting for the user does not block the other users of the set.
std::mutex g_trava;
ServidorGui::Janelas g_janelas;

ServidorGui::Janelas janelas()
{
    return ServidorGui::janelas();
}

// The windows are set only where they may show (a screen, no "/silence").
struct SemJanela : std::runtime_error {
    explicit SemJanela(const char* nome) : std::runtime_error(std::string("diálogo indisponível: ") + nome) {}
};

// Returns a reference to f itself. The handlers pass a member of the temporary copy made by
// janelas(), which lives until the end of the full expression, so the window must be called in
// that same statement; a reference kept for later would dangle.
template <class F>
const F& janela(const F& f, const char* nome)
{
    // Tested before the call, so that an unset window gets responde's own answer for that case and
    // not the general failure "8".
    if (!f)
        throw SemJanela(nome);
    return f;
}

// Ends each field of an answer. It is a char pointer, which cannot be added to a literal, hence
// the std::string("0") at the start of the answers.
const char* const FIM = "\r\n";

std::string base64(const std::string& bytes)
{
    return Util::base64Encoder(bytes);
}

std::string guiSignPIN(PedidoGui& pedido)
{
    // Each read takes the next field of the request, so the order of these reads is the request
    // format and must match the sender's.
    const std::string uuid = pedido.leTexto();
    API::TermoDeAutorizacao termo = pedido.leTermoAutorizacao();
    const int tipo = pedido.leTipoDialogo();
    Conf::VudIvaConf& conf = Conf::VudIvaConf::getInstance(false);
    if (!conf.existeChave(uuid))
        throw Plugin::ExcecaoParametrosInvalido("Chave não cadastrada: " + uuid, 0);
    const auto chave = conf.getChave(uuid, true);
    // The answer is built from termo and tempo after the window returns, so what the window
    // changes in them reaches the caller; tempo stays 0 if it sets nothing.
    unsigned int tempo = 0;
    const auto pin = janela(janelas().assinaturaPin, "assinatura com PIN")(*chave, termo, tempo, tipo);
    // No PIN and an empty PIN both count as a cancel, which responde answers with "4".
    if (!pin || pin->getValor().empty())
        throw Plugin::ExcecaoOperacaoCancelada(0);
    return std::string("0") + FIM + montaCredencialString(pin) + FIM + textoDeUmaLinha(termo.getDescricao()) +
           FIM + std::to_string(tempo) + FIM;
}

std::string guiSignOnline(PedidoGui& pedido)
{
    const std::string uuid = pedido.leTexto();
    const API::ContextoDeAssinatura contexto = pedido.leContextoAssinatura();
    API::TermoDeAutorizacao termo = pedido.leTermoAutorizacao();
    const int tipo = pedido.leTipoDialogo();
    // The store answers an unknown uuid with an empty compartment, which belongs to no account.
    const auto compartimento = Conf::VudIvaConf::getInstance(false).obtemCompartimento(uuid, false, false);
    if (!compartimento || compartimento->getIdentificador().empty())
        throw Plugin::ExcecaoParametrosInvalido("Compartimento não cadastrado: " + uuid, 0);
    unsigned int tempo = 0;
    std::list<std::vector<unsigned char>> assinaturas;
    std::shared_ptr<API::Credenciais::TokenAssinatura> token;
    std::shared_ptr<ByteArray> qrCode;
    janela(janelas().assinaturaOnline, "assinatura online")(*compartimento, contexto, termo, tempo, assinaturas,
                                                            token, qrCode, tipo);
    // A missing QR code is sent as the Base64 of "0", which is "MA==", so the field keeps its
    // place. The number of signatures comes last, to tell the reader how many fields follow.
    std::string resposta = std::string("0") + FIM + textoDeUmaLinha(termo.getDescricao()) + FIM +
                           std::to_string(tempo) + FIM + montaTokenString(token) + FIM +
                           base64(qrCode ? qrCode->bytesToString() : std::string("0")) + FIM +
                           std::to_string(assinaturas.size()) + FIM;
    // With two signatures the answer ends in "2", the first and the second, each closed by FIM;
    // with none it ends right after "0".
    for (const auto& assinatura : assinaturas)
        resposta += Util::base64Encoder(assinatura) + FIM;
    return resposta;
}

std::string guiSignOTP(PedidoGui& pedido)
{
    const ByteArray qrCode(pedido.leTexto());
    const bool psc = pedido.leFlag();
    const bool preAutorizacao = pedido.leFlag();
    const auto credencial = janela(janelas().assinaturaQrCode, "assinatura com QR code")(qrCode, psc, preAutorizacao);
    if (!credencial)
        throw Plugin::ExcecaoOperacaoCancelada(0);
    return std::string("0") + FIM + montaCredencialString(credencial) + FIM;
}

std::string guiAlert(PedidoGui& pedido)
{
    const std::string mensagem = pedido.leTexto();
    const std::string titulo = pedido.leTexto();
    janela(janelas().alerta, "mensagem")(mensagem, titulo);
    // An empty return means that there is nothing to report; responde sends "0" for it.
    return std::string();
}

std::string guiSolicitaCredencial(PedidoGui& pedido)
{
    // Read into locals first: C++ leaves the evaluation order of call arguments open, so reads
    // placed directly in the call could take the fields in the wrong order.
    const int tipo = pedido.leInteiro();
    const std::string titulo = pedido.leTexto();
    const std::string texto = pedido.leTexto();
    const bool flag = pedido.leFlag();
    const auto credencial = janela(janelas().credencial, "credencial")(tipo, titulo, texto, flag);
    return std::string("0") + FIM + montaCredencialString(credencial) + FIM;
}

std::string guiAtualizacao(PedidoGui& pedido)
{
    // The flag travels as it is, not Base64.
    const bool forcada = pedido.lePalavra() == "T";
    Plugin::Gui::verificaNovaVersaoGerenciador(forcada, true);
    return std::string();
}

std::string guiEscolha(PedidoGui& pedido)
{
    // "_" stands for an empty text, but only in the third button and the title: "_" becomes "",
    // while a "_" sent for the first two buttons is passed on as it is.
    const auto semSublinhado = [](std::string texto) { return texto == "_" ? std::string() : texto; };
    const std::string mensagem = pedido.leTexto();
    const std::string botao1 = pedido.leTexto();
    const std::string botao2 = pedido.leTexto();
    const std::string botao3 = semSublinhado(pedido.leTexto());
    const std::string titulo = semSublinhado(pedido.leTexto());
    return std::to_string(janela(janelas().escolha, "escolha")(mensagem, botao1, botao2, botao3, titulo));
}

std::string guiConfigWeb(PedidoGui& pedido)
{
    const bool flag = pedido.leFlag();
    janela(janelas().configuracoesWeb, "configurações de conexão")(flag);
    return std::string();
}

std::string guiRedireciona(PedidoGui& pedido)
{
    std::string textos[5];
    for (std::string& texto : textos)
        texto = pedido.leTexto();
    janela(janelas().redireciona, "redirecionamento")(textos[0], textos[1], textos[2], textos[3], textos[4]);
    return std::string();
}

std::string guiRecuperaPortal(PedidoGui& pedido)
{
    const std::string usuario = pedido.leTexto();
    // Both outcomes are regular answers with exit code 0: "5" when the window returns true, "6"
    // when it does not.
    return janela(janelas().reautenticacao, "login")(usuario) ? "5" : "6";
}

std::string guiDiag(PedidoGui& pedido)
{
    // The box comes first: the user learns of the failure even when the request is malformed.
    janela(janelas().alerta, "mensagem")(
        Internacionalizacao::i18n("Erro inesperado! Tente novamente ou entre em contato com o suporte."), "Atenção!");
    const std::string origem = pedido.leTexto();
    janela(janelas().relatorioErro, "relatório de suporte")(origem);
    return std::string();
}

std::string guiVinculoPolitica(PedidoGui& pedido)
{
    const std::string conta = pedido.leTexto();
    const std::string dia = pedido.leTexto();
    janela(janelas().vinculoPolitica, "checagem do plano")(conta, dia);
    return std::string();
}

// The request words in the order they are compared (exactly, letter case included).
const struct {
    const char* palavra;
    // Returns the complete answer text, or an empty one for a plain "0"; every other outcome
    // leaves the handler as an exception.
    std::string (*trata)(PedidoGui&);
} kPalavras[] = {
    {"signPIN", guiSignPIN},
    {"signOnline", guiSignOnline},
    {"signOTP", guiSignOTP},
    {"alert", guiAlert},
    {"diag", guiDiag},
    {"solicitaCredencial", guiSolicitaCredencial},
    {"atualizacao", guiAtualizacao},
    {"escolha", guiEscolha},
    {"configWeb", guiConfigWeb},
    {"redireciona", guiRedireciona},
    {"recuperaPortal", guiRecuperaPortal},
    {"vinculoPolitica", guiVinculoPolitica},
};

} // namespace

ServidorGui::Janelas ServidorGui::defineJanelas(Janelas novas)
{
    std::lock_guard<std::mutex> l(g_trava);
    // The swap happens under one lock, so no reader sees the moved-from set. The old set is
    // returned, which lets a caller put it back later.
    Janelas antigas = std::move(g_janelas);
    g_janelas = std::move(novas);
    return antigas;
}

ServidorGui::Janelas ServidorGui::janelas()
{
    std::lock_guard<std::mutex> l(g_trava);
    return g_janelas;
}

ServidorGui::Resposta::~Resposta()
{
    // The text may carry a credential or a signature token, so it is handed to apagaSegredo before
    // its memory is released.
    API::Credenciais::apagaSegredo(texto);
}

ServidorGui::Resposta ServidorGui::responde(const std::string& pedidoBase64)
{
    // What leaves a handler becomes its answer here, and only here.
    static const auto falha = [](const std::string& texto) {
        Poco::Logger::get("Qor::KMS::KeydeskApp::exibeGui").error("[GUI] exibeGui excecao: " + texto);
        return Resposta("8", SAIDA_FALHA);
    };
    // Listed from the special to the general, because SemJanela and Poco::Exception also match
    // std::exception, and the cancel also matches Qor::Exception. The handlers can use falha
    // without capturing it because it is static.
    static const Qor::Boundary<Resposta> kRespostas{
        // A user who could not be asked, told apart from a failed request by the answer itself
        // (a caller whose host reaps its children never sees the exit code) and by the exit code.
        Qor::Boundary<Resposta>::on<SemJanela>([](const SemJanela& e) {
            Poco::Logger::get("Qor::KMS::KeydeskApp::exibeGui")
                .warning(std::string("[GUI] exibeGui: nenhuma janela pode ser mostrada. ") + e.what());
            return Resposta(std::to_string(Plugin::Gui::RESPOSTA_SEM_JANELA), Plugin::Gui::SAIDA_SEM_JANELA);
        }),
        Qor::Boundary<Resposta>::on<Plugin::ExcecaoOperacaoCancelada>([](const Plugin::ExcecaoOperacaoCancelada&) {
            Poco::Logger::get("Qor::KMS::KeydeskApp::exibeGui").information("[GUI] exibeGui: operação cancelada");
            return Resposta("4", 0);
        }),
        Qor::Boundary<Resposta>::on<Qor::Exception>([](const Qor::Exception& e) { return falha(e.fullText()); }),
        Qor::Boundary<Resposta>::on<Poco::Exception>([](const Poco::Exception& e) { return falha(e.displayText()); }),
        Qor::Boundary<Resposta>::on<std::exception>([](const std::exception& e) { return falha(e.what()); }),
    };
    return kRespostas.call("exibeGui", [&] {
        // Parsed inside the guarded call, so that a malformed request also ends in an answer and
        // not in an exception thrown at the caller.
        PedidoGui pedido(pedidoBase64);
        const std::string& comando = pedido.comando();
        const auto* fim = std::end(kPalavras);
        const auto* linha = std::find_if(std::begin(kPalavras), fim,
                                         [&comando](const auto& l) { return comando == l.palavra; });
        // The end of the table is tested before linha is dereferenced. An unknown word leaves the
        // text empty and is therefore answered "0" with exit code 0, like a handler with nothing
        // to report.
        Resposta resposta(linha == fim ? std::string() : linha->trata(pedido), 0);
        if (resposta.texto.empty())
            resposta.texto = "0";
        return resposta;
    });
}

} // namespace Qor::KMS
