#pragma once

#include <Qor/Export.h>
#include <Qor/KMS/API/Compartimento.h>
#include <Qor/KMS/API/Credenciais/Credencial.h>
#include <Qor/KMS/API/Credenciais/TokenAssinatura.h>
#include <Qor/KMS/API/TermoDePreAutorizacao.h>
#include <Qor/KMS/Conf/TokenAssinaturaComValidade.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Qor::KMS {

// The process's cache of pre-authorisation tokens, in memory and in the local database. A
// token is usable while it does not expire within the next 10 seconds. Lookups go by key for
// this program, then by key for any application, then by compartment.
class KEYHUB_API AssinadorToken {
public:
    using Token = std::shared_ptr<API::Credenciais::TokenAssinatura>;

    // Seconds before its expiry from which a token is no longer handed out.
    static constexpr std::int64_t MARGEM_SEGUNDOS = 10;

    static AssinadorToken& getInstance();

    // The key's token for this program, else for any application; empty when none.
    Token obtemToken(const std::string& uuidChave) const;
    // As above, then the compartment's token.
    Token obtemToken(const std::string& uuidChave, std::string uuidCompartimento) const;
    // The key's token for exactly that application; an empty name stands for any application.
    Token obtemTokenAplicacao(const std::string& uuidChave, const std::string& aplicacao) const;

    // Keeps a token the caller holds, for this program (stored for any application when
    // asked). An expiry of 0 keeps it in memory only.
    void adicionaToken(const std::string& uuidChave, const Token& token, std::int64_t validade,
                       bool qualquerAplicacao);
    // Asks the service for a pre-authorisation of the term's key, keeps it for this program
    // and returns the key's token.
    Token adicionaToken(const API::Compartimento& compartimento,
                        const API::Credenciais::Credencial& credencial,
                        const API::TermoDePreAutorizacao& termo);

    // Forgets a token the service refused, in memory and in the database.
    void removeToken(const Token& token);
    // Forgets the key's tokens in memory; with daemon, also revokes them on the service.
    void removeToken(const std::string& uuidChave, bool daemon);

    AssinadorToken(const AssinadorToken&) = delete;
    AssinadorToken& operator=(const AssinadorToken&) = delete;

private:
    using Mapa = std::map<std::string, Conf::TokenAssinaturaComValidade>;

    AssinadorToken();
    // In a child made by fork: the cache starts empty, unlocked, read again from the store.
    static void recomecaNoFilho();

    bool removeToken(const API::Compartimento& compartimento,
                     const API::Credenciais::TokenAssinatura& token);
    // The context names the token in the line that discards it, and is built only for it.
    Token tokenDoCacheNaoVencido(Mapa& mapa, const std::string& chave,
                                 const std::function<std::string()>& contexto) const;

    mutable Mapa tokensPorChave;
    mutable Mapa tokensPorCompartimento;
    mutable std::mutex mutex;
};

} // namespace Qor::KMS
