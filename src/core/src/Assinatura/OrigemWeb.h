#pragma once

// The web origin of a page and the domain permissions the service gives a compartment; not
// installed, not exported.

#include <optional>
#include <string>

namespace Qor::KMS::origemweb {

// A page's origin: scheme, host and port, in lower case, the port always given.
struct Origem {
    std::string esquema;
    std::string host;
    unsigned porta = 0;

    // "https://host" with ":port" only when it is not the scheme's default.
    std::string texto() const;
};

// The origin of an http or https address; nothing for any other scheme, an address without a
// host, or a host that is not a plain DNS name (letters, digits, "-" and dots).
std::optional<Origem> origemDe(const std::string& url);

// A permission the service sends as a domain: a host name, written plainly or as a regular
// expression of one ("^portal\.example\.com$"), with an optional scheme, port and trailing
// "/"; "*." in front allows only its subdomains, a plain name the name and its subdomains.
// Patterns beyond that are not run: they allow nothing.
class PermissaoDeDominio {
public:
    // Nothing when the pattern is not a host name in that form.
    static std::optional<PermissaoDeDominio> le(const std::string& padrao);

    bool permite(const Origem& origem) const;

private:
    std::string esquema_; // empty: http or https
    std::string host_;
    unsigned porta_ = 0;  // 0: any port
    bool soSubdominios_ = false;
};

} // namespace Qor::KMS::origemweb
