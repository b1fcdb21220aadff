#pragma once

// The native-messaging frame between a browser and its host: a 32-bit length, least significant
// byte first, then exactly that many bytes of UTF-8 JSON. No terminator.

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace Qor::KMS::WebLogger {

// The largest message accepted: a page address with its JSON wrapping fits many times over,
// and a corrupt or hostile length cannot make the host claim gigabytes.
constexpr std::uint32_t TAMANHO_MAXIMO_MENSAGEM = 1024 * 1024;

// A frame that cannot be read as one message: input ended early, or the length is too large.
class MensagemNativaInvalida : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A reply that could not be written whole (the reader went away, the output failed).
class RespostaNaoEnviada : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads one message: the length, then exactly that many bytes. Throws MensagemNativaInvalida
// when the input ends before either is complete or the length exceeds the maximum. Bytes
// after the message stay unconsumed in the stream.
std::string readNativeMessage(std::FILE* entrada);

// The text form of the message's "url" member (a number gives its digits). Throws
// MensagemNativaInvalida when the message is not a JSON object, anything but white space follows
// the object, or its "url" is missing or null.
std::string urlDaMensagem(const std::string& mensagem);

// Writes the message as one frame and flushes it; throws RespostaNaoEnviada when it cannot,
// or when the message is larger than the maximum.
void writeNativeMessage(std::FILE* saida, const std::string& mensagem);

} // namespace Qor::KMS::WebLogger
