/*
 * Reads, stores, changes and removes the key rows of chave_usuario. Full reads go through
 * selecionaLinhaChave, which puts together the SQL and the matching targets, then through
 * preenchePropriedadesChave, which decodes the texts and sets them on the Chave. Two columns
 * groups are optional, so reading first asks which of them the database has. Writes stop when
 * escritaBloqueada says so, and removing a key also removes its tokens and chain links. A method
 * that calls others passes its session on, so that the whole operation runs on one session.
 */
#include <Qor/KMS/Conf/VudIvaConf.h>

#include <Qor/KMS/API/Chave.h>
#include <Qor/KMS/API/Compartimento.h>
#include <Qor/KMS/Conf/Util.h>

#include "VudIvaConfInterno.h"

#include <Poco/Data/Session.h>

#include <Poco/Data/Statement.h>

namespace Qor::KMS::Conf {

using namespace Poco::Data::Keywords;
using Interno::guardado;
using Interno::loggerDe;

namespace {

// The optional columns of a key row, as far as this database has them.
struct ColunasOpcionais {
    // Stands for two columns, possui_restricao_uso and produto_restricao_uso, which are selected
    // and read together.
    bool restricao = false;
    bool validadeVinculo = false;

    // A comma leads each group, so the result can follow the habilitado column directly, and is
    // empty when neither group exists. The order here must match the order of the into calls in
    // selecionaLinhaChave.
    std::string selecao() const
    {
        std::string colunas;
        if (restricao)
            colunas += ", possui_restricao_uso, produto_restricao_uso";
        if (validadeVinculo)
            colunas += ", validade_vinculo";
        return colunas;
    }
};

// A key row as read. The enabled flag of a uuid without a row reads as off.
struct LinhaChave {
    // The public key and the certificate are still Base64 text here; preenchePropriedadesChave
    // decodes them.
    std::string identificador, chavePublica, certificado, compartimento;
    bool habilitado = false;
    bool restrito = false;
    std::string produto;
    // Stays 0 when the database lacks the validade_vinculo column, and that 0 is then set on the
    // key.
    std::int64_t validadeVinculo = 0;
};

// The columns of a key row after those a query names first: identifier, public key,
// certificate, the compartment when asked for, the enabled flag, then the optional columns
// this database has.
void selecionaLinhaChave(Poco::Data::Statement& consulta, const std::string& primeiras, bool comCompartimento,
                         const ColunasOpcionais& opcionais, const std::string& condicao, LinhaChave& linha)
{
    // The arguments primeiras and condicao become part of the SQL text, so they may hold column
    // names and placeholders but not values. For a compartment's keys, with just the validity
    // column present, the text is: SELECT uuid, identificador, chave_publica_der, certificado_der,
    // habilitado, validade_vinculo FROM chave_usuario WHERE
    // compartimento_uuid=:compartimento_uuid.
    std::string sql = "SELECT " + primeiras + "identificador, chave_publica_der, certificado_der";
    if (comCompartimento)
        sql += ", compartimento_uuid";
    sql += ", habilitado" + opcionais.selecao() + " FROM chave_usuario WHERE " + condicao;
    // Targets are matched to columns by position, not by name. The conditions below repeat those
    // that built the text; a column selected without its into, or the reverse, would shift the
    // values after it. The caller must already have added targets for the columns in primeiras.
    consulta << sql, into(linha.identificador), into(linha.chavePublica), into(linha.certificado);
    if (comCompartimento)
        consulta, into(linha.compartimento);
    consulta, into(linha.habilitado);
    if (opcionais.restricao)
        consulta, into(linha.restrito), into(linha.produto);
    if (opcionais.validadeVinculo)
        consulta, into(linha.validadeVinculo);
}

// Reads one key row by uuid.
void leLinhaChave(Poco::Data::Session& sessao, bool comCompartimento, const std::string& placeholder,
                  const ColunasOpcionais& opcionais, const std::string& uuid, LinhaChave& linha)
{
    Poco::Data::Statement consulta(sessao);
    // The uuid is bound before the query text is complete. That works because nothing runs until
    // execute; uuid and linha are held by reference and must live until then.
    consulta << "", useRef(uuid);
    selecionaLinhaChave(consulta, "", comCompartimento, opcionais, "uuid=" + placeholder, linha);
    consulta.execute();
}

} // namespace

// Reads the uuid back: without a row the target stays empty, which gives false.
bool VudIvaConf::existeChave(const std::string& uuidChave, SessaoPtr sessao) const
{
    return guardado(loggerDe("existeChave"), [&] {
        std::string uuid;
        *sessaoOuDaThread(sessao) << "SELECT uuid FROM chave_usuario WHERE uuid=:uuidChave", useRef(uuidChave),
            into(uuid), now;
        return !uuid.empty();
    });
}

// A uuid without a row does not give null but a key with that uuid and default fields, switched
// off. Callers that need to know the difference can ask existeChave.
std::shared_ptr<API::Chave> VudIvaConf::getChave(const std::string& uuidChave, bool comCadeia) const
{
    return guardado(loggerDe("getChave"), [&] {
        auto sessao = getDbSession();
        // Filled by position: restriction first, validity second. Both are bool, so a swap would
        // compile and select the wrong columns.
        ColunasOpcionais opcionais{colunaRestricaoUsoDisponivel(sessao), colunaValidadeVinculoDisponivel(sessao)};
        LinhaChave linha;
        leLinhaChave(*sessao, true, ":uuidChave", opcionais, uuidChave, linha);
        auto chave = std::make_shared<API::Chave>(uuidChave, linha.identificador);
        chave->setValidadeVinculo(linha.validadeVinculo);
        // No compartment object is attached here; getCompartimentoDaChave loads it separately.
        preenchePropriedadesChave(chave, linha.chavePublica, linha.certificado, linha.habilitado, linha.restrito,
                                  linha.produto, nullptr, comCadeia, sessao);
        return chave;
    });
}

// Reads the keys of one compartment, which must not be null, and attaches that same object to each
// key. With comCadeia, a key that has a certificate costs one more query for its chain;
// getCompartimentos passes false and fetches the chains together instead.
std::list<std::shared_ptr<API::Chave>> VudIvaConf::getChaves(std::shared_ptr<API::Compartimento> compartimento,
                                                             bool comCadeia,
                                                             SessaoPtr sessao) const
{
    return guardado(loggerDe("getChaves"), [&] {
        sessao = sessaoOuDaThread(sessao);
        ColunasOpcionais opcionais{colunaRestricaoUsoDisponivel(sessao), colunaValidadeVinculoDisponivel(sessao)};
        // The rows one by one in one query: a module lists every key at each start.
        std::string uuid;
        LinhaChave linha;
        Poco::Data::Statement consulta(*sessao);
        // The target for uuid must be added before selecionaLinhaChave adds its own, because uuid
        // is the first column of the query.
        consulta << "", into(uuid);
        selecionaLinhaChave(consulta, "uuid, ", false, opcionais, "compartimento_uuid=:compartimento_uuid", linha);
        // The range makes each execute deliver at most one row, so single variables can serve as
        // targets for a result with many rows.
        consulta, useRef(compartimento->getUuid()), range(0, 1);
        std::list<std::shared_ptr<API::Chave>> chaves;
        while (!consulta.done()) {
            // Clears the previous row's values, so that a field the next row does not fill cannot
            // keep them. Assigning to the same object matters: the statement holds references to
            // its members.
            linha = LinhaChave();
            // A compartment without keys comes here: done is still false before the first execute,
            // which then returns 0, and the list stays empty.
            if (consulta.execute() == 0)
                break;
            auto chave = std::make_shared<API::Chave>(uuid, linha.identificador);
            chave->setValidadeVinculo(linha.validadeVinculo);
            chaves.push_back(chave);
            preenchePropriedadesChave(chave, linha.chavePublica, linha.certificado, linha.habilitado, linha.restrito,
                                      linha.produto, compartimento, comCadeia, sessao);
        }
        return chaves;
    });
}

// Collects the keys by way of their compartments, those of type INDEFINIDO included. A key whose
// compartimento_uuid matches no compartment row is therefore not in the list.
std::list<std::shared_ptr<API::Chave>> VudIvaConf::getChaves(bool comCadeia) const
{
    return guardado(loggerDe("getChaves"), [&] {
        std::list<std::shared_ptr<API::Chave>> chaves;
        for (const auto& compartimento : getCompartimentos(false, true, comCadeia, getDbSession())) {
            const auto& doCompartimento = compartimento->getChaves();
            chaves.insert(chaves.end(), doCompartimento.begin(), doCompartimento.end());
        }
        return chaves;
    });
}

// A uuid without a row gives false, just like a key that is switched off.
bool VudIvaConf::getChaveAtiva(const std::string& uuidChave, SessaoPtr sessao) const
{
    return guardado(loggerDe("getChaveAtiva"), [&] {
        bool habilitado = false;
        *sessaoOuDaThread(sessao) << "SELECT habilitado FROM chave_usuario WHERE uuid=:uuid_chave", useRef(uuidChave),
            into(habilitado), now;
        return habilitado;
    });
}

std::set<std::string> VudIvaConf::getIdentificadoresChave(const std::string& uuidCompartimento) const
{
    return guardado(loggerDe("getIdentificadoresChave"), [&] {
        // A set, so two keys of the compartment with the same identifier give one entry.
        std::set<std::string> identificadores;
        *getDbSession() << "SELECT identificador FROM chave_usuario WHERE compartimento_uuid=:compartimento",
            useRef(uuidCompartimento), into(identificadores), now;
        return identificadores;
    });
}

std::set<std::string> VudIvaConf::getIdentificadoresChave(const API::Compartimento& compartimento) const
{
    return getIdentificadoresChave(compartimento.getUuid());
}

std::list<std::string> VudIvaConf::getUuidsChaves(const std::string& uuidCompartimento, SessaoPtr sessao) const
{
    return guardado(loggerDe("getUuidsChaves"), [&] {
        std::list<std::string> uuids;
        *sessaoOuDaThread(sessao) << "SELECT uuid FROM chave_usuario WHERE compartimento_uuid=:compartimentoUuid",
            useRef(uuidCompartimento), into(uuids), now;
        return uuids;
    });
}

// Writes the row, then the chain, then the validity, on one session. A key without a certificate
// or a request gets an empty text in that column.
void VudIvaConf::setChave(const API::Chave& chave, const std::string& uuidCompartimento,
                          SessaoPtr sessao)
{
    Poco::Logger& log = loggerDe("setChave");
    guardado(log, [&] {
        poco_information(log, "Salvando chave: " + chave.getUuid() + " para o compartimento: " + uuidCompartimento);
        if (escritaBloqueada(log))
            return;
        std::string chavePublica = Util::base64Encoder(chave.getChavePublica());
        std::string certificado = chave.getCertificado() ? Util::base64Encoder(chave.getCertificado()->getEncoded())
                                                         : std::string();
        std::string requisicao = chave.getRequisicao() ? Util::base64Encoder(chave.getRequisicao()->getEncoded())
                                                       : std::string();
        bool habilitado = chave.isHabilitado();
        // Used just when the row is new or its stored value is NULL, since COALESCE takes the
        // first value that is not NULL. With 0 stored and true given here, 0 stays; for a new uuid
        // the subquery gives NULL and true is written. The product follows the same rule.
        bool restrito = chave.possuiRestricaoUso();
        sessao = sessaoOuDaThread(sessao);
        // By position: the certificate goes to certificado_der and the request to requisicao,
        // whatever the placeholders at those places say. A stored key keeps its restriction.
        *sessao << "INSERT OR REPLACE INTO chave_usuario (uuid, identificador, chave_publica_der, certificado_der, requisicao, compartimento_uuid, habilitado, possui_restricao_uso, produto_restricao_uso) VALUES (:uuid, :identificador, :publicKeyDerBlob, :reqDerBlob, :certDerBlob, :uuidCompartimento, :habilitado, COALESCE((SELECT possui_restricao_uso FROM chave_usuario WHERE uuid=:uuidRestricao), :possuiRestricaoUso), COALESCE((SELECT produto_restricao_uso FROM chave_usuario WHERE uuid=:uuidProduto), :produtoRestricaoUso))",
            useRef(chave.getUuid()), useRef(chave.getIdentificador()), use(chavePublica), use(certificado),
            use(requisicao), useRef(uuidCompartimento), use(habilitado), useRef(chave.getUuid()), use(restrito),
            useRef(chave.getUuid()), useRef(chave.getProdutoRestricaoUso()), now;
        atribuiCertificadoAChave(chave, sessao);
        // The INSERT does not name validade_vinculo, and replacing a row drops the old one with
        // its value. So the validity is written afterwards, and just where the database has the
        // column.
        if (suportaValidadeVinculo()) {
            std::int64_t validade = chave.getValidadeVinculo();
            *sessao << "UPDATE chave_usuario SET validade_vinculo=:validade WHERE uuid=:uuid", use(validade),
                useRef(chave.getUuid()), now;
        }
    });
}

void VudIvaConf::setChaveAtiva(const std::string& uuidChave, bool ativar, SessaoPtr sessao)
{
    Poco::Logger& log = loggerDe("setChaveAtiva");
    guardado(log, [&] {
        if (escritaBloqueada(log))
            return;
        sessao = sessaoOuDaThread(sessao);
        // Counts the rows already in the wanted state. One means there is nothing to do, which
        // spares the write and the log message. A uuid without a row counts 0 and goes on to an
        // UPDATE that matches nothing.
        unsigned int iguais = 0;
        *sessao << "SELECT COUNT(*) FROM chave_usuario WHERE uuid=:uuid_chave AND habilitado=:ativar", useRef(uuidChave),
            use(ativar), into(iguais), now;
        if (iguais > 0)
            return;
        poco_information(log, "Alterando estado da chave " + uuidChave + " para: " + (ativar ? "ativa" : "inativa"));
        *sessao << "UPDATE chave_usuario SET habilitado=:ativar WHERE uuid=:uuid_chave", use(ativar), useRef(uuidChave),
            now;
    });
}

void VudIvaConf::setChaveAtiva(const API::Chave& chave, bool ativar, SessaoPtr sessao)
{
    setChaveAtiva(chave.getUuid(), ativar, std::move(sessao));
}

void VudIvaConf::setIdentificadorChave(const std::string& uuidChave, const std::string& identificador)
{
    Poco::Logger& log = loggerDe("setIdentificadorChave");
    guardado(log, [&] {
        poco_information(log, "Alterando identificador da chave " + uuidChave + " para: " + identificador);
        if (escritaBloqueada(log))
            return;
        *getDbSession() << "UPDATE chave_usuario SET identificador=:identificador WHERE uuid=:uuid_chave",
            useRef(identificador), useRef(uuidChave), now;
    });
}

// Removes the key's tokens and chain links as well as its row, so that no data tied to the uuid in
// those places outlives the key. The authority certificates stay.
void VudIvaConf::removeChave(const std::string& uuidChave, SessaoPtr sessao)
{
    Poco::Logger& log = loggerDe("removeChave");
    guardado(log, [&] {
        poco_information(log, "Removendo chave: " + uuidChave);
        if (escritaBloqueada(log))
            return;
        sessao = sessaoOuDaThread(sessao);
        removeTokenAssinatura(uuidChave, sessao);
        removeCadeia(uuidChave, sessao);
        *sessao << "DELETE FROM chave_usuario WHERE uuid=:uuidChave", useRef(uuidChave), now;
    });
}

// Has no check for blocked writing of its own, because removeChave makes it for each key. The
// uuids are read completely before the first row is deleted.
void VudIvaConf::removeChaves(const std::string& uuidCompartimento, SessaoPtr sessao)
{
    guardado(loggerDe("removeChaves"), [&] {
        sessao = sessaoOuDaThread(sessao);
        for (const std::string& uuid : getUuidsChaves(uuidCompartimento, sessao))
            removeChave(uuid, sessao);
    });
}

// Shared last step of getChave and the getChaves of a compartment. The texts come in as stored,
// and compartimento may be null, as it is from getChave.
void VudIvaConf::preenchePropriedadesChave(std::shared_ptr<API::Chave> chave, const std::string& chavePublica,
                                           const std::string& certificado, bool habilitado, bool restrito,
                                           const std::string& produto,
                                           std::shared_ptr<API::Compartimento> compartimento, bool comCadeia,
                                           SessaoPtr sessao) const
{
    chave->setHabilitado(habilitado);
    chave->setPossuiRestricaoUso(restrito);
    chave->setProdutoRestricaoUso(produto);
    chave->setCompartimento(compartimento);
    if (!chavePublica.empty())
        chave->setChavePublica(Util::base64DecoderToVector(chavePublica));
    // An empty text means the key has no certificate, so none is set and its chain is not looked
    // up. Code that uses the certificate has to test for null first.
    if (!certificado.empty()) {
        // Going through certificadoArmazenado leaves decoding until the certificate is needed and
        // reuses one already read from the same text.
        auto cert = std::make_shared<API::Certificado>(Interno::certificadoArmazenado(certificado));
        if (comCadeia)
            cert->setCadeia(getCadeia(chave->getUuid(), sessao));
        chave->setCertificado(cert);
    }
}

} // namespace Qor::KMS::Conf
