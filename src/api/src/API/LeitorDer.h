#pragma once

#include <cstddef>
#include <optional>

namespace Qor::KMS::API::LeitorDer {

// A run of bytes inside the certificate read: an element's tag, length and content.
struct Trecho {
    std::size_t inicio = 0;
    std::size_t tamanho = 0;
};

// Where a certificate's serial number and names lie in its encoding.
struct CamposCertificado {
    Trecho serial;
    Trecho issuer;
    Trecho subject;
};

// Walks an X.509 certificate that fills `tamanho` bytes exactly, element by element, without
// building anything. Answers only for an encoding that holds nothing a full decode could refuse
// or write back otherwise: DER lengths, the fields of a certificate in their order with the
// types they must have, integers without superfluous leading octets, well-formed object
// identifiers, names of at most 1 MiB made of the string types the decode takes whatever they
// hold (UTF-8 that is valid; NumericString, PrintableString, T61String, IA5String). Anything
// else (BER, unique identifiers, other string types, a longer name) gives no answer: the caller
// decodes such a certificate in full.
std::optional<CamposCertificado> certificado(const unsigned char* bytes, std::size_t tamanho) noexcept;

} // namespace Qor::KMS::API::LeitorDer
