/*
 * Reads and writes the use restriction and the binding expiry of keys in chave_usuario, and keeps
 * per-account markers as named rows of configuracao. The two columns may be absent from a store,
 * which the suporta methods report. The daily check is claimed with reservaChecagemVinculo and can
 * be given back with liberaChecagemVinculo.
 */
#include <Qor/KMS/Conf/VudIvaConf.h>

#include "VudIvaConfInterno.h"

#include <Poco/Data/Session.h>

#include <Poco/Data/Statement.h>

namespace Qor::KMS::Conf {

using namespace Poco::Data::Keywords;
using Interno::guardado;
using Interno::loggerDe;

namespace {

// The prefix keeps these rows apart from the other settings in the same table. Changing it would
// orphan the rows already stored.
std::string chaveChecagemVinculo(const std::string& conta)
{
    return "vinculo_politica.checagem." + conta;
}

std::string chaveBaseAtualizacao(const std::string& conta)
{
    return "atualizacao_certificados.base." + conta;
}

} // namespace

// A store without the column and a uuid without a row both give a default RestricaoDeUso. That
// answer is kept like any other until the database changes.
VudIvaConf::RestricaoDeUso VudIvaConf::restricaoDeUsoChave(const std::string& uuidChave) const
{
    return guardado(loggerDe("restricaoDeUsoChave"), [&] {
        auto sessao = getDbSession();
        return Interno::lidoOuGuardado<RestricaoDeUso>(sessao, "restricao_uso\n" + uuidChave, [&] {
            RestricaoDeUso restricao;
            if (!colunaRestricaoUsoDisponivel(sessao))
                return restricao;
            *sessao << "SELECT possui_restricao_uso, produto_restricao_uso FROM chave_usuario WHERE uuid=:uuidChave",
                useRef(uuidChave), into(restricao.possuiRestricao), into(restricao.produto), now;
            return restricao;
        });
    });
}

void VudIvaConf::setRestricaoDeUsoChave(const std::string& uuidChave, bool restrito, const std::string& produto)
{
    Poco::Logger& log = loggerDe("setRestricaoDeUsoChave");
    guardado(log, [&] {
        // Logged before the block check, so the line records the request, not a completed write.
        poco_information(log, "Alterando restrição de uso da chave " + uuidChave + " para: "
                                  + (restrito ? "true" : "false") + " produto='" + produto + "'");
        if (escritaBloqueada(log))
            return;
        // Lifting the restriction also clears the product: (false, "X") stores an empty string.
        std::string armazenado = restrito ? produto : std::string();
        *getDbSession() << "UPDATE chave_usuario SET possui_restricao_uso=:possuiRestricao, produto_restricao_uso=:produto WHERE uuid=:uuid_chave",
            use(restrito), use(armazenado), useRef(uuidChave), now;
    });
}

bool VudIvaConf::suportaRestricaoDeUso() const
{
    return guardado(loggerDe("suportaRestricaoDeUso"), [&] {
        return !iNetCacheVirtualized() && colunaRestricaoUsoDisponivel(getDbSession());
    });
}

// The column is not tested here: without it SQLite rejects the statement and guardado logs and
// rethrows the error. A validade of 0 or less takes the key out of menorValidadeVinculo.
void VudIvaConf::setValidadeVinculoChave(const std::string& uuidChave, std::int64_t validade)
{
    Poco::Logger& log = loggerDe("setValidadeVinculoChave");
    guardado(log, [&] {
        poco_information(log, "Alterando validade do vínculo da chave " + uuidChave);
        if (escritaBloqueada(log))
            return;
        *getDbSession() << "UPDATE chave_usuario SET validade_vinculo=:validade WHERE uuid=:uuid", use(validade),
            useRef(uuidChave), now;
    });
}

// Both columns are required because menorValidadeVinculo filters on the restriction as well as on
// the expiry.
bool VudIvaConf::suportaValidadeVinculo() const
{
    return guardado(loggerDe("suportaValidadeVinculo"), [&] {
        return suportaRestricaoDeUso() && colunaValidadeVinculoDisponivel(getDbSession());
    });
}

// The earliest positive expiry among the account's unrestricted keys, or 0 when there is none,
// since MIN over no rows is NULL. With expiries 0, 500, 400 and a restricted 300, the result is
// 400.
std::int64_t VudIvaConf::menorValidadeVinculo(const std::string& conta) const
{
    return guardado(loggerDe("menorValidadeVinculo"), [&] {
        std::int64_t menor = 0;
        *getDbSession() << "SELECT COALESCE(MIN(c.validade_vinculo), 0) FROM chave_usuario c JOIN compartimento p ON p.uuid = c.compartimento_uuid WHERE p.usuario_id = :conta AND c.validade_vinculo > 0 AND c.possui_restricao_uso = 0",
            useRef(conta), into(menor), now;
        return menor;
    });
}

// True for the one caller that claims the day. The inserted row starts empty, so D1 changes it and
// returns true, D1 again changes nothing and returns false, and D2 returns true. An empty dia
// would equal the starting value and never claim a fresh row.
bool VudIvaConf::reservaChecagemVinculo(const std::string& conta, const std::string& dia)
{
    return guardado(loggerDe("reservaChecagemVinculo"), [&] {
        std::string nome = chaveChecagemVinculo(conta);
        auto sessao = getDbSession();
        *sessao << "INSERT OR IGNORE INTO configuracao VALUES (:nome, '')", use(nome), now;
        // Compare-and-set in one statement: only the statement that moved the value to this
        // day sees one changed row, whichever process ran it.
        Poco::Data::Statement reserva(*sessao);
        reserva << "UPDATE configuracao SET valor=:dia WHERE nome=:nome AND valor<>:dia2", useRef(dia), use(nome),
            useRef(dia);
        // Executed explicitly rather than with now, because the number of changed rows is the
        // answer.
        return reserva.execute() == 1;
    });
}

// Clears the claim only while it still holds this day, so a late release cannot undo a claim made
// for another day.
void VudIvaConf::liberaChecagemVinculo(const std::string& conta, const std::string& dia)
{
    guardado(loggerDe("liberaChecagemVinculo"), [&] {
        std::string nome = chaveChecagemVinculo(conta);
        *getDbSession() << "UPDATE configuracao SET valor='' WHERE nome=:nome AND valor=:dia", use(nome), useRef(dia),
            now;
    });
}

void VudIvaConf::marcaBaseAtualizacaoCertificados(const std::string& conta)
{
    guardado(loggerDe("marcaBaseAtualizacaoCertificados"), [&] {
        if (escritaBloqueada(loggerDe("marcaBaseAtualizacaoCertificados")))
            return;
        std::string nome = chaveBaseAtualizacao(conta);
        std::string valor = "1";
        *getDbSession() << "INSERT OR REPLACE INTO configuracao VALUES (:nome, :valor)", use(nome), use(valor), now;
    });
}

// Only the row's presence counts; the value stored with it is not read.
bool VudIvaConf::possuiBaseAtualizacaoCertificados(const std::string& conta) const
{
    return guardado(loggerDe("possuiBaseAtualizacaoCertificados"), [&] {
        std::string nome = chaveBaseAtualizacao(conta);
        unsigned int quantidade = 0;
        *getDbSession() << "SELECT COUNT(*) FROM configuracao WHERE nome=:nome", use(nome), into(quantidade), now;
        return quantidade != 0;
    });
}

} // namespace Qor::KMS::Conf
