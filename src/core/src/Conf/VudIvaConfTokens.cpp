/*
 * Keeps signing tokens in token_assinatura, where a row belongs to a key (id_chave) or to a
 * compartment (uuid_compartimento) and an empty aplicacao means the token serves every
 * application. Saves go through gravaToken, targeted removals through removeTokens and the full
 * listings through listaTokens. Values are stored encrypted under the token's own uuid, and
 * abreToken turns a row back into a token. Expiries are seconds since the epoch; some reads ignore
 * them, while the NaoVencido reads demand a margin.
 */
#include <Qor/KMS/Conf/VudIvaConf.h>

#include <Qor/Excecoes.h>
#include <Qor/KMS/ProtectedData.h>
#include <Qor/KMS/Util.h>
#include <Qor/Platform/Clock.h>

#include "VudIvaConfInterno.h"

#include <Poco/Data/Session.h>

#include <Poco/Data/Statement.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Timestamp.h>

#include <algorithm>
#include <vector>

namespace Qor::KMS::Conf {

using namespace Poco::Data::Keywords;
using API::Credenciais::TokenAssinatura;
using Interno::guardado;
using Interno::loggerDe;

namespace {

// A token within this many seconds of its expiry no longer counts as valid.
constexpr std::int64_t kMargemValidade = 10;

// Token rows read column by column.
struct LinhasToken {
    // The vectors are parallel: one index is one row. A query fills only the columns it selects,
    // so the others stay empty and must not be indexed.
    std::vector<std::string> uuid, dono, cifrado, aplicacao;
    std::vector<std::int64_t> validade;
};

// An instant of seconds since the epoch, for the log: "YYYY-MM-DD hh:mm:ss UTC".
std::string instanteUtc(std::int64_t segundos)
{
    return Poco::DateTimeFormatter::format(Poco::Timestamp::fromEpochTime(static_cast<std::time_t>(segundos)),
                                           "%Y-%m-%d %H:%M:%S")
        + " UTC";
}

// Describes an expiry for the log, without kMargemValidade. At agora 130 an expiry of 100 gives
// "VENCIDO ha 30s" and one of 130 "VALIDO por mais 0s"; one of 135 is shown as valid although the
// NaoVencido reads already skip it.
std::string situacao(std::int64_t validade, std::int64_t agora)
{
    if (validade < agora)
        return "VENCIDO ha " + std::to_string(agora - validade) + "s";
    return "VALIDO por mais " + std::to_string(validade - agora) + "s";
}

} // namespace

// Builds the token of a row that was read. The uuid must be the row's own, since gravaToken
// encrypted the value under it.
std::shared_ptr<TokenAssinatura> VudIvaConf::abreToken(const std::string& uuid, const std::string& cifrado,
                                                      const std::string& aplicacao) const
{
    // A query that matched no row leaves the caller's strings empty, so an empty uuid means "not
    // found" and becomes a null pointer.
    if (uuid.empty())
        return nullptr;
    std::string valor = ProtectedData::decryptB64(uuid, cifrado, false);
    auto token = std::make_shared<TokenAssinatura>(valor, uuid, aplicacao);
    // The token has to be built before this call; valor must not be used after it.
    API::Credenciais::apagaSegredo(valor);
    return token;
}

// The common path of both saves. The sql must name its placeholders in the order uuid, owner,
// encrypted value, expiry, application, because the values are bound by position.
void VudIvaConf::gravaToken(const char* operacao, const std::string& sql, const std::string& uuidDono,
                            const TokenAssinatura& token, std::int64_t validade, const std::string& aplicacao,
                            const std::string& linha)
{
    Poco::Logger& log = loggerDe(operacao);
    guardado(log, [&] {
        poco_information(log, linha);
        // Checked before the expiry, so on a blocked store even a past validade returns quietly
        // instead of throwing.
        if (escritaBloqueada(log))
            return;
        std::int64_t agora = Platform::Clock::now();
        // The expiry must lie strictly ahead: at 1000, a validade of 1000 throws and 1001 is
        // stored. The margin is not applied here, so a token saved with 10 seconds or less to live
        // is stored but not returned by the NaoVencido reads.
        if (validade <= agora) {
            poco_error(log, "Throw: ExcecaoSistema() Tempo de validade deve esta no futuro. now: " + std::to_string(agora)
                                + " validade: " + std::to_string(validade));
            throw ::Qor::ExcecaoSistema(0);
        }
        std::string cifrado = ProtectedData::encryptB64(token.getUuid(), token.getValor(), false);
        *getDbSession() << sql, useRef(token.getUuid()), useRef(uuidDono), use(cifrado), use(validade),
            useRef(aplicacao), now;
    });
}

// Saves a token for a key. With qualquerAplicacao the stored application is empty whatever the
// token carries, and the reads find it under the empty name.
void VudIvaConf::tokenAssinatura(const std::string& uuidChave, const TokenAssinatura& token, std::int64_t validade,
                                 bool qualquerAplicacao)
{
    std::string escopo = qualquerAplicacao ? std::string("qualquer_aplicacao")
                                           : "aplicacao_especifica='" + token.getAplicacao() + "'";
    // The temporaries passed here live until gravaToken returns, and the statement runs inside it,
    // so binding them by reference is sound.
    gravaToken("tokenAssinatura",
               "INSERT OR REPLACE INTO token_assinatura (uuid, id_chave, token_cifrado, validade, aplicacao) VALUES (:uuid, :id_chave, :token_cifrado, :validade, :aplicacao)",
               uuidChave, token, validade, qualquerAplicacao ? std::string() : token.getAplicacao(),
               "[KMS][TOKEN] Salvando token no banco. chave=" + uuidChave + " token=" + token.getUuid()
                   + " scope=" + escopo + " expira='" + instanteUtc(validade) + "'");
}

// Saves a token for a compartment. The application is stored empty, and id_chave is left out of
// the insert, so the row does not pass for a key's token.
void VudIvaConf::tokenAssinatura(const std::string& uuidCompartimento, const TokenAssinatura& token,
                                 std::int64_t validade)
{
    gravaToken("tokenAssinatura",
               "INSERT OR REPLACE INTO token_assinatura (uuid, uuid_compartimento, token_cifrado, validade, aplicacao) VALUES (:uuid, :uuid_compartimento, :token_cifrado, :validade, :aplicacao)",
               uuidCompartimento, token, validade, std::string(),
               "[KMS][TOKEN] Salvando token (compartimento) no banco. compartimento=" + uuidCompartimento
                   + " token=" + token.getUuid() + " expira='" + instanteUtc(validade) + "'");
}

// The single-token reads take the latest-expiring row: nothing keeps a key's application, or a
// compartment, to one row, and a second row must not make the read fail.
std::shared_ptr<TokenAssinatura> VudIvaConf::tokenAssinatura(const std::string& uuidChave, const std::string& aplicacao)
{
    // The application must match exactly; an empty one asks for the token of every application.
    // Expiry only orders the rows here, so the token returned may be expired.
    return guardado(loggerDe("tokenAssinatura"), [&] {
        std::string uuid, cifrado;
        *getDbSession() << "SELECT uuid, token_cifrado FROM token_assinatura WHERE id_chave=:uuidChave AND aplicacao=:aplicacao ORDER BY validade DESC LIMIT 1",
            useRef(uuidChave), useRef(aplicacao), into(uuid), into(cifrado), now;
        return abreToken(uuid, cifrado, std::string());
    });
}

// Picks the key's token for the running process: a row of its own application wins, otherwise a
// row stored for every application, otherwise null. Rows of other applications are ignored, and
// expiry is not looked at.
std::shared_ptr<TokenAssinatura> VudIvaConf::tokenAssinatura(const std::string& uuidChave)
{
    return guardado(loggerDe("tokenAssinatura"), [&] {
        LinhasToken linhas;
        *getDbSession() << "SELECT uuid, token_cifrado, aplicacao FROM token_assinatura WHERE id_chave=:uuidChave",
            useRef(uuidChave), into(linhas.uuid), into(linhas.cifrado), into(linhas.aplicacao), now;
        const std::string processo = Util::getProcessName();
        // One past the last index stands for "none chosen"; with no rows it is 0, which the test
        // after the loop still recognises.
        std::size_t escolhida = linhas.uuid.size();
        // An exact match ends the search, while an empty application is only remembered, as an
        // exact one may follow. Applications "", "other", process choose index 2; "", "other"
        // choose index 0.
        for (std::size_t i = 0; i < linhas.uuid.size(); ++i) {
            if (linhas.aplicacao[i] == processo) {
                escolhida = i;
                break;
            }
            if (linhas.aplicacao[i].empty())
                escolhida = i;
        }
        // Typed rather than a bare nullptr, because the returns of the lambda must deduce the same
        // type.
        if (escolhida == linhas.uuid.size())
            return std::shared_ptr<TokenAssinatura>();
        return abreToken(linhas.uuid[escolhida], linhas.cifrado[escolhida], std::string());
    });
}

// The compartment's latest-expiring token whatever its application, possibly already expired; null
// when it has none.
std::shared_ptr<TokenAssinatura> VudIvaConf::tokenAssinaturaCompartimento(const std::string& uuidCompartimento)
{
    return guardado(loggerDe("tokenAssinaturaCompartimento"), [&] {
        std::string uuid, cifrado;
        *getDbSession() << "SELECT uuid, token_cifrado FROM token_assinatura WHERE uuid_compartimento=:uuidCompartimento ORDER BY validade DESC LIMIT 1",
            useRef(uuidCompartimento), into(uuid), into(cifrado), now;
        return abreToken(uuid, cifrado, std::string());
    });
}

// The latest-expiring token that outlives the margin, with its expiry; a null token and 0 when
// there is none. At 1000 the limit is 1010, so an expiry of 1010 is refused and 1011 accepted.
TokenAssinaturaComValidade VudIvaConf::tokenAssinaturaNaoVencido(const std::string& uuidChave,
                                                                 const std::string& aplicacao)
{
    return guardado(loggerDe("tokenAssinaturaNaoVencido"), [&] {
        std::string uuid, cifrado;
        std::int64_t validade = 0;
        std::int64_t limite = Platform::Clock::now() + kMargemValidade;
        TokenAssinaturaComValidade resultado;
        // A search that found nothing finds nothing at any later limit while the table stays as
        // it was: kept with its limit, it spares the query a module makes at every signature
        // for its own application before it takes the token stored for every application.
        SessaoPtr sessao = getDbSession();
        Interno::LeiturasGuardadas* guardadas = Interno::leiturasGuardadas(sessao);
        // The prefix keeps this entry apart from those restricaoDeUsoChave puts in the same map,
        // and the line breaks separate the key from the application.
        const std::string chave = "token_nao_vencido\n" + uuidChave + "\n" + aplicacao;
        if (guardadas != nullptr) {
            const auto it = guardadas->valores.find(chave);
            // The limit is compared because the clock can be set back: a miss kept at 1010 says
            // nothing about a limit of 990, for which a token expiring at 1000 would count. In
            // that case the query runs again.
            if (it != guardadas->valores.end())
                if (const std::int64_t* semToken = std::any_cast<std::int64_t>(&it->second); semToken && *semToken <= limite)
                    return resultado;
        }
        *sessao << "SELECT uuid, token_cifrado, validade FROM token_assinatura WHERE id_chave=:uuidChave AND aplicacao=:aplicacao AND validade > :time_limite ORDER BY validade DESC LIMIT 1",
            useRef(uuidChave), useRef(aplicacao), use(limite), into(uuid), into(cifrado), into(validade), now;
        resultado.token = abreToken(uuid, cifrado, std::string());
        // Keeps the two fields in step: no token, no expiry.
        resultado.validade = resultado.token ? validade : 0;
        // Only misses are kept. A token found can fall inside the margin merely by time passing,
        // with no change to the table that would empty the readings. A miss stored over an older
        // one has a lower limit, so it answers for more later calls.
        if (guardadas != nullptr && !resultado.token)
            guardadas->valores.insert_or_assign(chave, limite);
        return resultado;
    });
}

// The same margin and result as tokenAssinaturaNaoVencido, for a compartment and with any
// application. Misses are not kept, so each call queries the table.
TokenAssinaturaComValidade VudIvaConf::tokenAssinaturaCompartimentoNaoVencido(const std::string& uuidCompartimento)
{
    return guardado(loggerDe("tokenAssinaturaCompartimentoNaoVencido"), [&] {
        std::string uuid, cifrado;
        std::int64_t validade = 0;
        std::int64_t limite = Platform::Clock::now() + kMargemValidade;
        *getDbSession() << "SELECT uuid, token_cifrado, validade FROM token_assinatura WHERE uuid_compartimento=:uuidCompartimento AND validade > :time_limite ORDER BY validade DESC LIMIT 1",
            useRef(uuidCompartimento), use(limite), into(uuid), into(cifrado), into(validade), now;
        TokenAssinaturaComValidade resultado;
        resultado.token = abreToken(uuid, cifrado, std::string());
        resultado.validade = resultado.token ? validade : 0;
        return resultado;
    });
}

// Counts expired rows too, until they are removed: true does not mean that
// tokenAssinaturaNaoVencido will find a token.
bool VudIvaConf::existeTokenAssinatura(const std::string& uuidChave, const std::string& aplicacao)
{
    return guardado(loggerDe("existeTokenAssinatura"), [&] {
        unsigned int quantidade = 0;
        *getDbSession() << "SELECT COUNT(*) FROM token_assinatura WHERE id_chave=:id_chave AND aplicacao=:aplicacao",
            useRef(uuidChave), useRef(aplicacao), into(quantidade), now;
        return quantidade != 0;
    });
}

// Expired tokens count here as well, and the application is not considered.
bool VudIvaConf::existeTokenAssinaturaCompartimento(const std::string& uuidCompartimento)
{
    return guardado(loggerDe("existeTokenAssinaturaCompartimento"), [&] {
        unsigned int quantidade = 0;
        *getDbSession() << "SELECT COUNT(*) FROM token_assinatura WHERE uuid_compartimento=:uuidCompartimento",
            useRef(uuidCompartimento), into(quantidade), now;
        return quantidade != 0;
    });
}

// The latest expiry stored for the key and application, or 0 when there is no row. It may lie in
// the past, and the value is not decrypted, so this is a cheap check before reading the token.
std::int64_t VudIvaConf::validadeToken(const std::string& uuidChave, const std::string& aplicacao) const
{
    return guardado(loggerDe("validadeToken"), [&] {
        std::int64_t validade = 0;
        *getDbSession() << "SELECT validade FROM token_assinatura WHERE id_chave=:uuidChave AND aplicacao=:aplicacao ORDER BY validade DESC LIMIT 1",
            useRef(uuidChave), useRef(aplicacao), into(validade), now;
        return validade;
    });
}

// The compartment's counterpart of validadeToken, over tokens of any application; 0 when there is
// none.
std::int64_t VudIvaConf::validadeTokenCompartimento(const std::string& uuidCompartimento) const
{
    return guardado(loggerDe("validadeTokenCompartimento"), [&] {
        std::int64_t validade = 0;
        *getDbSession() << "SELECT validade FROM token_assinatura WHERE uuid_compartimento=:uuidChave ORDER BY validade DESC LIMIT 1",
            useRef(uuidCompartimento), into(validade), now;
        return validade;
    });
}

// Gives the latest expiry per key and per compartment in one query. For keys the first condition
// takes only tokens stored for every application. Expired tokens are included.
VudIvaConf::ValidadesTokens VudIvaConf::validadesTokens() const
{
    return guardado(loggerDe("validadesTokens"), [&] {
        std::vector<std::string> chaves, compartimentos;
        std::vector<std::int64_t> validades;
        *getDbSession() << "SELECT COALESCE(id_chave, ''), COALESCE(uuid_compartimento, ''), MAX(validade) FROM token_assinatura "
                           "WHERE (id_chave IS NOT NULL AND id_chave != '' AND aplicacao = '') "
                           "OR (uuid_compartimento IS NOT NULL AND uuid_compartimento != '') "
                           "GROUP BY COALESCE(id_chave, ''), COALESCE(uuid_compartimento, '')",
            into(chaves), into(compartimentos), into(validades), now;
        ValidadesTokens resultado;
        // A key can come back in several groups when its rows differ in compartment, hence the
        // maximum: groups of 500 and 700 leave 700. A key or compartment seen for the first time
        // starts at 0.
        for (std::size_t i = 0; i < chaves.size(); ++i) {
            if (!chaves[i].empty())
                resultado.chaves[chaves[i]] = std::max(resultado.chaves[chaves[i]], validades[i]);
            else if (!compartimentos[i].empty())
                resultado.compartimentos[compartimentos[i]] =
                    std::max(resultado.compartimentos[compartimentos[i]], validades[i]);
        }
        return resultado;
    });
}

// Reads, logs and decrypts the whole list. The sql must select uuid, owner, encrypted value,
// application and expiry in that order, since the columns are stored by position. The chave flag
// only chooses the wording of the log, and somenteChavesAtivas makes sense only when the owners
// are keys.
VudIvaConf::ListaTokens VudIvaConf::listaTokens(const char* operacao, const std::string& sql, bool chave,
                                                bool somenteChavesAtivas)
{
    Poco::Logger& log = loggerDe(operacao);
    return guardado(log, [&] {
        auto sessao = getDbSession();
        LinhasToken linhas;
        *sessao << sql, into(linhas.uuid), into(linhas.dono), into(linhas.cifrado), into(linhas.aplicacao),
            into(linhas.validade), now;
        // Read once, so that all the lines of one listing judge expiry against the same instant.
        const std::int64_t agora = Platform::Clock::now();
        poco_information(log, std::string(chave ? "[KMS][TOKEN] Tokens por chave no banco: "
                                                : "[KMS][TOKEN] Tokens por compartimento no banco: ")
                                  + std::to_string(linhas.uuid.size()) + ". agora='" + instanteUtc(agora) + "'");
        ListaTokens tokens;
        for (std::size_t i = 0; i < linhas.uuid.size(); ++i) {
            poco_information(log, std::string(chave ? "[KMS][TOKEN] token[" : "[KMS][TOKEN] token_comp[")
                                      + std::to_string(i) + (chave ? "] chave=" : "] compartimento=") + linhas.dono[i]
                                      + " token=" + linhas.uuid[i] + " app='" + linhas.aplicacao[i] + "' expira='"
                                      + instanteUtc(linhas.validade[i]) + "' " + situacao(linhas.validade[i], agora));
            // Tested after the row is logged and before it is decrypted: tokens of inactive keys
            // show in the log but not in the result.
            if (somenteChavesAtivas && !getChaveAtiva(linhas.dono[i], sessao))
                continue;
            TokenAssinaturaComValidade comValidade;
            // Unlike the single-token reads, the listing passes on the row's application, which
            // lets the caller tell apart several tokens of one owner.
            comValidade.token = abreToken(linhas.uuid[i], linhas.cifrado[i], linhas.aplicacao[i]);
            comValidade.validade = linhas.validade[i];
            tokens.emplace_back(linhas.dono[i], comValidade);
        }
        return tokens;
    });
}

// Lists the tokens owned by keys, expired ones included, in no particular order, as the query sets
// none.
VudIvaConf::ListaTokens VudIvaConf::tokensAssinatura(bool somenteChavesAtivas)
{
    return listaTokens("tokensAssinatura",
                       "SELECT uuid, id_chave, token_cifrado, aplicacao, validade FROM token_assinatura WHERE id_chave IS NOT NULL AND id_chave != ''",
                       true, somenteChavesAtivas);
}

// Lists the tokens owned by compartments; the active-key filter is off because the owners are not
// keys.
VudIvaConf::ListaTokens VudIvaConf::tokensAssinaturaCompartimento()
{
    return listaTokens("tokensAssinaturaCompartimento",
                       "SELECT uuid, uuid_compartimento, token_cifrado, aplicacao, validade FROM token_assinatura WHERE uuid_compartimento IS NOT NULL AND uuid_compartimento != ''",
                       false, false);
}

// The common path of the four removals. The values are bound in their order in valores, one for
// each placeholder of the sql. Matching no row is not an error.
void VudIvaConf::removeTokens(const char* operacao, const std::string& linha, const std::string& sql,
                              const std::vector<std::string>& valores, SessaoPtr sessao)
{
    Poco::Logger& log = loggerDe(operacao);
    guardado(log, [&] {
        poco_information(log, linha);
        if (escritaBloqueada(log))
            return;
        Poco::Data::Statement remocao(*sessaoOuDaThread(sessao));
        remocao << sql;
        // The loop variable must stay a reference: the statement keeps the address of each string
        // until execute, and a copy made per turn would be gone by then.
        for (const std::string& valor : valores)
            remocao, useRef(valor);
        // Run only after the last value is bound, which is why the statement is held in a variable
        // instead of ending in now.
        remocao.execute();
    });
}

// Removes the tokens of exactly this application; an empty one removes those stored for every
// application and leaves the rest.
void VudIvaConf::removeTokenAssinatura(const std::string& uuidChave, const std::string& aplicacao,
                                       SessaoPtr sessao)
{
    removeTokens("removeTokenAssinatura",
                 "Removendo token de assinatura para a chave: " + uuidChave + " e aplicação: " + aplicacao,
                 "DELETE FROM token_assinatura WHERE id_chave=:uuidChave AND aplicacao=:aplicacao",
                 {uuidChave, aplicacao}, std::move(sessao));
}

// Removes the key's tokens of all applications, including those stored for every application.
void VudIvaConf::removeTokenAssinatura(const std::string& uuidChave, SessaoPtr sessao)
{
    removeTokens("removeTokenAssinatura", "Removendo todos os tokens de assinatura para a chave: " + uuidChave,
                 "DELETE FROM token_assinatura WHERE id_chave=:uuidChave", {uuidChave}, std::move(sessao));
}

void VudIvaConf::removeTokenAssinaturaCompartimento(const std::string& uuidCompartimento,
                                                    SessaoPtr sessao)
{
    removeTokens("removeTokenAssinaturaCompartimento",
                 "Removendo token de assinatura para o compartimento: " + uuidCompartimento,
                 "DELETE FROM token_assinatura WHERE uuid_compartimento=:uuidCompartimento", {uuidCompartimento},
                 std::move(sessao));
}

// Removes one token by its own uuid, whether a key or a compartment owns it.
void VudIvaConf::removeTokenAssinaturaPorUuid(const std::string& uuidToken, SessaoPtr sessao)
{
    removeTokens("removeTokenAssinaturaPorUuid", "[KMS][TOKEN] Removendo token do banco. token=" + uuidToken,
                 "DELETE FROM token_assinatura WHERE uuid=:uuidToken", {uuidToken}, std::move(sessao));
}

void VudIvaConf::removerTokensVencidos()
{
    Poco::Logger& log = loggerDe("removerTokensVencidos");
    guardado(log, [&] {
        if (escritaBloqueada(log))
            return;
        auto sessao = getDbSession();
        // The count and the deletion share this instant, so a token expiring between the two
        // statements waits for the next run. The comparison is strict: at 1000, an expiry of 999
        // goes and 1000 stays.
        std::int64_t agora = Platform::Clock::now();
        unsigned int vencidos = 0;
        *sessao << "SELECT COUNT(*) FROM token_assinatura WHERE validade < :time_now", use(agora), into(vencidos), now;
        // Nothing to remove writes nothing: a store another process holds busy stays readable.
        if (vencidos == 0)
            return;
        poco_information(log, "[KMS][TOKEN] Removendo tokens vencidos: " + std::to_string(vencidos) + ". agora='"
                                  + instanteUtc(agora) + "'");
        *sessao << "DELETE FROM token_assinatura WHERE validade < :time_now", use(agora), now;
    });
}

} // namespace Qor::KMS::Conf
