#pragma once

#include <Qor/KMS/API/Chave.h>
#include <Qor/KMS/API/Compartimento.h>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

// What the main window's list shows, before any widget: the compartments that hold keys, each
// with its keys, filtered by the search text and put in display order. Plain functions of the
// model objects, on any thread.
namespace Qor::KMS::Plugin::ModeloListaChaves {

// Search: the upper-cased text occurs in the upper-cased field (ASCII letters only).
std::string paraMaiusculas(std::string texto);
bool correspondePesquisa(const std::string& maiusculas, const std::string& texto);
// The holder's CPF/CNPJ (as stored and without separators), name, the linked company's CNPJ
// (likewise) and name.
bool correspondeCompartimento(const std::string& maiusculas, const API::Compartimento& compartimento);
// The key's identifier, its certificate's subject or issuer common name.
bool correspondeChave(const std::string& maiusculas, const API::Chave& chave);

// The compartments with keys, filtered by the upper-cased search text (empty: all) and put in
// display order: a compartment that matches keeps all its keys, any other only the keys that
// match; keys with a certificate by subject name, then the pending ones by identifier;
// compartments by holder and linked company name. The compartments' key lists are reordered.
std::vector<std::shared_ptr<API::Compartimento>>
filtraCompartimentos(std::list<std::shared_ptr<API::Compartimento>> compartimentos, const std::string& pesquisa);
// Every key of the compartments, compartment after compartment.
std::vector<std::shared_ptr<API::Chave>> chavesEmOrdem(const std::vector<std::shared_ptr<API::Compartimento>>& compartimentos);

// Whether some key has a certificate, and whether every key with one is enabled.
struct EstadoChaves {
    bool algumCertificado = false;
    bool todosAtivos = true;
};
EstadoChaves estadoDasChaves(const std::vector<std::shared_ptr<API::Chave>>& chaves);

// The end of the key's pre-authorisation, its own or its compartment's; -1 when it holds none.
std::int64_t validadePreAutorizacao(const API::Chave& chave, const std::map<std::string, std::int64_t>& tokensChave,
                                    const std::map<std::string, std::int64_t>& tokensCompartimento);

// The certificate's subject common name; empty without one.
std::string nomeComum(const API::Chave& chave);
// The common name, or the identifier when there is none.
std::string nomeDaChave(const API::Chave& chave);

// A compartment row's text: the holder and the holder's CPF/CNPJ, then " - ", the linked
// company and its CNPJ, each pair joined by " : ", each text only when known; the
// compartment's identifier (else its uuid) in place of an unknown holder.
std::string nomeDoCompartimento(const API::Compartimento& compartimento);

// A row shows these fields as it was built; any other change needs a new row.
bool mesmoCompartimento(const API::Compartimento& a, const API::Compartimento& b);
bool mesmaChave(const API::Chave& a, const API::Chave& b);

} // namespace Qor::KMS::Plugin::ModeloListaChaves
