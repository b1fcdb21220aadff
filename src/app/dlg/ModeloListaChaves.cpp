/*
 * Filters, orders and names compartments and their keys. filtraCompartimentos takes a list and an
 * upper-case search text, prunes and reorders the keys inside each compartment and returns the
 * compartments that still hold keys; chavesEmOrdem flattens that result in the same order. The
 * others derive labels, a certificate summary, a pre-authorisation value and equality tests. No
 * state is kept between calls, but the filter changes the compartments it is given.
 */
#include <Qor/KMS/Plugin/ModeloListaChaves.h>

#include <algorithm>
#include <utility>

namespace Qor::KMS::Plugin::ModeloListaChaves {

namespace {

// Drops dots, hyphens and slashes, so "12.345/6-7" becomes "1234567" and a document number is
// found with or without its punctuation.
std::string semSeparadores(std::string texto)
{
    texto.erase(std::remove_if(texto.begin(), texto.end(), [](char c) { return c == '.' || c == '-' || c == '/'; }),
                texto.end());
    return texto;
}

} // namespace

// Maps only ASCII a to z; other bytes, such as those of accented UTF-8 letters, pass unchanged.
std::string paraMaiusculas(std::string texto)
{
    for (char& c : texto)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return texto;
}

// Only texto is converted here: maiusculas must already be in upper case, or a lower-case letter
// in it never matches. An empty search matches every text.
bool correspondePesquisa(const std::string& maiusculas, const std::string& texto)
{
    return paraMaiusculas(texto).find(maiusculas) != std::string::npos;
}

bool correspondeCompartimento(const std::string& m, const API::Compartimento& c)
{
    return correspondePesquisa(m, c.getTitularCpfCnpj()) || correspondePesquisa(m, semSeparadores(c.getTitularCpfCnpj()))
           || correspondePesquisa(m, c.getTitularNome()) || correspondePesquisa(m, c.getVinculoCnpj())
           || correspondePesquisa(m, semSeparadores(c.getVinculoCnpj()))
           || correspondePesquisa(m, c.getVinculoRazaoSocial());
}

// The identifier comes first because a key without a certificate has nothing else to search.
// Otherwise the subject's or issuer's common name also counts, and either may be missing.
bool correspondeChave(const std::string& m, const API::Chave& chave)
{
    if (correspondePesquisa(m, chave.getIdentificador()))
        return true;
    if (!chave.getCertificado())
        return false;
    const auto sujeito = chave.getCertificado()->getSubject();
    if (sujeito && correspondePesquisa(m, sujeito->getCommonName()))
        return true;
    const auto emissor = chave.getCertificado()->getIssuer();
    return emissor && correspondePesquisa(m, emissor->getCommonName());
}

// The list is a copy but its pointers are not: keys that fail the search are removed from the
// shared compartments themselves, so widening a search needs a freshly filled list. Compartments
// without keys are left out even when pesquisa is empty.
std::vector<std::shared_ptr<API::Compartimento>>
filtraCompartimentos(std::list<std::shared_ptr<API::Compartimento>> lista, const std::string& pesquisa)
{
    std::vector<std::shared_ptr<API::Compartimento>> resultado;
    for (auto& c : lista) {
        auto& chaves = c->getChaves();
        // A compartment that matches by its own data keeps all its keys; only otherwise is each
        // key tested by itself.
        if (!pesquisa.empty() && !correspondeCompartimento(pesquisa, *c))
            chaves.remove_if([&](const auto& k) { return !correspondeChave(pesquisa, *k); });
        if (chaves.empty())
            continue;
        // Keys with a certificate by subject name, then the pending ones by identifier.
        std::vector<std::pair<std::string, std::shared_ptr<API::Chave>>> comCertificado, semCertificado;
        for (const auto& k : chaves)
            (k->getCertificado() ? comCertificado : semCertificado)
                .emplace_back(k->getCertificado() ? nomeComum(*k) : k->getIdentificador(), k);
        // Compares the text alone, since whole pairs would order equal names by pointer;
        // stable_sort keeps their incoming order instead.
        const auto porTexto = [](const auto& a, const auto& b) { return a.first < b.first; };
        std::stable_sort(comCertificado.begin(), comCertificado.end(), porTexto);
        std::stable_sort(semCertificado.begin(), semCertificado.end(), porTexto);
        chaves.clear();
        for (auto& par : comCertificado)
            chaves.push_back(par.second);
        for (auto& par : semCertificado)
            chaves.push_back(par.second);
        resultado.push_back(c);
    }
    std::vector<std::pair<std::string, std::shared_ptr<API::Compartimento>>> ordenados;
    for (auto& c : resultado)
        ordenados.emplace_back(paraMaiusculas(c->getTitularNome() + c->getVinculoRazaoSocial()), c);
    std::stable_sort(ordenados.begin(), ordenados.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    resultado.clear();
    for (auto& par : ordenados)
        resultado.push_back(par.second);
    return resultado;
}

std::vector<std::shared_ptr<API::Chave>> chavesEmOrdem(const std::vector<std::shared_ptr<API::Compartimento>>& compartimentos)
{
    std::vector<std::shared_ptr<API::Chave>> chaves;
    std::size_t total = 0;
    for (const auto& c : compartimentos)
        total += c->getChaves().size();
    chaves.reserve(total);
    for (const auto& c : compartimentos)
        chaves.insert(chaves.end(), c->getChaves().begin(), c->getChaves().end());
    return chaves;
}

EstadoChaves estadoDasChaves(const std::vector<std::shared_ptr<API::Chave>>& chaves)
{
    EstadoChaves estado;
    for (const auto& k : chaves)
        if (k->getCertificado()) {
            estado.algumCertificado = true;
            estado.todosAtivos = estado.todosAtivos && k->isHabilitado();
        }
    return estado;
}

// The key's own entry wins over its compartment's, even if smaller: with 500 for the key and 900
// for the compartment the result is 500. Without either entry it is -1.
std::int64_t validadePreAutorizacao(const API::Chave& chave, const std::map<std::string, std::int64_t>& tokensChave,
                                    const std::map<std::string, std::int64_t>& tokensCompartimento)
{
    if (const auto it = tokensChave.find(chave.getUuid()); it != tokensChave.end())
        return it->second;
    if (const auto c = chave.getCompartimento())
        if (const auto ic = tokensCompartimento.find(c->getUuid()); ic != tokensCompartimento.end())
            return ic->second;
    return -1;
}

std::string nomeComum(const API::Chave& chave)
{
    if (!chave.getCertificado())
        return "";
    const auto dn = chave.getCertificado()->getSubject();
    return dn ? dn->getCommonName() : "";
}

std::string nomeDaChave(const API::Chave& chave)
{
    const std::string cn = nomeComum(chave);
    return cn.empty() ? chave.getIdentificador() : cn;
}

namespace {

// The separator appears only between two non-empty parts: "A" and "" give "A", not "A : ".
std::string junta(const std::string& a, const char* separador, const std::string& b)
{
    return a.empty() || b.empty() ? a + b : a + separador + b;
}

} // namespace

// Holder "ANA" with number "1" and company "X" without a number gives "ANA : 1 - X". Without
// holder data the identifier stands in, then the uuid.
std::string nomeDoCompartimento(const API::Compartimento& c)
{
    std::string titular = junta(c.getTitularNome(), " : ", c.getTitularCpfCnpj());
    if (titular.empty())
        titular = c.getIdentificador().empty() ? c.getUuid() : c.getIdentificador();
    return junta(titular, " - ", junta(c.getVinculoRazaoSocial(), " : ", c.getVinculoCnpj()));
}

bool mesmoCompartimento(const API::Compartimento& a, const API::Compartimento& b)
{
    return a.getUuid() == b.getUuid() && a.getIdentificador() == b.getIdentificador()
           && a.getTitularNome() == b.getTitularNome()
           && a.getTitularCpfCnpj() == b.getTitularCpfCnpj() && a.getVinculoRazaoSocial() == b.getVinculoRazaoSocial()
           && a.getVinculoCnpj() == b.getVinculoCnpj() && a.getTipo() == b.getTipo();
}

// A key without a compartment is equal to nothing, itself included. Certificates must be both
// present or both absent, and present ones are compared by their encoded content.
bool mesmaChave(const API::Chave& a, const API::Chave& b)
{
    const auto ca = a.getCompartimento(), cb = b.getCompartimento();
    if (a.getUuid() != b.getUuid() || a.getIdentificador() != b.getIdentificador()
        || a.possuiRestricaoUso() != b.possuiRestricaoUso() || a.getProdutoRestricaoUso() != b.getProdutoRestricaoUso()
        || !ca || !cb || ca->getUuid() != cb->getUuid()
        || static_cast<bool>(a.getCertificado()) != static_cast<bool>(b.getCertificado()))
        return false;
    return !a.getCertificado() || a.getCertificado()->getEncoded() == b.getCertificado()->getEncoded();
}

} // namespace Qor::KMS::Plugin::ModeloListaChaves
