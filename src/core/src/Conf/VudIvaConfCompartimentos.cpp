/*
 * Reads, stores, changes and removes compartments, which group keys and belong to an account
 * through usuario_id. A read first builds the compartment without keys, then lets getChaves fill
 * it, since the keys refer back to it. Listing all compartments fetches the chains in one joint
 * query, while loading a single one fetches them key by key. Saving and removing go down from the
 * compartment to its keys on the same session. Writes stop when escritaBloqueada says so.
 * Conversions between the credential type and its text close the file.
 */
#include <Qor/KMS/Conf/VudIvaConf.h>

#include <Qor/KMS/API/Chave.h>
#include <Qor/KMS/Conf/Excecoes.h>

#include "VudIvaConfInterno.h"

#include <Poco/Data/Session.h>

#include <list>
#include <map>
#include <vector>

namespace Qor::KMS::Conf {

using namespace Poco::Data::Keywords;
using Interno::guardado;
using Interno::loggerDe;
using Tipo = API::Credenciais::Credencial::Tipo;

namespace {

// Compared with the text in the tipo column. The query in numeroCompartimentos spells the same
// word out, so the two must change together.
const char* const kIndefinido = "INDEFINIDO";

// A compartment row as read, before it becomes a Compartimento.
struct LinhaCompartimento {
    // getCompartimentos fills these by position. They are all strings, so a changed order would
    // still compile and put values in the wrong fields.
    std::string identificador, hsm, tipo, titular, cpfCnpjTitular, vinculo, cnpjVinculo;
};

// Starts with an empty list of keys; getChaves needs the finished object before it can load them.
// The constructor takes the type last but one, not in the order of the columns.
std::shared_ptr<API::Compartimento> montaCompartimento(const std::string& uuid, const LinhaCompartimento& linha)
{
    return std::make_shared<API::Compartimento>(uuid, linha.identificador, linha.hsm, linha.titular,
                                                linha.cpfCnpjTitular, linha.vinculo, linha.cnpjVinculo,
                                                API::Credenciais::Credencial::tipoFromString(linha.tipo),
                                                std::list<std::shared_ptr<API::Chave>>());
}

// Every stored key's chain, read in one query: listing all keys with their chains is what a
// module does at each start. Each chain in the order of the authorities' fingerprints, as the
// query for one key's chain gives it. The query walks the keys (CROSS JOIN keeps that order), so
// its cost follows them, not chains left behind by removed keys, and each key's chain comes by
// its primary key in that order, without a sort.
std::map<std::string, std::list<API::Certificado>> cadeiasDasChaves(Poco::Data::Session& sessao)
{
    // Parallel vectors, one entry per link: chaves[i] is the key whose chain holds the authority
    // in ders[i]. A key's uuid repeats for each of its authorities.
    std::vector<std::string> chaves, ders;
    sessao << "SELECT k.uuid, a.der FROM chave_usuario k CROSS JOIN cadeia_certificado c ON c.id_certificado_usuario = k.uuid JOIN certificado_autoridade a ON a.id_fingerprint = c.id_certificado_autoridade ORDER BY k.uuid, c.id_certificado_autoridade",
        into(chaves), into(ders), now;
    std::map<std::string, std::list<API::Certificado>> cadeias;
    // Appending keeps the order of the query. Rows (k1, A), (k1, B), (k2, A) give k1 the chain A,
    // B and k2 the chain A. A key without links has no entry at all, so callers must look it up
    // with find.
    for (std::size_t i = 0; i < chaves.size(); ++i)
        cadeias[chaves[i]].push_back(Interno::certificadoArmazenado(ders[i]));
    return cadeias;
}

} // namespace

// Lists the compartments, on request with keys and chains. The chains come from one query made up
// front and are then handed out by key uuid: for 3 compartments of 10 keys, one query takes the
// place of up to 30.
std::list<std::shared_ptr<API::Compartimento>>
VudIvaConf::getCompartimentos(bool semIndefinidos, bool comChaves, bool comCadeias,
                              SessaoPtr sessao) const
{
    return guardado(loggerDe("getCompartimentos"), [&] {
        sessao = sessaoOuDaThread(sessao);
        std::vector<std::string> uuid, identificador, hsm, tipo, titular, cpfCnpjTitular, vinculo, cnpjVinculo;
        *sessao << "SELECT uuid, identificador, hsm, tipo, titular, cpfCnpjTitular, vinculo, cnpjVinculo FROM compartimento",
            into(uuid), into(identificador), into(hsm), into(tipo), into(titular), into(cpfCnpjTitular),
            into(vinculo), into(cnpjVinculo), now;
        std::map<std::string, std::list<API::Certificado>> cadeias;
        // Asking for chains without keys has no effect, as there would be no key to hang them on.
        if (comChaves && comCadeias)
            cadeias = cadeiasDasChaves(*sessao);
        std::list<std::shared_ptr<API::Compartimento>> compartimentos;
        for (std::size_t i = 0; i < uuid.size(); ++i) {
            // The filter works on the stored text, before the compartment is built or its keys are
            // read.
            if (semIndefinidos && tipo[i] == kIndefinido)
                continue;
            auto compartimento = montaCompartimento(
                uuid[i], {identificador[i], hsm[i], tipo[i], titular[i], cpfCnpjTitular[i], vinculo[i], cnpjVinculo[i]});
            if (comChaves) {
                // Passes false for the chains, even when they are wanted, because they were read
                // above; true would query them again for each key.
                compartimento->setChaves(getChaves(compartimento, false, sessao));
                if (comCadeias) {
                    for (const auto& chave : compartimento->getChaves()) {
                        auto cadeia = cadeias.find(chave->getUuid());
                        // Both can be missing: a key may have no certificate, and a certificate
                        // may have no stored chain, in which case it is left as it was read.
                        if (chave->getCertificado() && cadeia != cadeias.end())
                            chave->getCertificado()->setCadeia(cadeia->second);
                    }
                }
            }
            compartimentos.push_back(compartimento);
        }
        return compartimentos;
    });
}

// Loads one compartment by uuid. Here comCadeias goes on to getChaves, so each key with a
// certificate has its chain read by a query of its own; that suits one compartment, while
// getCompartimentos suits the full list.
std::shared_ptr<API::Compartimento>
VudIvaConf::obtemCompartimento(const std::string& uuid, bool comChaves, bool comCadeias,
                               SessaoPtr sessao) const
{
    return guardado(loggerDe("obtemCompartimento"), [&] {
        sessao = sessaoOuDaThread(sessao);
        LinhaCompartimento linha;
        *sessao << "SELECT identificador, hsm, tipo, titular, cpfCnpjTitular, vinculo, cnpjVinculo FROM compartimento WHERE uuid=:uuid",
            useRef(uuid), into(linha.identificador), into(linha.hsm), into(linha.tipo), into(linha.titular),
            into(linha.cpfCnpjTitular), into(linha.vinculo), into(linha.cnpjVinculo), now;
        auto compartimento = montaCompartimento(uuid, linha);
        if (comChaves)
            compartimento->setChaves(getChaves(compartimento, comCadeias, sessao));
        return compartimento;
    });
}

// Finds the compartment through the key's row, without chains.
std::shared_ptr<API::Compartimento> VudIvaConf::getCompartimentoDaChave(const std::string& uuidChave,
                                                                        bool comChaves) const
{
    return guardado(loggerDe("getCompartimentoDaChave"), [&] {
        auto sessao = getDbSession();
        std::string uuidCompartimento;
        *sessao << "SELECT compartimento_uuid FROM chave_usuario WHERE uuid=:uuidChave", useRef(uuidChave),
            into(uuidCompartimento), now;
        // A uuid without a row leaves the text empty. This is an error here, whereas
        // getUuidCompartimentoFromUuidChave returns the empty text to its caller.
        if (uuidCompartimento.empty())
            throw ExcecaoIdChaveInvalido("Não existe chave cadatrada com o identificador.",
                                         "conf.erro.token.chave.idInvalido", 0);
        return obtemCompartimento(uuidCompartimento, comChaves, false, sessao);
    });
}

std::shared_ptr<API::Compartimento> VudIvaConf::getCompartimentoDaChave(const API::Chave& chave,
                                                                        bool comChaves) const
{
    return getCompartimentoDaChave(chave.getUuid(), comChaves);
}

// Takes the account's uuids first and then loads each compartment by itself on the same session,
// so the number of queries grows with the compartments and, with chains, with their keys.
// Compartments of type INDEFINIDO are included.
std::list<std::shared_ptr<API::Compartimento>>
VudIvaConf::getCompartimentosUsuario(const std::string& conta, bool comChaves, bool comCadeias) const
{
    auto sessao = getDbSession();
    std::list<std::shared_ptr<API::Compartimento>> compartimentos;
    for (const std::string& uuid : getUuidCompartimentosUsuario(conta, sessao))
        compartimentos.push_back(obtemCompartimento(uuid, comChaves, comCadeias, sessao));
    return compartimentos;
}

// An account without compartments gives an empty list, not an error.
std::list<std::string> VudIvaConf::getUuidCompartimentosUsuario(const std::string& conta,
                                                                SessaoPtr sessao) const
{
    return guardado(loggerDe("getUuidCompartimentosUsuario"), [&] {
        std::list<std::string> uuids;
        *sessaoOuDaThread(sessao) << "SELECT uuid FROM compartimento WHERE usuario_id=:usuario_id", useRef(conta),
            into(uuids), now;
        return uuids;
    });
}

std::string VudIvaConf::getUuidCompartimentoFromUuidChave(const std::string& uuidChave)
{
    return guardado(loggerDe("getUuidCompartimentoFromUuidChave"), [&] {
        std::string uuidCompartimento;
        *getDbSession() << "SELECT compartimento_uuid FROM chave_usuario WHERE uuid=:uuidChave", useRef(uuidChave),
            into(uuidCompartimento), now;
        return uuidCompartimento;
    });
}

// Goes from the key to its compartment inside one query. The result is empty when the key or its
// compartment has no row.
std::string VudIvaConf::titularCompartimentoDaChave(const API::Chave& chave)
{
    return guardado(loggerDe("titularCompartimentoDaChave"), [&] {
        std::string titular;
        *getDbSession() << "SELECT titular FROM compartimento WHERE uuid in (SELECT compartimento_uuid FROM chave_usuario WHERE uuid=:uuid)",
            useRef(chave.getUuid()), into(titular), now;
        return titular;
    });
}

// Counts in the database what getCompartimentos filters in code, without loading a row. The type
// is written out in the condition and must stay equal to kIndefinido.
unsigned int VudIvaConf::numeroCompartimentos(bool semIndefinidos)
{
    return guardado(loggerDe("numeroCompartimentos"), [&] {
        std::string sql = "SELECT COUNT(*) FROM compartimento";
        if (semIndefinidos)
            sql += " WHERE compartimento.tipo != 'INDEFINIDO'";
        unsigned int quantidade = 0;
        *getDbSession() << sql, into(quantidade), now;
        return quantidade;
    });
}

// Counts the account's compartments of whatever type; unlike numeroCompartimentos, it has no way
// to leave out INDEFINIDO.
unsigned int VudIvaConf::numeroCompartimentosUsuario(const std::string& conta)
{
    return guardado(loggerDe("numeroCompartimentosUsuario"), [&] {
        unsigned int quantidade = 0;
        *getDbSession() << "SELECT COUNT(*) FROM compartimento where usuario_id=:userName", useRef(conta),
            into(quantidade), now;
        return quantidade;
    });
}

// Writes the compartment's row and then saves its keys through setChave. An existing row is
// replaced, the account included, so saving under another conta moves the compartment there.
// Stored keys that are missing from the object are not removed.
void VudIvaConf::setCompartimento(const API::Compartimento& compartimento, const std::string& conta,
                                  SessaoPtr sessao)
{
    Poco::Logger& log = loggerDe("setCompartimento");
    guardado(log, [&] {
        poco_information(log, "Salvando compartimento: " + compartimento.getUuid() + " para o usuário: " + conta);
        if (escritaBloqueada(log))
            return;
        sessao = sessaoOuDaThread(sessao);
        std::string tipo = API::Credenciais::Credencial::tipoToString(compartimento.getTipo());
        *sessao << "INSERT OR REPLACE INTO compartimento (uuid, identificador, hsm, tipo, titular, cpfCnpjTitular, vinculo, cnpjVinculo, usuario_id) VALUES (:uuid, :identificador, :hsm, :tipo, :titular, :cpfCnpjTitular, :vinculo, :cnpjVinculo, :usuario_id)",
            useRef(compartimento.getUuid()), useRef(compartimento.getIdentificador()), useRef(compartimento.getHsm()),
            use(tipo), useRef(compartimento.getTitularNome()), useRef(compartimento.getTitularCpfCnpj()),
            useRef(compartimento.getVinculoRazaoSocial()), useRef(compartimento.getVinculoCnpj()), useRef(conta), now;
        // The compartment's own uuid is passed, so the keys are stored under it whatever
        // compartment they refer to themselves.
        for (const auto& chave : compartimento.getChaves())
            setChave(*chave, compartimento.getUuid(), sessao);
    });
}

// Changes the stored type and nothing else. The object is const and keeps its old type, so a
// caller that goes on using it must read it again.
void VudIvaConf::setCompartimentoTipo(const API::Compartimento& compartimento, Tipo tipo)
{
    Poco::Logger& log = loggerDe("setCompartimentoTipo");
    guardado(log, [&] {
        std::string texto = API::Credenciais::Credencial::tipoToString(tipo);
        poco_information(log, "Alterando tipo do compartimento " + compartimento.getUuid() + " para: " + texto);
        if (escritaBloqueada(log))
            return;
        *getDbSession() << "UPDATE compartimento SET tipo=:tipoStr WHERE uuid=:uuid", use(texto),
            useRef(compartimento.getUuid()), now;
    });
}

// Takes the four holder and bond fields from the object and writes them to the row with its uuid.
// Identifier, hsm, type, account and keys stay as stored, which setCompartimento would overwrite.
void VudIvaConf::setTitularVinculoCompartimento(const API::Compartimento& compartimento)
{
    Poco::Logger& log = loggerDe("setTitularVinculoCompartimento");
    guardado(log, [&] {
        poco_information(log, "Alterando titular e vínculo do compartimento " + compartimento.getUuid());
        if (escritaBloqueada(log))
            return;
        *getDbSession() << "UPDATE compartimento SET titular=:titular, cpfCnpjTitular=:cpfCnpjTitular, vinculo=:vinculo, cnpjVinculo=:cnpjVinculo WHERE uuid=:uuid",
            useRef(compartimento.getTitularNome()), useRef(compartimento.getTitularCpfCnpj()),
            useRef(compartimento.getVinculoRazaoSocial()), useRef(compartimento.getVinculoCnpj()),
            useRef(compartimento.getUuid()), now;
    });
}

// Takes everything that hangs on the compartment with it. Its keys go through removeChave one by
// one, so their tokens and chain links are removed too; a single DELETE on chave_usuario would
// leave those behind.
void VudIvaConf::removeCompartimento(const std::string& uuid, SessaoPtr sessao)
{
    Poco::Logger& log = loggerDe("removeCompartimento");
    guardado(log, [&] {
        poco_information(log, "Removendo compartimento: " + uuid);
        if (escritaBloqueada(log))
            return;
        // The same session serves the three steps, so a transaction the caller has opened on it
        // covers them together.
        sessao = sessaoOuDaThread(sessao);
        removeChaves(uuid, sessao);
        // A pre-authorisation of a compartment that is gone must not stay usable.
        removeTokenAssinaturaCompartimento(uuid, sessao);
        *sessao << "DELETE FROM compartimento WHERE uuid=:uuid", useRef(uuid), now;
    });
}

void VudIvaConf::removeCompartimento(const API::Compartimento& compartimento,
                                     SessaoPtr sessao)
{
    removeCompartimento(compartimento.getUuid(), std::move(sessao));
}

void VudIvaConf::removeCompartimentos(const std::string& conta, SessaoPtr sessao)
{
    Poco::Logger& log = loggerDe("removeCompartimentos");
    guardado(log, [&] {
        poco_information(log, "Removendo todos os compartimentos para o usuário: " + conta);
        if (escritaBloqueada(log))
            return;
        sessao = sessaoOuDaThread(sessao);
        // The uuids are read completely before the removal starts, so the loop does not walk a
        // result whose rows it is deleting.
        std::list<std::string> uuids;
        *sessao << "SELECT uuid FROM compartimento WHERE usuario_id=:usuario", useRef(conta), into(uuids), now;
        // Goes through removeCompartimento for the sake of the keys and tokens. The DELETE after
        // the loop works on the compartment table alone, and clears rows the account may still
        // have there.
        for (const std::string& uuid : uuids)
            removeCompartimento(uuid, sessao);
        *sessao << "DELETE FROM compartimento WHERE usuario_id=:usuario", useRef(conta), now;
    });
}

// Compares the text with what tipoToString gives for the three accepted types. The match is exact:
// a difference in case or an extra space ends in the exception.
Tipo VudIvaConf::string2Tipo(const std::string& texto) const
{
    for (Tipo tipo : {Tipo::PIN, Tipo::OTP, Tipo::INDEFINIDO}) {
        if (texto == API::Credenciais::Credencial::tipoToString(tipo))
            return tipo;
    }
    throw ExcecaoParametrosInvalidos("Tipo " + texto + "inválido, valores válidos: \"PIN\" ou \"OTP\" ou \"INDEFINIDO\".",
                                     "", "kms.conf.parametros.invalido", 0);
}

// Checks the value before converting it, so a type outside the listed cases raises an exception
// instead of reaching tipoToString.
std::string VudIvaConf::tipo2string(const Tipo& tipo) const
{
    switch (tipo) {
    case Tipo::PIN:
    case Tipo::OTP:
    case Tipo::PSC:
    case Tipo::INDEFINIDO:
        return API::Credenciais::Credencial::tipoToString(tipo);
    default:
        throw ExcecaoParametrosInvalidos("Tipo de credencial não suportada: Tipos válidos <PIN> <OTP> <INDEFINIDO>", "",
                                         "kms.conf.parametros.invalido", 0);
    }
}

} // namespace Qor::KMS::Conf
