#pragma once

#include <Qor/ByteArray.h>
#include <Qor/KMS/API/Chave.h>
#include <Qor/KMS/API/Compartimento.h>
#include <Qor/KMS/API/ContextoDeAssinatura.h>
#include <Qor/KMS/API/Credenciais/Credencial.h>
#include <Qor/KMS/API/Credenciais/TokenAssinatura.h>
#include <Qor/KMS/API/TermoDeAutorizacao.h>

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace Qor::KMS {

// The receiving side of "/gui": one request in, at most a few modal dialogs, one answer out.
// The dialogs are reached through Janelas, so that the request words stay one table and a
// window is wired in one place. The windows are set only where they may show (a screen, no
// "/silence"): a word whose window is not set answers Plugin::Gui::RESPOSTA_SEM_JANELA with
// the exit code Plugin::Gui::SAIDA_SEM_JANELA.
class ServidorGui {
public:
    using CredencialPtr = std::shared_ptr<API::Credenciais::Credencial>;

    // The windows behind the request words. Every one may throw ExcecaoOperacaoCancelada
    // (answer "4") or any other exception (answer "8"). Texts from the request are shown as
    // plain text, never as markup or a format.
    struct Janelas {
        std::function<void(const std::string& mensagem, const std::string& titulo)> alerta;
        // The button chosen (1 to 3) or the dialog's own response number (closed: -4).
        std::function<int(const std::string& mensagem, const std::string& botao1, const std::string& botao2,
                          const std::string& botao3, const std::string& titulo)>
            escolha;
        // Empty when the user cancelled.
        std::function<CredencialPtr(int tipo, const std::string& titulo, const std::string& texto, bool flag)>
            credencial;
        // The PIN of a signature; the user may change the description and choose a period.
        std::function<CredencialPtr(const API::Chave& chave, API::TermoDeAutorizacao& termo, unsigned int& tempo,
                                    int tipoDialogo)>
            assinaturaPin;
        // The phone approval: signatures, a signing token or a QR image come back. An offline
        // approval gives an image, empty when the installation shows none; no image otherwise.
        std::function<void(const API::Compartimento& compartimento, const API::ContextoDeAssinatura& contexto,
                           API::TermoDeAutorizacao& termo, unsigned int& tempo,
                           std::list<std::vector<unsigned char>>& assinaturas,
                           std::shared_ptr<API::Credenciais::TokenAssinatura>& token,
                           std::shared_ptr<ByteArray>& qrCode, int tipoDialogo)>
            assinaturaOnline;
        // The OTP read from a QR code (and the PIN too for PSC); cancelling throws.
        std::function<CredencialPtr(const ByteArray& qrCode, bool psc, bool preAutorizacao)> assinaturaQrCode;
        std::function<void(bool flag)> configuracoesWeb;
        std::function<void(const std::string& tituloJanela, const std::string& cabecalho, const std::string& texto,
                           const std::string& rotuloBotao, const std::string& url)>
            redireciona;
        // True when the user logged in again.
        std::function<bool(const std::string& usuario)> reautenticacao;
        // The support report after an unexpected error, its origin written into it.
        std::function<void(const std::string& origem)> relatorioErro;
        // The plan check after a signature for the account whose day ("%Y-%m-%d") the signing
        // process claimed.
        std::function<void(const std::string& conta, const std::string& dia)> vinculoPolitica;
    };
    // Replaces the windows; returns the previous ones.
    static Janelas defineJanelas(Janelas janelas);
    static Janelas janelas();

    // The answer bytes (lines end in CR LF) and the exit code. The text is wiped when the
    // object goes.
    struct Resposta {
        std::string texto;
        int codigoSaida = 0;
        Resposta() = default;
        Resposta(std::string t, int c) : texto(std::move(t)), codigoSaida(c) {}
        Resposta(Resposta&&) = default;
        Resposta& operator=(Resposta&&) = default;
        ~Resposta();
    };
    // Decodes and answers one request (the Base64 text of its line).
    static Resposta responde(const std::string& pedidoBase64);

    // The exit code of a failed request.
    static constexpr int SAIDA_FALHA = 8;
};

} // namespace Qor::KMS
