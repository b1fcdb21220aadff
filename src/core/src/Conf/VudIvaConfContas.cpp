/*
 * Stores the accounts, each with its refresh token encrypted under the account's own id, and finds
 * the account that owns a compartment or a key. Adding and removing an account also handle its
 * compartments, over the same session, which is what keeps a removal inside one transaction. The
 * writing methods end quietly when writing is blocked, whereas an account that already exists, is
 * unknown on removal or has no token raises an exception.
 */
#include <Qor/KMS/Conf/VudIvaConf.h>

#include <Qor/KMS/Conf/Excecoes.h>
#include <Qor/KMS/ProtectedData.h>

#include "VudIvaConfInterno.h"

#include <Poco/Data/Session.h>

#include <Poco/Data/Transaction.h>

namespace Qor::KMS::Conf {

using namespace Poco::Data::Keywords;
using Interno::guardado;
using Interno::loggerDe;

void VudIvaConf::adicionaUsuario(const UsuarioKMS& usuario)
{
    Poco::Logger& log = loggerDe("adicionaUsuario");
    guardado(log, [&] {
        // Logged before the check for blocked writing, so the message also appears when nothing is
        // added.
        poco_information(log, "Adicionando novo usuário: " + usuario.id);
        if (escritaBloqueada(log))
            return;
        auto sessao = getDbSession();
        // This check is what protects an existing account: the INSERT OR REPLACE below would
        // overwrite its token without an error.
        if (existeUsuario(usuario.id, sessao))
            throw ExcecaoUsuarioJaExiste("O usuário já está cadastrado.", "conf.erro.usuario.jaExiste");
        // The id serves as entropy, and tokenUsuario must pass the same text to decrypt. Changing
        // an account's id would mean encrypting its token again.
        std::string cifrado = ProtectedData::encryptB64(usuario.id, usuario.autenticacao.getRefreshToken(), false);
        *sessao << "INSERT OR REPLACE INTO usuario (id, token_cifrado) VALUES (:id, :token_cifrado)",
            useRef(usuario.id), use(cifrado), now;
        // The pointers are dereferenced unchecked and must not be null. An empty list stores the
        // account alone.
        for (const auto& compartimento : usuario.compartimentos)
            setCompartimento(*compartimento, usuario.id, sessao);
    });
}

void VudIvaConf::alteraTokenUsuario(const std::string& conta, const API::AutenticacaoQOrCloud& autenticacao)
{
    Poco::Logger& log = loggerDe("alteraTokenUsuario");
    guardado(log, [&] {
        poco_information(log, "Alterando token do portal para o usuário: " + conta);
        if (escritaBloqueada(log))
            return;
        // The account's id is the entropy here too, as in adicionaUsuario. For an unknown account
        // the UPDATE matches no row and the call ends without an error.
        std::string cifrado = ProtectedData::encryptB64(conta, autenticacao.getRefreshToken(), false);
        *getDbSession() << "UPDATE usuario SET token_cifrado=:tokenCifrado WHERE id=:contaUsuario",
            use(cifrado), useRef(conta), now;
    });
}

bool VudIvaConf::existeUsuario(const std::string& conta, SessaoPtr sessao)
{
    return guardado(loggerDe("existeUsuario"), [&] {
        // A list takes zero rows as well as one, so an unknown account is simply an empty list.
        std::list<std::string> ids;
        *sessaoOuDaThread(sessao) << "SELECT id FROM usuario WHERE id=:loginUsuario", useRef(conta), into(ids), now;
        return !ids.empty();
    });
}

std::list<std::string> VudIvaConf::getListaUsuarios()
{
    // The query sets no order, so callers must not rely on the one they get.
    return guardado(loggerDe("getListaUsuarios"), [&] {
        std::list<std::string> ids;
        *getDbSession() << "SELECT id FROM usuario", into(ids), now;
        return ids;
    });
}

API::AutenticacaoQOrCloud VudIvaConf::tokenUsuario(const std::string& conta)
{
    return guardado(loggerDe("tokenUsuario"), [&] {
        // Stays empty both when the account does not exist and when its token is empty; the two
        // cases end in the same exception below.
        std::string cifrado;
        *getDbSession() << "SELECT token_cifrado FROM usuario WHERE id=:id", useRef(conta), into(cifrado), now;
        if (cifrado.empty())
            throw ExcecaoTokenDeUsuarioNaoDisponivel("Usuário não possui um token disponível.",
                                                     "conf.erro.token.usuario.inexistente");
        std::string refreshToken = ProtectedData::decryptB64(conta, cifrado, false);
        API::AutenticacaoQOrCloud autenticacao(refreshToken);
        // Wipes the plain token from this local string. It has to come after the constructor
        // above, which still reads it.
        API::Credenciais::apagaSegredo(refreshToken);
        return autenticacao;
    });
}

void VudIvaConf::removeUsuario(const std::string& conta)
{
    Poco::Logger& log = loggerDe("removeUsuario");
    guardado(log, [&] {
        poco_information(log, "Removendo usuário: " + conta);
        if (escritaBloqueada(log))
            return;
        // The check, the transaction and the deletions share this session: work done on another
        // connection would not be part of the transaction.
        auto sessao = getDbSession();
        // Tested before the transaction opens, so an unknown account raises the exception with
        // nothing to undo.
        if (!existeUsuario(conta, sessao))
            throw ExcecaoConfigUsuarioIndisponivel("Usuario indisponível na configuração", "conf.erro.usuario.invalido");
        // One unit: a failure part-way must not leave compartments (and their pre-authorisations)
        // of an account that is gone, nor an account without them.
        Poco::Data::Transaction transacao(*sessao);
        *sessao << "DELETE FROM usuario WHERE id=:userName", useRef(conta), now;
        removeCompartimentos(conta, sessao);
        // If an exception leaves the block before this line, the Transaction's destructor rolls
        // back both deletions.
        transacao.commit();
    });
}

void VudIvaConf::removeTodosUsuarios()
{
    Poco::Logger& log = loggerDe("removeTodosUsuarios");
    guardado(log, [&] {
        poco_information(log, "Removendo todos os usuários e configurações associadas.");
        if (escritaBloqueada(log))
            return;
        auto sessao = getDbSession();
        // The accounts go with what they own: compartments, keys, tokens and chain links that
        // stayed behind would keep serving signatures for accounts no longer here.
        Poco::Data::Transaction transacao(*sessao);
        // The ids are read before anything is deleted, because removeCompartimentos works account
        // by account and needs them.
        std::list<std::string> contas;
        *sessao << "SELECT id FROM usuario", into(contas), now;
        for (const std::string& conta : contas)
            removeCompartimentos(conta, sessao);
        *sessao << "DELETE FROM usuario", now;
        *sessao << "DELETE FROM certificado_autoridade", now;
        // Until this point a failure undoes the whole removal, including the emptying of
        // certificado_autoridade, which removeUsuario does not touch directly.
        transacao.commit();
    });
}

std::string VudIvaConf::userNameDoCompartimento(const API::Compartimento& compartimento)
{
    return userNameDoCompartimento(compartimento.getUuid());
}

std::string VudIvaConf::userNameDoCompartimento(const std::shared_ptr<API::Compartimento>& compartimento)
{
    // The pointer must not be null.
    return userNameDoCompartimento(compartimento->getUuid());
}

std::string VudIvaConf::userNameDoCompartimento(const std::string& uuidCompartimento)
{
    return guardado(loggerDe("userNameDoCompartimento"), [&] {
        SessaoPtr sessao = getDbSession();
        return Interno::lidoOuGuardado<std::string>(sessao, "conta_compartimento\n" + uuidCompartimento, [&] {
            // An unknown compartment gives an empty account name, not an exception.
            std::string conta;
            *sessao << "SELECT usuario_id FROM compartimento WHERE uuid=:uuidCompartimento",
                useRef(uuidCompartimento), into(conta), now;
            return conta;
        });
    });
}

std::string VudIvaConf::userNameDonoChave(const std::string& uuidChave)
{
    return guardado(loggerDe("userNameDonoChave"), [&] {
        SessaoPtr sessao = getDbSession();
        return Interno::lidoOuGuardado<std::string>(sessao, "conta_chave\n" + uuidChave, [&] {
            // The inner SELECT goes from the key to its compartment, the outer one from the
            // compartment to its account. If either step finds no row, the result is empty.
            std::string conta;
            *sessao << "SELECT usuario_id FROM compartimento WHERE uuid in (SELECT compartimento_uuid FROM chave_usuario WHERE uuid=:uuidChave)",
                useRef(uuidChave), into(conta), now;
            return conta;
        });
    });
}

std::string VudIvaConf::userNameDonoChave(const API::Chave& chave)
{
    return userNameDonoChave(chave.getUuid());
}

} // namespace Qor::KMS::Conf
