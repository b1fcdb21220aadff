/*
 * Walks an X.509 certificate in DER without allocating and reports where the serial number, issuer
 * and subject lie in the caller's buffer. certificado descends level by level: a Cursor yields
 * elements in order, and a new Cursor over an element's content enters it. Small checkers consume
 * or test one structure each and answer with a bool. An empty result means that this strict reader
 * does not take the input, which covers malformed bytes as well as valid forms left to the full
 * decode.
 */
#include "LeitorDer.h"

#include <cstdint>

namespace Qor::KMS::API::LeitorDer {

namespace {

// These are whole identifier octets, class and constructed bits included, so they compare directly
// with the byte read: SEQUENCE is 0x30, and 0xA0 and 0xA3 are the context tags [0] and [3].
enum : unsigned char {
    booleano = 0x01,
    inteiro = 0x02,
    bitString = 0x03,
    octetString = 0x04,
    nulo = 0x05,
    oid = 0x06,
    utf8String = 0x0C,
    numericString = 0x12,
    printableString = 0x13,
    t61String = 0x14,
    ia5String = 0x16,
    utcTime = 0x17,
    generalizedTime = 0x18,
    sequencia = 0x30,
    conjunto = 0x31,
    versao = 0xA0,
    extensoes = 0xA3,
};

// One element: its tag, where it starts and where its content lies.
struct Elemento {
    unsigned char tag = 0;
    const unsigned char* inicio = nullptr;
    const unsigned char* conteudo = nullptr;
    std::size_t tamanho = 0;
};

// The elements of one content, in order.
class Cursor {
public:
    Cursor(const unsigned char* p, std::size_t n) : p_(p), fim_(p + n) {}
    explicit Cursor(const Elemento& e) : Cursor(e.conteudo, e.tamanho) {}

    bool vazio() const { return p_ == fim_; }
    // Peeks without advancing, for optional fields; the 0 given at the end equals none of the tags
    // listed above.
    unsigned char proximaTag() const { return vazio() ? 0 : *p_; }

    // The next element with a one-octet tag and a definite length in its shortest form.
    bool le(Elemento& e)
    {
        // Two octets are the least an element can have. Low tag bits all set announce a tag of
        // several octets, which is refused.
        const std::size_t resta = static_cast<std::size_t>(fim_ - p_);
        if (resta < 2 || (p_[0] & 0x1F) == 0x1F)
            return false;
        e.tag = p_[0];
        e.inicio = p_;
        std::size_t tamanho = p_[1];
        std::size_t cabecalho = 2;
        // Long form: 82 01 0A means two length octets, 0x010A = 266, and a header of 4. A zero
        // first octet, or a result below 0x80 as in 81 7F, is not the shortest form. The count is
        // tested before p_[2] is read, which keeps that read inside the buffer.
        if (tamanho & 0x80) {
            const std::size_t octetos = tamanho & 0x7F;
            if (octetos == 0 || octetos > sizeof(std::size_t) || resta - 2 < octetos || p_[2] == 0)
                return false;
            tamanho = 0;
            for (std::size_t i = 0; i < octetos; ++i)
                tamanho = (tamanho << 8) | p_[2 + i];
            if (tamanho < 0x80)
                return false;
            cabecalho += octetos;
        }
        // Compared by subtraction, because adding the header to a huge length could wrap around
        // and pass.
        if (tamanho > resta - cabecalho)
            return false;
        e.conteudo = p_ + cabecalho;
        e.tamanho = tamanho;
        p_ = e.conteudo + tamanho;
        return true;
    }

    // The cursor has already moved on when the tag differs, so a mismatch cannot be retried with
    // another tag; callers give up at that point.
    bool le(Elemento& e, unsigned char tag) { return le(e) && e.tag == tag; }

private:
    const unsigned char* p_;
    const unsigned char* fim_;
};

bool inteiroValido(const Elemento& e)
{
    if (e.tag != inteiro || e.tamanho == 0)
        return false;
    if (e.tamanho == 1)
        return true;
    // A leading octet that only repeats the sign of the next one is not DER.
    const unsigned char a = e.conteudo[0], b = e.conteudo[1];
    // 00 7F is refused, since 7F alone means the same, but 00 80 stands for 128 and needs its
    // zero. Likewise FF 80 is refused and FF 7F is kept.
    return !((a == 0x00 && (b & 0x80) == 0) || (a == 0xFF && (b & 0x80) != 0));
}

bool oidValido(const Elemento& e)
{
    if (e.tag != oid || e.tamanho == 0 || (e.conteudo[e.tamanho - 1] & 0x80) != 0)
        return false;
    // The high bit marks an octet that continues into the next. An 0x80 that starts an arc is
    // padding: 2A 80 01 is refused, while 2A 86 48 passes.
    for (std::size_t i = 0; i < e.tamanho; ++i)
        if (e.conteudo[i] == 0x80 && (i == 0 || (e.conteudo[i - 1] & 0x80) == 0))
            return false;
    return true;
}

// An AlgorithmIdentifier: an object identifier, then nothing, NULL, an object identifier or a
// SEQUENCE, the forms signature and key algorithms take.
bool algoritmo(Cursor& c)
{
    Elemento e;
    if (!c.le(e, sequencia))
        return false;
    Cursor dentro(e);
    Elemento id;
    if (!dentro.le(id) || !oidValido(id))
        return false;
    if (dentro.vazio())
        return true;
    Elemento parametros;
    if (!dentro.le(parametros) || !dentro.vazio())
        return false;
    // NULL has to be empty. A SEQUENCE is accepted by its tag and length, without opening its
    // content.
    return (parametros.tag == nulo && parametros.tamanho == 0) || oidValido(parametros) ||
           parametros.tag == sequencia;
}

// Decodes each character to check its range: E2 82 AC starts with 2, grows to 0x82 and ends as
// 0x20AC, above the three-byte minimum of 0x800. Empty text is valid.
bool utf8Valido(const unsigned char* p, std::size_t n)
{
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        std::size_t seguintes;
        std::uint32_t valor;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            seguintes = 1;
            valor = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            seguintes = 2;
            valor = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            seguintes = 3;
            valor = c & 0x07;
        } else {
            return false;
        }
        // i is below n here, so the subtraction cannot wrap; it keeps the continuation bytes
        // inside the buffer.
        if (n - i - 1 < seguintes)
            return false;
        for (std::size_t k = 1; k <= seguintes; ++k) {
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
            valor = (valor << 6) | (p[i + k] & 0x3F);
        }
        // Refuses overlong forms (E0 80 80 gives 0), surrogates (ED A0 80 gives 0xD800) and values
        // past Unicode (F4 90 80 80 gives 0x110000).
        const std::uint32_t minimo = seguintes == 1 ? 0x80 : seguintes == 2 ? 0x800 : 0x10000;
        if (valor < minimo || valor > 0x10FFFF || (valor >= 0xD800 && valor <= 0xDFFF))
            return false;
        i += 1 + seguintes;
    }
    return true;
}

// The string types whose every value the full decode takes as it stands: UTF-8 that is valid,
// and the types of one octet per character, whatever the octets. The decode refuses some types
// outright (VisibleString among them) and others for their content (a BMPString of odd length or
// with a surrogate, a UniversalString beyond Unicode): those are left to it.
bool valorDeNome(const Elemento& e)
{
    switch (e.tag) {
    case utf8String:
        return utf8Valido(e.conteudo, e.tamanho);
    case numericString:
    case printableString:
    case t61String:
    case ia5String:
        return true;
    default:
        return false;
    }
}

// The longest name, tag and length included, that the full decode reads.
constexpr std::size_t kMaiorNome = std::size_t{1} << 20;

// A Name: a SEQUENCE of non-empty SETs of (type, value) pairs.
bool nome(Cursor& c, Trecho& trecho, const unsigned char* base)
{
    Elemento e;
    if (!c.le(e, sequencia) || static_cast<std::size_t>(e.conteudo + e.tamanho - e.inicio) > kMaiorNome)
        return false;
    Cursor rdns(e);
    // An empty SEQUENCE skips this loop and is accepted as an empty name, whereas an empty SET
    // inside it is refused.
    while (!rdns.vazio()) {
        Elemento rdn;
        if (!rdns.le(rdn, conjunto) || rdn.tamanho == 0)
            return false;
        Cursor atributos(rdn);
        while (!atributos.vazio()) {
            Elemento par, tipo, valor;
            if (!atributos.le(par, sequencia))
                return false;
            Cursor dentro(par);
            if (!dentro.le(tipo) || !oidValido(tipo) || !dentro.le(valor) || !valorDeNome(valor) ||
                !dentro.vazio())
                return false;
        }
    }
    // The extent is an offset from base and includes tag and length, so the slice is a complete
    // DER Name. It is written after the whole name has passed.
    trecho.inicio = static_cast<std::size_t>(e.inicio - base);
    trecho.tamanho = static_cast<std::size_t>(e.conteudo + e.tamanho - e.inicio);
    return true;
}

// Either time type will do; the date text itself is not interpreted.
bool tempo(Cursor& c)
{
    Elemento e;
    return c.le(e) && (e.tag == utcTime || e.tag == generalizedTime);
}

// The first content octet counts the unused bits at the end, hence at least one octet and a value
// of 0 to 7.
bool bitStringValida(const Elemento& e)
{
    return e.tag == bitString && e.tamanho >= 1 && e.conteudo[0] <= 7;
}

bool extensao(Cursor& c)
{
    Elemento e, id, proximo;
    if (!c.le(e, sequencia))
        return false;
    Cursor dentro(e);
    if (!dentro.le(id) || !oidValido(id) || !dentro.le(proximo))
        return false;
    // The BOOLEAN is optional: when present, proximo is read again, so that in both cases it holds
    // the OCTET STRING tested last.
    if (proximo.tag == booleano) {
        if (proximo.tamanho != 1 || !dentro.le(proximo))
            return false;
    }
    return proximo.tag == octetString && dentro.vazio();
}

} // namespace

// The reads follow the field order of a certificate, and each one moves its cursor, so they cannot
// be reordered. The offsets returned are relative to bytes and have meaning just with that buffer.
std::optional<CamposCertificado> certificado(const unsigned char* bytes, std::size_t tamanho) noexcept
{
    if (bytes == nullptr)
        return std::nullopt;
    Cursor tudo(bytes, tamanho);
    Elemento certificado, tbs, assinatura;
    // The outer SEQUENCE has to fill the buffer exactly; trailing bytes give an empty result.
    if (!tudo.le(certificado, sequencia) || !tudo.vazio())
        return std::nullopt;
    Cursor externo(certificado);
    if (!externo.le(tbs, sequencia) || !algoritmo(externo) || !externo.le(assinatura) ||
        !bitStringValida(assinatura) || !externo.vazio())
        return std::nullopt;

    CamposCertificado campos;
    Cursor c(tbs);
    Elemento e;
    // The version is optional, and its encoded values are 0 to 2 for v1 to v3. If it is absent,
    // nothing is consumed and the serial number is read next.
    if (c.proximaTag() == versao) {
        // v1, v2 or v3, written out.
        Elemento numero;
        if (!c.le(e))
            return std::nullopt;
        Cursor dentro(e);
        if (!dentro.le(numero) || !inteiroValido(numero) || numero.tamanho != 1 ||
            numero.conteudo[0] > 2 || !dentro.vazio())
            return std::nullopt;
    }
    if (!c.le(e) || !inteiroValido(e))
        return std::nullopt;
    // Tag and length are included: a serial 02 01 05 at offset 13 gives inicio 13 and tamanho 3.
    campos.serial.inicio = static_cast<std::size_t>(e.inicio - bytes);
    campos.serial.tamanho = static_cast<std::size_t>(e.conteudo + e.tamanho - e.inicio);
    if (!algoritmo(c) || !nome(c, campos.issuer, bytes))
        return std::nullopt;
    Elemento validade;
    if (!c.le(validade, sequencia))
        return std::nullopt;
    Cursor datas(validade);
    // Two calls on the same cursor read the start and then the end of the validity.
    if (!tempo(datas) || !tempo(datas) || !datas.vazio())
        return std::nullopt;
    if (!nome(c, campos.subject, bytes))
        return std::nullopt;
    Elemento chave, bits;
    if (!c.le(chave, sequencia))
        return std::nullopt;
    Cursor spki(chave);
    if (!algoritmo(spki) || !spki.le(bits) || !bitStringValida(bits) || !spki.vazio())
        return std::nullopt;
    if (c.proximaTag() == extensoes) {
        Elemento lista;
        if (!c.le(e))
            return std::nullopt;
        Cursor dentro(e);
        if (!dentro.le(lista, sequencia) || !dentro.vazio())
            return std::nullopt;
        Cursor itens(lista);
        while (!itens.vazio())
            if (!extensao(itens))
                return std::nullopt;
    }
    // A field other than the extensions after the key, such as a unique identifier, is still
    // unread at this point and gives an empty result.
    if (!c.vazio())
        return std::nullopt;
    return campos;
}

} // namespace Qor::KMS::API::LeitorDer
