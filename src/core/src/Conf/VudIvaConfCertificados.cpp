/*
 * Keeps the certificates of keys and of their authorities in the database, as Base64 text of the
 * DER bytes. A key's own certificate sits in its chave_usuario row. Authority certificates have a
 * table of their own, and cadeia_certificado links key uuids to authority fingerprints, so keys
 * under the same authority share its row. Chains are read through certificadoArmazenado, whose map
 * is shared by the threads of the process under a mutex. The writing methods return early when
 * escritaBloqueada says so, and hand their session on to the methods they call.
 */
#include <Qor/KMS/Conf/VudIvaConf.h>

#include <Qor/KMS/API/Chave.h>
#include <Qor/KMS/Conf/Util.h>

#include "VudIvaConfInterno.h"

#include <Poco/Data/Session.h>

#include <Poco/Data/Transaction.h>

#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace Qor::KMS::Conf {

using namespace Poco::Data::Keywords;
using Interno::guardado;
using Interno::loggerDe;

namespace {

// The key of an authority certificate: Base64 of the SHA-1 of its DER bytes (28 characters).
std::string fingerprint(const API::Certificado& certificado)
{
    return Util::base64Encoder(certificado.getThumbprint());
}

// Certificates decoded so far, by their stored text, which the entry holds once: the key looks
// into it and the certificate reads it when it is first needed. Bounded: a store holds far fewer.
constexpr std::size_t kMaximoCertificadosLidos = 8192;
struct CertificadoLido {
    std::shared_ptr<const std::string> texto;
    API::Certificado certificado;
};
std::mutex g_mutexCertificadosLidos;
// Never destroyed: a host's thread may still read a key's certificate at the process's exit.
std::unordered_map<std::string_view, CertificadoLido>& g_certificadosLidos =
    *new std::unordered_map<std::string_view, CertificadoLido>;

} // namespace

// Looks the text up and, on a miss, makes a deferred certificate without holding the lock, then
// locks again to store it. Two threads can miss on the same text at once: emplace then keeps the
// first entry, and the second thread returns the certificate it made itself.
API::Certificado Interno::certificadoArmazenado(const std::string& base64)
{
    {
        std::lock_guard<std::mutex> trava(g_mutexCertificadosLidos);
        auto lido = g_certificadosLidos.find(base64);
        if (lido != g_certificadosLidos.end())
            return lido->second.certificado;
    }
    // Decoded when first read: listing every key at a module's start reads none of them.
    auto texto = std::make_shared<const std::string>(base64);
    API::Certificado certificado =
        API::Certificado::adiado([texto] { return Util::base64DecoderToVector(*texto); });
    std::lock_guard<std::mutex> trava(g_mutexCertificadosLidos);
    // A full map is emptied rather than trimmed: at 8192 entries the next miss clears it and
    // leaves one entry. Texts that deferred certificates still need survive, since their lambdas
    // share ownership.
    if (g_certificadosLidos.size() >= kMaximoCertificadosLidos)
        g_certificadosLidos.clear();
    // The view must be taken before texto is moved, because the move leaves texto null. It stays
    // valid afterwards: the string itself does not move, and the entry's shared pointer keeps it
    // alive.
    const std::string_view chave(*texto);
    g_certificadosLidos.emplace(chave, CertificadoLido{std::move(texto), certificado});
    return certificado;
}

std::string certificadoToBase64(const API::Certificado& certificado)
{
    return Util::base64Encoder(certificado.getEncoded());
}

// Adds the links of the key's present chain and leaves older links alone, which is why
// atualizaCertificadoChave calls removeCadeia first. A key without a certificate, or with an empty
// chain, writes nothing. Two keys under the same two authorities end up with two authority rows
// and four link rows.
void VudIvaConf::atribuiCertificadoAChave(const API::Chave& chave, SessaoPtr sessao)
{
    Poco::Logger& log = loggerDe("atribuiCertificadoAChave");
    guardado(log, [&] {
        if (escritaBloqueada(log))
            return;
        if (!chave.getCertificado())
            return;
        const std::list<API::Certificado> cadeia = chave.getCertificado()->getCadeia();
        if (!cadeia.empty()) {
            poco_information(log, "Atribuindo cadeia do certificado à chave: " + chave.getUuid()
                                      + " certificados na cadeia=" + std::to_string(cadeia.size()));
        }
        sessao = sessaoOuDaThread(sessao);
        for (const API::Certificado& autoridade : cadeia) {
            std::string id = fingerprint(autoridade);
            std::string der = certificadoToBase64(autoridade);
            *sessao << "INSERT OR REPLACE INTO certificado_autoridade (id_fingerprint, der) VALUES (:certFingerPrint, :certDer)",
                use(id), use(der), now;
            // By position: the key's uuid, then the authority's fingerprint.
            *sessao << "INSERT OR REPLACE INTO cadeia_certificado (id_certificado_usuario, id_certificado_autoridade) VALUES (:certFingerPrint, :certDer)",
                useRef(chave.getUuid()), use(id), now;
        }
    });
}

void VudIvaConf::atualizaCertificadoChave(const API::Chave& chave)
{
    Poco::Logger& log = loggerDe("atualizaCertificadoChave");
    guardado(log, [&] {
        poco_information(log, "Trocando certificado da chave: " + chave.getUuid());
        if (escritaBloqueada(log))
            return;
        auto sessao = getDbSession();
        std::string der = chave.getCertificado() ? certificadoToBase64(*chave.getCertificado()) : std::string();
        // The column, the old links and the new links change together: if a step throws before the
        // commit, the transaction's destructor rolls back. The steps below get this same session
        // so that they run inside it.
        Poco::Data::Transaction transacao(*sessao);
        *sessao << "UPDATE chave_usuario SET certificado_der=:certificado WHERE uuid=:uuidChave", use(der),
            useRef(chave.getUuid()), now;
        // Old links go before the new ones are written; the other way round, the new links would
        // be deleted too.
        removeCadeia(chave.getUuid(), sessao);
        atribuiCertificadoAChave(chave, sessao);
        transacao.commit();
    });
}

void VudIvaConf::limpaCertificadoChave(const std::string& uuidChave, SessaoPtr sessao)
{
    Poco::Logger& log = loggerDe("limpaCertificadoChave");
    guardado(log, [&] {
        poco_information(log, "Removendo certificado da chave: " + uuidChave);
        if (escritaBloqueada(log))
            return;
        sessao = sessaoOuDaThread(sessao);
        // The column is emptied, not set to NULL, and preenchePropriedadesChave takes an empty
        // text as no certificate. A named variable is needed because use binds a reference.
        std::string vazio;
        *sessao << "UPDATE chave_usuario SET certificado_der=:certificado WHERE uuid=:uuidChave", use(vazio),
            useRef(uuidChave), now;
        removeCadeia(uuidChave, sessao);
    });
}

// Deletes just the links; the authority rows stay, as other keys may point to them.
void VudIvaConf::removeCadeia(const std::string& uuidChave, SessaoPtr sessao)
{
    Poco::Logger& log = loggerDe("removeCadeia");
    guardado(log, [&] {
        poco_information(log, "Removendo cadeia de certificados para a chave: " + uuidChave);
        if (escritaBloqueada(log))
            return;
        *sessaoOuDaThread(sessao) << "DELETE FROM cadeia_certificado WHERE id_certificado_usuario=:uuidChave",
            useRef(uuidChave), now;
    });
}

// The link rows hold no position, so the list does not tell in which order the chain was written.
std::list<API::Certificado> VudIvaConf::getCadeia(const std::string& uuidChave,
                                                  SessaoPtr sessao) const
{
    std::vector<std::string> ders;
    *sessaoOuDaThread(sessao) << "SELECT der FROM certificado_autoridade WHERE id_fingerprint in (SELECT id_certificado_autoridade FROM cadeia_certificado WHERE id_certificado_usuario=:uuidChave)",
        useRef(uuidChave), into(ders), now;
    std::list<API::Certificado> cadeia;
    for (const std::string& der : ders)
        cadeia.push_back(Interno::certificadoArmazenado(der));
    return cadeia;
}

std::list<API::Certificado> VudIvaConf::getCadeia(const API::Chave& chave,
                                                  SessaoPtr sessao) const
{
    return getCadeia(chave.getUuid(), std::move(sessao));
}

// Decodes the column directly, without the map of certificates read so far, and attaches no chain.
API::Certificado VudIvaConf::getCertificadoChave(const std::string& uuidChave)
{
    return guardado(loggerDe("getCertificadoChave"), [&] {
        std::string der;
        *getDbSession() << "SELECT certificado_der FROM chave_usuario WHERE uuid=:uuidChave", useRef(uuidChave),
            into(der), now;
        return API::Certificado(Util::base64DecoderToVector(der));
    });
}

std::list<std::string> VudIvaConf::getFingerPrintCadeia(const std::string& uuidChave) const
{
    std::list<std::string> fingerprints;
    *getDbSession() << "SELECT id_certificado_autoridade FROM cadeia_certificado WHERE id_certificado_usuario=:uuidchave",
        useRef(uuidChave), into(fingerprints), now;
    return fingerprints;
}

std::pair<std::vector<std::string>, std::vector<std::string>> VudIvaConf::getCertificadosAutoridade() const
{
    // Parallel vectors: index i in both comes from the same row, and the second holds Base64 text,
    // not decoded certificates.
    std::pair<std::vector<std::string>, std::vector<std::string>> autoridades;
    *getDbSession() << "SELECT id_fingerprint, der FROM certificado_autoridade", into(autoridades.first),
        into(autoridades.second), now;
    return autoridades;
}

} // namespace Qor::KMS::Conf
