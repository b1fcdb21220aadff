#pragma once

#include <Qor/KMS/API/ContextoDeAssinatura.h>
#include <Qor/KMS/API/Credenciais/Credencial.h>
#include <Qor/KMS/API/Credenciais/TokenAssinatura.h>
#include <Qor/KMS/API/TermoDeAutorizacao.h>

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace Qor::KMS {

// One "/gui" request: the command word and its parameters, read in order. The request is the
// Base64 of a line whose words are separated by single blanks (an empty word between two
// blanks, and after a final blank, is a word); every parameter is again Base64. Each reader
// takes the next words; a read past the last word throws Poco::RangeException, text that is not
// Base64 Poco::DataFormatException. Every word is wiped when the request goes: parameters carry
// PINs and signing data.
class PedidoGui {
public:
    explicit PedidoGui(const std::string& pedidoBase64);
    ~PedidoGui();
    PedidoGui(const PedidoGui&) = delete;
    PedidoGui& operator=(const PedidoGui&) = delete;

    // Word 0. Throws Poco::RangeException when the request holds no word at all.
    const std::string& comando() const;

    // The next word decoded; as it is (no Base64); decoded and exactly "T".
    std::string leTexto();
    std::string lePalavra();
    bool leFlag();
    // The next word decoded as a decimal integer (Poco::SyntaxException otherwise).
    int leInteiro();
    // A signing dialog's kind: 0 to 2, else ExcecaoParametrosInvalido.
    int leTipoDialogo();
    // Application and description.
    API::TermoDeAutorizacao leTermoAutorizacao();
    // A count n, then n pairs of (Base64 of the Base64 of the hash, algorithm number). A count
    // that is not positive or exceeds the words left, or any read error, is logged on
    // "leHashAssinatura" and throws ExcecaoParametrosInvalido before anything is allocated.
    std::list<API::ContextoDeAssinatura::Hash> leHashAssinatura();
    // The stored key named by the next word (with its chain), its flag, then leHashAssinatura.
    // A key that is not stored throws ExcecaoParametrosInvalido.
    API::ContextoDeAssinatura leContextoAssinatura();

private:
    const std::string& proxima();

    std::vector<std::string> palavras_;
    std::size_t posicao_ = 0;
};

// A free text as one line of an answer: every control character (CR, LF, tab, ...) becomes a
// blank, so that nothing a user typed, pasted or was handed can add a line to the answer.
std::string textoDeUmaLinha(std::string texto);

// The credential line of an answer: "IND" for none, "PIN@" + Base64 of the PIN, "OTP@" + the OTP,
// "TOKEN@" + value + "@" + uuid, "PSC@" + Base64 of the PIN + "@" + the OTP, "@IND" for any other
// kind. A token or PSC kind on an object of another class throws ExcecaoSistema. The texts that
// travel unencoded are written as one line with "@" as a blank too: they can add no field.
std::string montaCredencialString(const std::shared_ptr<API::Credenciais::Credencial>& credencial);
// "TOKEN@" + value + "@" + uuid; "IND" for none.
std::string montaTokenString(const std::shared_ptr<API::Credenciais::TokenAssinatura>& token);

} // namespace Qor::KMS
