/*
 * Turns a page's address into an origin and decides whether a domain permission covers it.
 * origemDe reduces an address to scheme, host and port; PermissaoDeDominio::le reduces a pattern
 * to the same parts plus a subdomain flag, and permite compares the two. Both readers pass through
 * lePortaEHost, so hosts on either side are lower case and of the same form, and plain string
 * comparison is enough. Whatever cannot be reduced that way yields nothing rather than an
 * approximation. No state is shared, so calls may come in any order.
 */
#include "OrigemWeb.h"

#include <algorithm>
#include <cctype>

namespace Qor::KMS::origemweb {

namespace {

std::string minusculas(std::string texto)
{
    // The lambda takes unsigned char because std::tolower is undefined for the negative values a
    // plain char may hold.
    std::transform(texto.begin(), texto.end(), texto.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return texto;
}

bool comecaCom(const std::string& texto, const std::string& prefixo)
{
    return texto.compare(0, prefixo.size(), prefixo) == 0;
}

bool terminaCom(const std::string& texto, const std::string& sufixo)
{
    // The size check must come first: with a shorter text the subtraction would wrap round and
    // compare would throw std::out_of_range.
    return texto.size() >= sufixo.size()
           && texto.compare(texto.size() - sufixo.size(), sufixo.size(), sufixo) == 0;
}

// A DNS name in lower case: labels of letters, digits and "-", separated by single dots.
bool ehNomeDeHost(const std::string& host)
{
    // 253 characters is the longest a DNS name can be in text form. An IPv4 address also passes,
    // being digits and dots; a bracketed IPv6 one does not.
    if (host.empty() || host.size() > 253 || host.front() == '.' || host.back() == '.')
        return false;
    char anterior = '.';
    for (char c : host) {
        const bool valido = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!valido || (c == '.' && anterior == '.'))
            return false;
        anterior = c;
    }
    return true;
}

unsigned portaPadrao(const std::string& esquema)
{
    return esquema == "https" ? 443 : 80;
}

// "host[:port]" into its parts; false for anything else.
bool lePortaEHost(const std::string& texto, std::string& host, unsigned& porta)
{
    // Without a colon, rfind gives npos and substr takes the whole text as host. The port then
    // stays 0, which tells the callers that none was given.
    const std::size_t doisPontos = texto.rfind(':');
    host = texto.substr(0, doisPontos);
    porta = 0;
    if (doisPontos != std::string::npos) {
        const std::string numero = texto.substr(doisPontos + 1);
        // At most five digits keeps std::stoul from overflowing; "99999" gets through here and is
        // refused by the range check below. A colon with nothing after it is refused too.
        if (numero.empty() || numero.size() > 5
            || !std::all_of(numero.begin(), numero.end(), [](unsigned char c) { return std::isdigit(c); }))
            return false;
        porta = static_cast<unsigned>(std::stoul(numero));
        // A written port 0 is refused because 0 already means "no port given".
        if (porta == 0 || porta > 65535)
            return false;
    }
    return ehNomeDeHost(host);
}

} // namespace

std::string Origem::texto() const
{
    std::string t = esquema + "://" + host;
    if (porta != portaPadrao(esquema))
        t += ":" + std::to_string(porta);
    return t;
}

std::optional<Origem> origemDe(const std::string& url)
{
    const std::size_t separador = url.find("://");
    if (separador == std::string::npos)
        return std::nullopt;
    Origem origem;
    // Everything before the first "://" must be the scheme, so an address that wraps another, such
    // as one starting with "blob:https", is refused.
    origem.esquema = minusculas(url.substr(0, separador));
    if (origem.esquema != "http" && origem.esquema != "https")
        return std::nullopt;
    // Browsers end the authority at "/", "?", "#" and also "\" in web addresses, and take the
    // host after the last "@".
    const std::size_t inicio = separador + 3;
    const std::size_t fim = url.find_first_of("/?#\\", inicio);
    std::string autoridade = url.substr(inicio, fim == std::string::npos ? std::string::npos : fim - inicio);
    const std::size_t arroba = autoridade.rfind('@');
    if (arroba != std::string::npos)
        autoridade.erase(0, arroba + 1);
    if (!lePortaEHost(minusculas(autoridade), origem.host, origem.porta))
        return std::nullopt;
    if (origem.porta == 0)
        origem.porta = portaPadrao(origem.esquema);
    return origem;
}

std::optional<PermissaoDeDominio> PermissaoDeDominio::le(const std::string& padrao)
{
    std::string p = padrao;
    const auto branco = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!p.empty() && branco(p.front()))
        p.erase(p.begin());
    while (!p.empty() && branco(p.back()))
        p.pop_back();
    // The anchors are optional and change nothing: "^a.example$" and "a.example" read the same,
    // since permite always compares up to the end of the host.
    if (comecaCom(p, "^"))
        p.erase(0, 1);
    if (terminaCom(p, "$"))
        p.pop_back();

    // A regular expression of a host name escapes its dots and slashes; nothing else may be
    // escaped.
    std::string literal;
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] != '\\') {
            literal += p[i];
            continue;
        }
        if (i + 1 >= p.size() || (p[i + 1] != '.' && p[i + 1] != '/' && p[i + 1] != '-'))
            return std::nullopt;
        // Takes the escaped character and skips it, so "a\.example" becomes "a.example". An
        // unescaped dot also stands for a plain dot here, not for any character.
        literal += p[++i];
    }
    literal = minusculas(literal);

    PermissaoDeDominio permissao;
    for (const char* esquema : {"https", "http"})
        if (comecaCom(literal, std::string(esquema) + "://")) {
            permissao.esquema_ = esquema;
            literal.erase(0, permissao.esquema_.size() + 3);
            break;
        }
    // "a.example/.*" and "a.example/" both come down to "a.example". Any other path leaves a "/"
    // behind, which lePortaEHost refuses.
    if (terminaCom(literal, "/.*"))
        literal.erase(literal.size() - 3);
    if (terminaCom(literal, "/"))
        literal.pop_back();
    if (comecaCom(literal, "*.") || comecaCom(literal, ".*.")) {
        permissao.soSubdominios_ = true;
        // The prefix is ".*." (three characters) when the first dot is at position 0, and "*."
        // (two) otherwise. The regular expression ".*\.a.example" arrives here as ".*.a.example",
        // its escape already removed.
        literal.erase(0, literal.find('.') == 0 ? 3 : 2);
    } else if (comecaCom(literal, "(.*.)?")) {
        // An optional subdomain prefix allows the name itself as well, which is what a plain name
        // means, so the flag stays false.
        literal.erase(0, 6);
    }
    // Also the filter for the rest of the regular expression syntax: a leftover bracket, bar or
    // star is no host character, so the whole pattern is refused.
    if (!lePortaEHost(literal, permissao.host_, permissao.porta_))
        return std::nullopt;
    return permissao;
}

bool PermissaoDeDominio::permite(const Origem& origem) const
{
    if (!esquema_.empty() && esquema_ != origem.esquema)
        return false;
    if (porta_ != 0 && porta_ != origem.porta)
        return false;
    // The leading dot keeps the match on a label boundary: for host_ "a.example", "x.a.example" is
    // a subdomain and "xa.example" is not.
    const bool subdominio = terminaCom(origem.host, "." + host_);
    return soSubdominios_ ? subdominio : (origem.host == host_ || subdominio);
}

} // namespace Qor::KMS::origemweb
