// Signing requests, phone notification and device audit.
#include <Qor/KMS/API/restImplV1.h>

#include "restImplV1Interno.h"

#include <Qor/Base64.h>
#include <Qor/KMS/API/Excecoes.h>
#include <Qor/KMS/API/ParserJson.h>

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSONString.h>
#include <Poco/Logger.h>

#include <string_view>

namespace Qor::KMS::API {

using namespace interno;

namespace {

// Builds the signing body as a JSON object for the QR code and OTP preparation requests.
// textoAssinatura writes the same body straight to text, so a member added or renamed here must
// change there too.
Poco::JSON::Object corpoAssinatura(const ContextoDeAssinatura& contexto,
                                   const TermoDeAutorizacao& termo)
{
    Poco::JSON::Array::Ptr hashes = new Poco::JSON::Array();
    for (const ContextoDeAssinatura::Hash& hash : contexto.getHashes()) {
        Poco::JSON::Object::Ptr item = new Poco::JSON::Object();
        item->set("algoritmo", ContextoDeAssinatura::Hash::algoritmoToString(hash.getAlgoritmo()));
        Poco::JSON::Array::Ptr valores = new Poco::JSON::Array();
        // The hash travels as Base64 text in a list of its own, so one entry of hashes holds one
        // algorithm and one value.
        valores->add(Qor::base64Encoder(hash.getValor()));
        item->set("valores", valores);
        hashes->add(item);
    }
    Poco::JSON::Object corpo;
    corpo.set("aplicacao", termo.getAplicacao());
    // The flag is sent as the text "true" or "false", not as a JSON boolean; textoAssinatura
    // quotes it for the same reason.
    corpo.set("codificarAlgoritmo", std::string(contexto.getCodificarAlgoritmo() ? "true" : "false"));
    corpo.set("descricao", termo.getDescricao());
    corpo.set("hashes", hashes);
    return corpo;
}

// A text as the JSON writer of the other requests writes it: the rare text with a quote, a
// backslash or a control character goes through the writer itself.
void escreveTexto(const std::string& texto, std::string& out)
{
    for (const char c : texto) {
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative,
        // compare below 0x20 and send every accented text through the slower writer.
        if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') {
            // The writer gets the whole text and adds the quotes itself. Nothing has been appended
            // to out before this point, so returning here leaves no half-written text behind.
            out += Poco::toJSON(texto, Poco::JSON_WRAP_STRINGS);
            return;
        }
    }
    out += '"';
    out += texto;
    out += '"';
}

// Ends the call when an answer has the expected shape but its signatures cannot be used. The
// reason goes to the log, while the exception carries a fixed message.
[[noreturn]] void assinaturaInvalida(const char* funcao, const std::string& motivo)
{
    Poco::Logger& log = logger(funcao);
    if (log.error())
        log.error("Throw: ExcecaoErroAoRealizarAssinatura() " + motivo);
    throw ExcecaoErroAoRealizarAssinatura("O serviço devolveu uma resposta de assinatura inválida.",
                                          "");
}

// A signature that is not whole Base64 would be handed on cut short, as if it were valid.
KMSService::Assinaturas extraiAssinaturas(const Poco::Dynamic::Var& resposta)
{
    // Walks the parsed answer: for each entry of "assinaturas" it takes the first text of
    // "valores" and decodes it. A missing list, an empty "valores" or bad Base64 throws, so the
    // caller gets the signatures of all entries or none. The order of the answer is kept.
    KMSService::Assinaturas assinaturas;
    const Poco::JSON::Array::Ptr lista = objeto(resposta)->getArray("assinaturas");
    if (!lista)
        throw Poco::InvalidAccessException("Can not extract empty value.");
    for (std::size_t i = 0; i < lista->size(); ++i) {
        const Poco::JSON::Object::Ptr item =
            lista->get(static_cast<unsigned>(i)).extract<Poco::JSON::Object::Ptr>();
        const Poco::JSON::Array::Ptr valores = objeto(item)->getArray("valores");
        if (!valores)
            throw Poco::InvalidAccessException("Can not extract empty value.");
        // Tested by hand so that an empty list ends in a range error before get(0) is used.
        if (valores->size() == 0)
            throw Poco::RangeException("Array index out of range");
        std::string bytes;
        if (!Qor::base64DecoderChecked(valores->get(0).convert<std::string>(), bytes))
            assinaturaInvalida("extraiAssinaturas", "assinatura fora de Base64");
        assinaturas.emplace_back(bytes.begin(), bytes.end());
    }
    return assinaturas;
}

namespace leitura {

// The bytes a text of the plain form holds as they are: printable ASCII but quote and backslash.
struct TabelaPlana {
    // Indexed by the byte as unsigned char, hence 256 entries. The constructor first sets them all
    // to false, so control characters, DEL and bytes from 0x80 up stay refused.
    bool plano[256];
    constexpr TabelaPlana() : plano()
    {
        for (int c = 0x20; c < 0x7F; ++c)
            plano[c] = c != '"' && c != '\\';
    }
};
// Built at compile time, so the test in Leitor::texto costs one table lookup per byte.
constexpr TabelaPlana kPlana;

// The signing answer read in place. Only a plain form is taken: one object, member names and
// texts without escapes or bytes outside printable ASCII, integers, the members the answer
// needs once each, every signature whole Base64. Anything else is left to the JSON parser, so
// that odd or bad answers fail as they always did.
struct Leitor {
    // Held by reference: the text must outlive the reader and each string_view that texto hands
    // out, since those point into it.
    const std::string& t;
    // Position of the next unread byte. It moves only forward; after a method returns false it
    // stays wherever reading stopped, so the reader cannot go on from there and the whole attempt
    // has to be dropped.
    std::size_t i = 0;

    void espacos()
    {
        while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r'))
            ++i;
    }
    // Skips white space, then consumes c if it comes next. On a mismatch c is not consumed, which
    // lets callers probe for a closing bracket or a comma and carry on with something else.
    bool caractere(char c)
    {
        espacos();
        if (i >= t.size() || t[i] != c)
            return false;
        ++i;
        return true;
    }
    // Reads a quoted text and returns a view of what lies between the quotes. For "abc" the view
    // has three bytes and i ends just after the closing quote. An empty text gives an empty view
    // whose data() is not null, which leAssinaturas relies on.
    bool texto(std::string_view& saida)
    {
        if (!caractere('"'))
            return false;
        const std::size_t inicio = i;
        const auto* u = reinterpret_cast<const unsigned char*>(t.data());
        while (i < t.size() && kPlana.plano[u[i]])
            ++i;
        // The scan stops at the first byte that is not plain. Unless that is the closing quote,
        // the text has an escape, a control or non-ASCII byte, or is cut off, and the plain form
        // is given up.
        if (i >= t.size() || t[i] != '"')
            return false;
        saida = std::string_view(t).substr(inicio, i - inicio);
        ++i;
        return true;
    }
    bool palavra(std::string_view p)
    {
        // Compares without looking at what follows: in truex the word matches, and the caller then
        // refuses the x because it expects a comma or a closing bracket.
        if (t.compare(i, p.size(), p) != 0)
            return false;
        i += p.size();
        return true;
    }
    // Any value of the plain form, skipped.
    bool valor(int profundidade)
    {
        espacos();
        // The depth limit bounds the recursion between valor, objeto and lista, so a deeply nested
        // answer cannot exhaust the stack; it goes to the parser instead.
        if (i >= t.size() || profundidade > 16)
            return false;
        std::string_view ignorado;
        switch (t[i]) {
        case '"':
            return texto(ignorado);
        case '{':
            return objeto(profundidade + 1, [this, profundidade](std::string_view) {
                return valor(profundidade + 1);
            });
        case '[':
            return lista(profundidade + 1, [this, profundidade](std::size_t) {
                return valor(profundidade + 1);
            });
        case 't':
            return palavra("true");
        case 'f':
            return palavra("false");
        case 'n':
            return palavra("null");
        default: {
            // Integers only. In 1.5 the digits end at the point, and the caller then fails because
            // a point is neither a comma nor a closing bracket.
            if (t[i] == '-')
                ++i;
            const std::size_t digitos = i;
            while (i < t.size() && t[i] >= '0' && t[i] <= '9')
                ++i;
            const std::size_t n = i - digitos;
            // One to 15 digits with no leading zero: 0 and 120 pass, 012 does not. A lone minus
            // sign, or a byte that starts no value, gives n == 0 and fails here as well.
            return n >= 1 && n <= 15 && (n == 1 || t[digitos] != '0');
        }
        }
    }
    // Reads an object and calls membro with each name once the colon is consumed. The callback
    // must read exactly that member's value, leaving i after it, and may return false to stop the
    // whole read. Repeated names are not noticed here; a caller that cares must track them.
    template <typename Membro>
    bool objeto(int profundidade, Membro membro)
    {
        if (profundidade > 16 || !caractere('{'))
            return false;
        if (caractere('}'))
            return true;
        // After a comma the loop requires another name, so {"a":1,} fails at texto, as JSON
        // demands.
        do {
            std::string_view nome;
            if (!texto(nome) || !caractere(':') || !membro(nome))
                return false;
        } while (caractere(','));
        return caractere('}');
    }
    // The counterpart of objeto for lists: elemento receives the index, from 0, and must read that
    // element itself. It is not called for an empty list.
    template <typename Elemento>
    bool lista(int profundidade, Elemento elemento)
    {
        if (profundidade > 16 || !caractere('['))
            return false;
        if (caractere(']'))
            return true;
        std::size_t n = 0;
        do {
            if (!elemento(n++))
                return false;
        } while (caractere(','));
        return caractere(']');
    }
};

} // namespace leitura

// One signature per hash, or the caller would take a partial answer for the whole.
KMSService::Assinaturas umaPorHash(KMSService::Assinaturas assinaturas,
                                   const ContextoDeAssinatura& contexto, const char* funcao)
{
    // Three hashes answered by two signatures end here with an exception. The check covers both
    // ways assina has of reading an answer, since neither of them knows how many hashes were sent.
    if (assinaturas.size() != contexto.getHashes().size())
        assinaturaInvalida(funcao, std::to_string(assinaturas.size()) + " assinaturas para "
                                       + std::to_string(contexto.getHashes().size()) + " hashes");
    return assinaturas;
}

} // namespace

// Writes the body of corpoAssinatura directly as text, without building a JSON tree. A context
// with no hashes still gives a well-formed body with "hashes":[].
std::string interno::textoAssinatura(const ContextoDeAssinatura& contexto,
                                     const TermoDeAutorizacao& termo)
{
    // Room for the whole text at once: escaped texts grow little, Base64 by a third.
    std::size_t tamanho = 128 + 2 * (termo.getAplicacao().size() + termo.getDescricao().size());
    // Integer division rounds down, so one more group of four is added for the remainder: 32 bytes
    // give 4 * (10 + 1) = 44, the exact length of their padded Base64. The 64 leaves room for the
    // names, brackets and algorithm. A low estimate would cost a reallocation, not a wrong text.
    for (const ContextoDeAssinatura::Hash& hash : contexto.getHashes())
        tamanho += 64 + 4 * (hash.getValor().size() / 3 + 1);
    // The members in the order the JSON writer gives them, by name.
    std::string out;
    out.reserve(tamanho);
    out += "{\"aplicacao\":";
    escreveTexto(termo.getAplicacao(), out);
    out += contexto.getCodificarAlgoritmo() ? ",\"codificarAlgoritmo\":\"true\""
                                            : ",\"codificarAlgoritmo\":\"false\"";
    out += ",\"descricao\":";
    escreveTexto(termo.getDescricao(), out);
    out += ",\"hashes\":[";
    bool primeiro = true;
    for (const ContextoDeAssinatura::Hash& hash : contexto.getHashes()) {
        // The comma goes before each hash but the first, so none is left hanging before the
        // closing bracket.
        if (!primeiro)
            out += ',';
        primeiro = false;
        out += "{\"algoritmo\":";
        escreveTexto(ContextoDeAssinatura::Hash::algoritmoToString(hash.getAlgoritmo()), out);
        out += ",\"valores\":[";
        escreveTexto(Qor::base64Encoder(hash.getValor()), out);
        out += "]}";
    }
    out += "]}";
    return out;
}

// Gives code outside this file the object form of the body, since corpoAssinatura itself is local
// to it.
Poco::JSON::Object interno::objetoAssinatura(const ContextoDeAssinatura& contexto,
                                             const TermoDeAutorizacao& termo)
{
    return corpoAssinatura(contexto, termo);
}

// Tries the fast reading and returns false when the text is not in the plain form, which is no
// error: the caller then uses the parsed answer. For {"assinaturas":[{"valores":["AQID"]}]} it
// returns true with one signature of the bytes 1, 2, 3. An empty list is also accepted, and the
// count is left to umaPorHash.
bool interno::leAssinaturas(const std::string& texto, KMSService::Assinaturas& assinaturas)
{
    assinaturas.clear();
    leitura::Leitor l{texto};
    bool temLista = false;
    // The numbers passed on are nesting depths: 1 for the answer, 2 for the list of signatures, 3
    // for one entry, 4 for its values. Members of no interest are skipped by valor, which still
    // checks their form.
    const bool lido = l.objeto(1, [&](std::string_view nome) {
        if (nome != "assinaturas")
            return l.valor(1);
        // A second "assinaturas" would append to the signatures already read, so a repeated name
        // refuses the text; "valores" is guarded the same way below.
        if (temLista)
            return false;
        temLista = true;
        return l.lista(2, [&](std::size_t) {
            bool temValores = false;
            std::string_view primeiro;
            const bool item = l.objeto(3, [&](std::string_view membro) {
                if (membro != "valores")
                    return l.valor(3);
                if (temValores)
                    return false;
                temValores = true;
                return l.lista(4, [&](std::size_t n) {
                    // The first value must be a text, as it is the signature. Later ones are
                    // skipped, matching extraiAssinaturas, which reads index 0 alone.
                    return n == 0 ? l.texto(primeiro) : l.valor(4);
                });
            });
            std::string bytes;
            // A null data() means the values list was empty and primeiro was never set. An empty
            // text does not match that test and goes on to the decoder.
            if (!item || !temValores || primeiro.data() == nullptr
                || !Qor::base64DecoderChecked(std::string(primeiro), bytes))
                return false;
            const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
            assinaturas.emplace_back(b, b + bytes.size());
            return true;
        });
    });
    // White space may follow the closing brace, but any other byte leaves i short of the end and
    // the text is refused.
    l.espacos();
    if (lido && temLista && l.i == texto.size())
        return true;
    // Entries decoded before the failure are dropped, so the caller never sees part of an answer
    // next to a false result.
    assinaturas.clear();
    return false;
}

namespace {

// One signing request with the credential's headers (and the description, unless semantica is
// null) under the given base path.
KMSService::Assinaturas assina(KMSService::impl::restImplV1& rest, const char* requisicao,
                               const std::string& base, const Compartimento& compartimento,
                               const Credenciais::Credencial& credencial,
                               const Credenciais::Semantica* semantica,
                               const ContextoDeAssinatura& contexto,
                               const TermoDeAutorizacao& termo,
                               const AutenticacaoQOrCloud& autenticacao)
{
    // Common path of assinar and assinarPreAutorizado. They differ in where base comes from and in
    // whether there is a semantica.
    const std::string path = base + "chaves/" + segmento(contexto.getUuidChave()) + "/assinaturas";
    Cabecalhos headers;
    addKMSCredentialInHeader(compartimento, headers, credencial, semantica, autenticacao);
    KMSService::Assinaturas assinaturas;
    bool lidas = false;
    // The callback gets the raw answer text and records in lidas whether leAssinaturas managed to
    // read it. Both captured variables must therefore be declared before the request and outlive
    // it.
    const Poco::Dynamic::Var resposta = pedeOuNaoEncontrado(
        rest, requisicao, path, textoAssinatura(contexto, termo), headers, autenticacao, "POST",
        [&](const std::string& texto) { return lidas = leAssinaturas(texto, assinaturas); });
    // When the fast reading refused the text, the signatures come from the parsed value, and a
    // malformed answer raises its exception there.
    if (!lidas)
        assinaturas = extraiAssinaturas(resposta);
    return umaPorHash(std::move(assinaturas), contexto, requisicao);
}

Poco::JSON::Object::Ptr geraCompartimentoJSON(const Compartimento& compartimento)
{
    Poco::JSON::Object::Ptr o = new Poco::JSON::Object();
    // Empty identifiers are left out rather than sent as empty texts, while the kind is always
    // present. PIN is sent as "PIN" and any other kind as "OTP".
    if (!compartimento.getHsm().empty())
        o->set("identificadorHsm", compartimento.getHsm());
    if (!compartimento.getIdentificador().empty())
        o->set("identificadorCompartimento", compartimento.getIdentificador());
    o->set("tipoCompartimento",
           std::string(compartimento.getTipo() == Credenciais::Credencial::PIN ? "PIN" : "OTP"));
    return o;
}

Poco::JSON::Object::Ptr geraSemanticaJSON(const Credenciais::Semantica& semantica)
{
    const std::string tipo = Credenciais::Semantica::tipoToString(semantica.getTipo());
    // A kind without a text name is turned away before any of the JSON is built.
    if (tipo.empty())
        credencialNaoSuportada();
    Poco::JSON::Array::Ptr parametros = new Poco::JSON::Array();
    // The parameters keep the order the semantica gives them.
    for (const std::string& parametro : semantica.getParametros())
        parametros->add(parametro);
    Poco::JSON::Object::Ptr o = new Poco::JSON::Object();
    o->set("tipo", tipo);
    o->set("parametros", parametros);
    return o;
}

// The image formats of the device audit, by number.
const char* const formatosImagem[] = {"JPG", "PNG", "GIF", "BMP", "WBMP"};

[[noreturn]] void formatoInvalido()
{
    throw ExcecaoFormatoImagemInvalido("Formato de imagem inválido",
                                       "kms.erro.inesperado.formatoImagem.invalido");
}

std::string tipoImagemToString(int tipo)
{
    // The test for negatives comes first because the index is a signed int from the caller: -1 and
    // 5 both raise the format exception instead of reading outside the array.
    if (tipo < 0 || tipo >= static_cast<int>(std::size(formatosImagem)))
        formatoInvalido();
    return formatosImagem[tipo];
}

int tipoImagemFromString(const std::string& texto)
{
    // The inverse of tipoImagemToString: "GIF" gives 2. The comparison is exact, so "gif" or an
    // unlisted name raises the format exception.
    for (std::size_t i = 0; i < std::size(formatosImagem); ++i)
        if (texto == formatosImagem[i])
            return static_cast<int>(i);
    formatoInvalido();
}

} // namespace

std::vector<unsigned char> KMSService::impl::restImplV1::obtemQrCodeAssinar(
    const Compartimento& compartimento, const ContextoDeAssinatura& contexto,
    const TermoDeAutorizacao& termo, const AutenticacaoQOrCloud& autenticacao)
{
    // No credential is given here, so the compartment's kind picks the base path. The headers go
    // out without credential entries.
    const std::string path = basePath(compartimento.getTipo()) + "chaves/"
                             + segmento(contexto.getUuidChave()) + "/assinaturas?acao=qrcode";
    Cabecalhos headers;
    // The answer is returned as raw bytes, without passing through the JSON reading used by the
    // other requests.
    return Quadro(*this).doRequestBinary(path, corpoAssinatura(contexto, termo), headers,
                                         autenticacao, "POST");
}

KMSService::Assinaturas KMSService::impl::restImplV1::assinar(
    const Compartimento& compartimento, const Credenciais::Credencial& credencial,
    const ContextoDeAssinatura& contexto, const TermoDeAutorizacao& termo,
    const AutenticacaoQOrCloud& autenticacao)
{
    // Kept in a local because assina takes it by pointer; it has to live until the request is
    // over.
    const Credenciais::Semantica semantica = Credenciais::Semantica::assinatura(contexto, termo);
    return assina(*this, "assinar", basePath(credencial.getTipo()), compartimento, credencial,
                  &semantica, contexto, termo, autenticacao);
}

KMSService::Assinaturas KMSService::impl::restImplV1::assinarPreAutorizado(
    const Compartimento& compartimento, const Credenciais::Credencial& token,
    const ContextoDeAssinatura& contexto, const TermoDeAutorizacao& termo,
    const AutenticacaoQOrCloud& autenticacao)
{
    // The compartment's kind selects the path, where assinar uses the credential's. The null
    // stands for the absent semantica.
    return assina(*this, "assinarPreAutorizado", basePath(compartimento.getTipo()), compartimento,
                  token, nullptr, contexto, termo, autenticacao);
}

std::string KMSService::impl::restImplV1::prepararAssinaturaOtp(
    const ContextoDeAssinatura& contexto, const TermoDeAutorizacao& termo,
    const AutenticacaoQOrCloud& autenticacao)
{
    // The path is fixed to version 1, with no credential involved. The returned identifier names
    // the waiting signature.
    const std::string path =
        "/kms/rest/v1/chaves/" + segmento(contexto.getUuidChave()) + "/assinaturas?acao=aguardar";
    const Poco::JSON::Object corpo = corpoAssinatura(contexto, termo);
    Cabecalhos headers;
    const Poco::Dynamic::Var resposta = pedeOuNaoEncontrado(*this, "prepararAssinaturaOtp", path,
                                                            corpo, headers, autenticacao, "POST");
    // extract demands that the member really be a text; a number or a missing member throws
    // instead of being converted.
    return objeto(resposta)->get("uuidAssinatura").extract<std::string>();
}

KMSService::Assinaturas KMSService::impl::restImplV1::obterAssinatura(
    const std::string& uuid, const std::uint32_t& espera, const AutenticacaoQOrCloud& autenticacao)
{
    // A wait of 30 asks for ?timeout=30. The same value goes through segundosExtras below, so the
    // request allows for the time the service may hold it.
    const std::string path =
        "/kms/rest/v1/assinaturas/" + segmento(uuid) + "?timeout=" + std::to_string(espera);
    Cabecalhos headers;
    std::int32_t status = 0;
    // Taken before clienteDeEspera() and held until the function returns, so one wait at a time
    // uses that client. A second caller blocks here for as long as the first one's request lasts.
    std::lock_guard<std::mutex> trava(mutexEspera);
    const Poco::Dynamic::Var resposta =
        pedeOuNaoEncontrado(Quadro(*this, clienteDeEspera()), "obterAssinatura", path, Poco::JSON::Object(), headers,
                            autenticacao, "GET", &status, segundosExtras(espera));
    // Status 202 yields an empty list, meaning no signature yet. It must be tested before
    // extraiAssinaturas, which throws when the answer has no "assinaturas".
    if (status == 202)
        return {};
    return extraiAssinaturas(resposta);
}

KMSService::Assinaturas KMSService::impl::restImplV1::assinarPreparada(
    const Compartimento& compartimento, const Credenciais::Credencial& credencial,
    const std::string& uuid, const AutenticacaoQOrCloud& autenticacao)
{
    // The kind of credential is checked first, before any header is filled or request sent.
    exigeOtpOuPsc(credencial, "assinarPreparada");
    const std::string path = basePath(credencial.getTipo()) + "assinaturas/" + segmento(uuid);
    Cabecalhos headers;
    addKMSCredentialInHeader(compartimento, headers, credencial, nullptr, autenticacao);
    // The hashes were sent when the signature was prepared, so the body is an empty object.
    // Without the context at hand, the number of signatures is not compared with anything here.
    return extraiAssinaturas(pedeOuNaoEncontrado(*this, "assinarPreparada", path,
                                                 Poco::JSON::Object(), headers, autenticacao,
                                                 "PUT"));
}

// Runs on a pool thread beside the calls of the service object: it sends through
// doRequestLegadoNotificacao, never through the service's own client.
std::string KMSService::impl::restImplV1::notificarCelular(const Compartimento& compartimento,
                                                           const Credenciais::Semantica& semantica,
                                                           const std::string& collapseKey,
                                                           const AutenticacaoQOrCloud& autenticacao)
{
    Poco::JSON::Object corpo;
    corpo.set("compartimento", geraCompartimentoJSON(compartimento));
    corpo.set("semantica", geraSemanticaJSON(semantica));
    corpo.set("collapse_key", collapseKey);
    const Poco::Dynamic::Var resposta =
        Quadro(*this).doRequestLegadoNotificacao("/kms/rest/v1/notificar/enviar-mensagem", corpo,
                                   autenticacao.getAccessToken(), "POST");
    // Returns the key from the answer, not the one passed in. convert also accepts a number and
    // turns it into text.
    return objeto(resposta)->get("collapse_key").convert<std::string>();
}

QrCodeAuditoria KMSService::impl::restImplV1::auditarDispositivo(
    const Compartimento& compartimento, const Credenciais::Credencial& otp,
    const AutenticacaoQOrCloud& autenticacao, const int& tipoImagem)
{
    // All three members are built before sending, so an empty credential or an unknown image
    // number fails without reaching the service.
    Poco::JSON::Object corpo;
    corpo.set("compartimento", geraCompartimentoJSON(compartimento));
    corpo.set("otp", geraCredencialJSON(compartimento, otp, autenticacao));
    corpo.set("tipoImagem", tipoImagemToString(tipoImagem));
    const Poco::Dynamic::Var resposta =
        Quadro(*this).doRequestLegado("/kms/rest/auditar-dispositivo", corpo,
                                      autenticacao.getAccessToken(), "POST");
    const Poco::JSON::Object::Ptr qrcode = objeto(resposta)->getObject("qrcode");
    if (!qrcode)
        throw Poco::InvalidAccessException("Can not extract empty value.");
    const std::string url = qrcode->get("url").convert<std::string>();
    // Strict decoding: an image that is not whole Base64 fails instead of arriving cut short.
    std::vector<unsigned char> imagem = ParserJson::processaBase64(qrcode->get("data"));
    // The format comes from the answer and need not equal the requested one, so the returned
    // number describes the image actually received.
    const int formato = tipoImagemFromString(qrcode->get("tipoImagem").convert<std::string>());
    return QrCodeAuditoria(std::move(imagem), url, formato);
}

} // namespace Qor::KMS::API
