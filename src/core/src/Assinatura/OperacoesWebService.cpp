/*
 * Obtains signatures for a list of hashes under the user's key, from a cached token, an online
 * dialog, a PIN or a QR code. One call of assinar holds the signing lock from start to end, trims
 * the hashes, settles which public key will judge the result, checks the key's use restriction,
 * and then loops over attempts. In each attempt a failure climbs the ladder of escadaDaAssinatura,
 * which decides between a new attempt and passing the exception to the caller. Signatures leave
 * only after confereAssinaturas has verified them and geraLogDaAssinatura has matched their number
 * to the hashes, in that order.
 */
#include <Qor/KMS/OperacoesWebService.h>
#include <Qor/Loggers.h>

#include <Qor/KMS/EscadaDeErros.h>
#include "OperacoesWebServiceInterno.h"
#include "PrazoDaChamada.h"

#include <Qor/ByteArray.h>
#include <Qor/Excecoes.h>
#include <Qor/KMS/API/Excecoes.h>
#include <Qor/KMS/Assinador.h>
#include <Qor/KMS/AssinadorToken.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Internacionalizacao.h>
#include <Qor/KMS/Plugin/Excecoes.h>
#include <Qor/KMS/Plugin/Gui.h>
#include <Qor/KMS/Util.h>
#include <Qor/Platform/Clock.h>
#include <Qor/Platform/NamedLock.h>
#include <Qor/Portal/Excecoes.h>

#include <Poco/DateTimeFormatter.h>
#include <Poco/Timestamp.h>

#include <mutex>

namespace Qor::KMS {

using API::Compartimento;
using API::ContextoDeAssinatura;
using API::TermoDeAutorizacao;
using API::TermoDePreAutorizacao;
using API::Credenciais::Credencial;
using API::Credenciais::TokenAssinatura;
using Plugin::Gui;

namespace interno {

Poco::Logger& logger(const char* operacao)
{
    return Qor::loggerDe("Qor::KMS::OperacoesWebService::", operacao);
}

std::string i18n(const char* texto)
{
    return Internacionalizacao::i18n(texto);
}

std::string formataValidade(std::int64_t segundos)
{
    // Whole seconds only, with no zone suffix in the text: 0 gives 1970-01-01T00:00:00 and 86400
    // gives 1970-01-02T00:00:00.
    return Poco::DateTimeFormatter::format(Poco::Timestamp::fromEpochTime(static_cast<std::time_t>(segundos)),
                                           "%Y-%m-%dT%H:%M:%S");
}

std::string nomeDoTipo(Credencial::Tipo tipo)
{
    return Credencial::tipoToString(tipo);
}

// Finds the type of the exception in flight by throwing it again and catching it here. It must run
// while a catch block is active, because a bare throw with no current exception ends the process
// through std::terminate.
std::unique_ptr<Qor::Exception> excecaoAtual(std::string& texto)
{
    try {
        throw;
    } catch (const Qor::Exception& e) {
        texto = e.what();
        // The clone keeps the concrete type, which the ladder's rungs select by. This handler has
        // to stay ahead of the std::exception one, which would otherwise reduce the error to its
        // text.
        return std::unique_ptr<Qor::Exception>(e.clone());
    } catch (const std::exception& e) {
        texto = e.what();
    } catch (...) {
        texto = "exceção desconhecida";
    }
    // Reached only by exceptions from outside the system's tree, since the first handler returns.
    // Here texto ends up as the fullText() of the converted exception and not the bare what() it
    // held a moment before.
    auto convertida = std::make_unique<Qor::ExcecaoSistema>(texto);
    texto = convertida->fullText();
    return convertida;
}

} // namespace interno

using namespace interno;

namespace {

// Attempts of one signature.
constexpr int MAXIMO_TENTATIVAS = 20;
// Uses granted to a pre-authorisation made while signing.
constexpr std::uint32_t USOS_PRE_AUTORIZACAO = 10000000;
// The lock that serialises every signature of the user's session.
const char* const TRAVA_ASSINATURA = "kms_signer";

// Pairs a hash algorithm with the length of its digest, the number of bytes corrigirContexto keeps
// from the end of a longer value. The MD5SHA1 entry is the two digests side by side: 16 + 20 = 36.
struct TamanhoDoResumo {
    ContextoDeAssinatura::Hash::Algoritmo algoritmo;
    std::size_t bytes;
};

// Digest sizes; UNKNOWN is left as it is.
const TamanhoDoResumo TAMANHOS_DE_RESUMO[] = {
    {ContextoDeAssinatura::Hash::MD5, 16},    {ContextoDeAssinatura::Hash::MD5SHA1, 36},
    {ContextoDeAssinatura::Hash::SHA1, 20},   {ContextoDeAssinatura::Hash::SHA224, 28},
    {ContextoDeAssinatura::Hash::SHA256, 32}, {ContextoDeAssinatura::Hash::SHA384, 48},
    {ContextoDeAssinatura::Hash::SHA512, 64},
};

// One lock object for the process, kept open across signatures.
Platform::NamedLock& travaDaAssinatura()
{
    // The static is initialised once, even when several threads arrive together. release() gives
    // up ownership on purpose: no destructor closes the lock at process exit, so the reference
    // returned stays valid for as long as the process runs.
    static Platform::NamedLock* const trava = Platform::NamedLock::openForProcess(TRAVA_ASSINATURA).release();
    return *trava;
}

const TamanhoDoResumo* tamanhoDoResumo(ContextoDeAssinatura::Hash::Algoritmo algoritmo)
{
    for (const TamanhoDoResumo& t : TAMANHOS_DE_RESUMO)
        if (t.algoritmo == algoritmo)
            return &t;
    // Null means the algorithm has no fixed length in the table; corrigirContexto then returns the
    // context unchanged.
    return nullptr;
}

// The key whose public key judges the signatures of the call: the caller's compartment's, else
// the store's.
std::shared_ptr<const API::Chave> chaveQueConfere(Poco::Logger& log, const Compartimento& compartimento,
                                                  const ContextoDeAssinatura& contexto)
{
    // Returns shared ownership, so the judging key stays alive through all the attempts even if
    // the compartment's own list of keys changes meanwhile. A key with the right uuid that cannot
    // verify is passed over, and the search goes on to the store.
    const std::string& uuid = contexto.getUuidChave();
    for (const std::shared_ptr<API::Chave>& chave : compartimento.getChaves())
        if (chave && chave->getUuid() == uuid && chave->podeConferir())
            return chave;
    try {
        std::shared_ptr<const API::Chave> guardada = Conf::VudIvaConf::getInstance(false).getChave(uuid, false);
        if (guardada && guardada->podeConferir())
            return guardada;
    } catch (const std::exception& e) {
        // A failed read of the store ends the same way as a key that is not there: control falls
        // to the refusal below. This notice is the one place where the cause of the read failure
        // is kept.
        QOR_LOG_NOTICE(log, std::string("[OWS][assinar] Chave não lida do armazenamento: ") + e.what());
    }
    QOR_LOG_ERROR(log, "[OWS][assinar] Chave sem chave pública que confira a assinatura do serviço: nada é "
                       "pedido. chave=" + uuid + " id=" + contexto.getIdentificadorDaChave());
    // Same type as a signature that does not verify, told apart by its message key. As assinar
    // calls this before its loop, the exception goes straight to the caller without passing
    // through the ladder.
    throw API::ExcecaoAssinaturaNaoConfere("A chave " + contexto.getIdentificadorDaChave()
                                               + " não tem chave pública que confira a sua assinatura.",
                                           "kms.erro.assinatura.semChavePublica");
}

// Each signature against the hash it was asked for, as the service signs it. One that does not
// verify is never handed on, nor asked for again: the service may have spent a use of the
// credential on it. Unequal counts are geraLogDaAssinatura's to refuse.
void confereAssinaturas(Poco::Logger& log, const API::Chave& chave, const ContextoDeAssinatura& contexto,
                        const OperacoesWebService::Assinaturas& assinaturas)
{
    // Walks hashes and signatures in step, so signature n is judged against hash n. The service's
    // answers must therefore stay in the order of the hashes; two valid signatures swapped would
    // both be refused.
    auto assinatura = assinaturas.begin();
    std::size_t indice = 0;
    for (const ContextoDeAssinatura::Hash& hash : contexto.getHashes()) {
        // With 3 hashes and 2 signatures, the two are verified and the loop stops here without an
        // error. The third hash is caught afterwards by the comparison of counts in
        // geraLogDaAssinatura, which has to follow this call.
        if (assinatura == assinaturas.end())
            return;
        if (!chave.confere(hash, contexto.getCodificarAlgoritmo(), *assinatura)) {
            QOR_LOG_ERROR(log, "[OWS][assinar] A assinatura do serviço não confere com a chave pública da "
                               "chave: nenhuma assinatura entregue. chave=" + contexto.getUuidChave()
                                   + " id=" + contexto.getIdentificadorDaChave()
                                   + " hash=" + std::to_string(indice));
            // One bad signature refuses the whole set, including those already verified. The
            // ladder's first rung passes this type on, so no new attempt follows.
            throw API::ExcecaoAssinaturaNaoConfere("A assinatura recebida do serviço não confere com a chave "
                                                       + contexto.getIdentificadorDaChave() + ".",
                                                   "kms.erro.assinatura.naoConfere");
        }
        ++assinatura;
        ++indice;
    }
}

const char* zeroOuUm(bool v)
{
    return v ? "1" : "0";
}

// The rungs of a signature before the common ones.
const std::vector<escada::Degrau>& escadaDaAssinatura()
{
    using escada::Desfecho;
    using escada::eh;
    using escada::Situacao;
    using escada::textoDe;
    // Built on the first call and shared by every later signature, never freed, so it remains
    // usable during process exit. Because it outlives any one call, the lambdas capture nothing
    // and take all they need from the Situacao of the attempt in hand.
    static const auto* const degraus = new std::vector<escada::Degrau>(escada::escada({
        // Logged with its key where it was found; the caller tells its user (a host, its error
        // of the device): a box here, or a new attempt, would only stand between them.
        {eh<API::ExcecaoAssinaturaNaoConfere>,
         [](Situacao&, const std::exception&) { return Desfecho::Repassar; }},
        {eh<API::ExcecaoAutenticacaoOtp>,
         [](Situacao& s, const std::exception&) {
             QOR_LOG_WARNING(s.log, "[OWS][assinar] OTP incorreto. compartimento="
                                        + s.compartimento.getUuid() + " chave=" + s.uuidChave);
             // The box comes before Repetir, so the user learns why a code is asked for again. The
             // time spent reading it does not count, as assinar restarts the deadline at the head
             // of each later attempt.
             Gui::alertar(
                 i18n("Erro de autenticação!\nOTP incorreto.\nCertifique que você digitou "
                      "corretamente a senha gerado pelo smartphone(OTP).\nOutras possíveis causas "
                      "do problema:\n  1. Tenha associado outro smartphone a sua conta.\n  2. "
                      "Tenha digitado duas vezes a mesma senha de OTP.\n  3. O relógio do seu "
                      "smartphone está incorreto."),
                 "Atenção!");
             return Desfecho::Repetir;
         }},
        {escada::ehExcedidoMaxPreAuth, escada::excedidoMaxPreAuth},
        {eh<API::ExcecaoTokenPreAutorizacao>,
         [](Situacao& s, const std::exception& e) {
             QOR_LOG_NOTICE(s.log, textoDe(e));
             QOR_LOG_WARNING(s.log, "[OWS][assinar] Token de pre-autorizacao invalido/expirado. token="
                                        + (s.token ? s.token->getUuid() : std::string("nulo"))
                                        + " chave=" + s.uuidChave);
             // The token has to leave the cache before the new attempt. Otherwise obtemToken could
             // hand back the same refused token each time, and the loop would run to its limit
             // without ever asking the user for a credential.
             AssinadorToken::getInstance().removeToken(s.token);
             return Desfecho::Repetir;
         }},
        {eh<API::ExcecaoChaveInexistente>,
         [](Situacao& s, const std::exception& e) {
             QOR_LOG_NOTICE(s.log, textoDe(e));
             QOR_LOG_ERROR(s.log, "[OWS][assinar] Chave nao encontrada no servidor. chave=" + s.uuidChave
                                      + " id=" + s.identificadorChave
                                      + " compartimento=" + s.compartimento.getUuid());
             // Only the follow-up for a key the server no longer knows happens here. The original
             // exception still reaches the caller, since a new attempt would name the same key.
             OperacoesWebService::trataChaveInexistente(s.compartimento, s.identificadorChave,
                                                        s.uuidChave);
             return Desfecho::Repassar;
         }},
        {eh<API::ExcecaoTokenPreAutorizacaoInexistente>,
         [](Situacao& s, const std::exception& e) {
             QOR_LOG_NOTICE(s.log, textoDe(e));
             // The process name goes along with the key uuid because the missing pre-authorisation
             // is handled for this application and this key together. The signature itself is not
             // tried again.
             const std::string aplicacao = Util::getProcessName();
             QOR_LOG_WARNING(s.log,
                             "[OWS][assinar] Token de pre-autorizacao inexistente no servidor. chave="
                                 + s.uuidChave + " app=" + aplicacao);
             OperacoesWebService::trataTokenPreAutorizacaoInexistente(s.uuidChave, aplicacao);
             return Desfecho::Repassar;
         }},
        {escada::ehRecusaDefinitiva, escada::recusaDefinitiva},
        {eh<API::ExcecaoAutenticacao>,
         [](Situacao& s, const std::exception& e) {
             QOR_LOG_ERROR(s.log, textoDe(e));
             QOR_LOG_ERROR(s.log, "[OWS][assinar] Falha de autenticacao. compartimento="
                                      + s.compartimento.getUuid()
                                      + " tipo=" + nomeDoTipo(s.compartimento.getTipo()));
             Gui::alertar(escada::mensagemDe(e), "Atenção!");
             // After the message the loop starts over, which looks the token up again and, with
             // none cached, asks for a credential anew.
             return Desfecho::Repetir;
         }},
    }));
    return *degraus;
}

} // namespace

// Runs in two stages. What precedes the loop (lock, trimming, judging key, use restriction) is
// done once, and a failure there goes directly to the caller. What is inside the loop's try block
// may be repeated, as the ladder decides.
OperacoesWebService::Assinaturas OperacoesWebService::assinar(const Compartimento& compartimentoDoChamador,
                                                              const ContextoDeAssinatura& contexto,
                                                              TermoDeAutorizacao& termo, bool)
{
    Poco::Logger& log = logger("assinar");
    // A change of the credential kind found on the service reaches the caller's compartment,
    // so that its next signature asks for the right credential at once. Callers pass the
    // compartment they keep for the key, never a constant object.
    Compartimento& compartimento = const_cast<Compartimento&>(compartimentoDoChamador);

    QOR_LOG_INFORMATION(log, "[OWS][assinar] compartimento=" + compartimento.getUuid()
                                 + " tipo=" + nomeDoTipo(compartimento.getTipo()) + " titular='"
                                 + compartimento.getTitularNome() + "' chave=" + contexto.getUuidChave()
                                 + " app='" + termo.getAplicacao() + "' descricao='"
                                 + termo.getDescricao() + "' hashes="
                                 + std::to_string(contexto.getHashes().size()));

    // The call's deadline runs from here, the wait for another signature of the user included.
    PrazoDaChamada prazo;
    // Held until the function returns or throws, dialogs and repeated attempts included, so two
    // signatures never show their dialogs at the same time. The deadline object must be created
    // first, because atual() is read here to limit the wait.
    const std::unique_lock<Platform::NamedLock> travada = travaAte(
        travaDaAssinatura(), PrazoDaChamada::atual(), [] { throw Portal::ExcecaoVezDeAssinarDemorada(); });

    // From here on only the trimmed context is used: for the dialogs, the request, the
    // verification and the log. Mixing in the caller's context would check a signature against
    // bytes other than those sent.
    const ContextoDeAssinatura corrigido = corrigirContexto(contexto);
    const std::string& uuidChave = corrigido.getUuidChave();
    // Nothing is sent or asked for a signature that nothing could judge.
    const std::shared_ptr<const API::Chave> juiz = chaveQueConfere(log, compartimento, corrigido);
    {
        // Checked before any dialog opens, so a user is not asked for a credential for a key whose
        // restriction refuses this use. Being outside the loop, a refusal is final for the call.
        const Conf::VudIvaConf::RestricaoDeUso restricao =
            Conf::VudIvaConf::getInstance(false).restricaoDeUsoChave(uuidChave);
        verificaRestricaoDeUso(uuidChave, restricao.possuiRestricao, restricao.produto,
                               compartimento.getUuid());
    }

    // These five variables live outside the loop so that a new attempt continues from the last
    // one: a QR code already read, the pre-authorisation time chosen and the kind of dialog are
    // remembered.
    Assinaturas assinaturas;
    std::shared_ptr<ByteArray> qrCode;
    bool leituraQrCode = false;
    // Seconds of pre-authorisation, 0 until a dialog fills it in. It is added to the clock for a
    // token's expiry and also goes into the pre-authorisation term.
    unsigned int tempoPre = 0;
    Plugin::TipoDlgAssinatura tipoDlg = Plugin::DLG_ASSINATURA;

    for (int tentativa = 1;; ++tentativa) {
        // Attempts 1 to 20 run; the pass numbered 21 only logs and throws. The throw lies outside
        // the try block, so the ladder cannot turn it into yet another attempt.
        if (tentativa > MAXIMO_TENTATIVAS) {
            QOR_LOG_ERROR(log, "[OWS][assinar] Numero maximo de tentativas atingido ("
                                   + std::to_string(MAXIMO_TENTATIVAS) + "). chave=" + uuidChave
                                   + " compartimento=" + compartimento.getUuid());
            QOR_LOG_ERROR(log, "Throw: ExcecaoSistema() Não foi possível concluir a assinatura após "
                                   + std::to_string(MAXIMO_TENTATIVAS) + " tentativas.");
            throw Qor::ExcecaoSistema();
        }

        // A later attempt follows what its ladder showed the user.
        if (tentativa > 1)
            PrazoDaChamada::recomeca();
        escada::Situacao situacao{log, compartimento, i18n("Operação de assinatura.")};
        situacao.uuidChave = uuidChave;
        situacao.identificadorChave = corrigido.getIdentificadorDaChave();
        // Passed as a pointer, so a rung that changes the kind of dialog affects the next attempt
        // and not just this Situacao, which is built afresh each time.
        situacao.tipoDlg = &tipoDlg;
        try {
            bool assinadoOnline = false;
            bool preAutorizadoOnline = false;
            std::shared_ptr<TokenAssinatura> token =
                AssinadorToken::getInstance().obtemToken(uuidChave, compartimento.getUuid());
            // Recorded before anything can fail with it, so that the rung for an invalid
            // pre-authorisation knows which token to remove. A token obtained online further down
            // replaces it for the same reason.
            situacao.token = token;
            std::shared_ptr<Credencial> credencial = token;
            const bool tokenEmCache = token != nullptr;

            confirmaTokenUsuario(compartimento);

            if (tokenEmCache) {
                QOR_LOG_INFORMATION(log, "[OWS][assinar] Token em cache. token=" + token->getUuid()
                                             + " app='" + token->getAplicacao() + "' chave=" + uuidChave);
            } else {
                // Read again on each attempt and only after confirmaTokenUsuario, so a credential
                // kind that changed since the last attempt selects the right dialog in this one.
                const Credencial::Tipo tipo = compartimento.getTipo();
                // Kinds other than PIN go first to the online dialog. Once it has ended with a QR
                // code, leituraQrCode stays true and later attempts go directly to the credential
                // request for that code.
                if (tipo != Credencial::PIN && !leituraQrCode) {
                    QOR_LOG_INFORMATION(log, "[OWS][assinar] Solicitando assinatura online. chave="
                                                 + uuidChave + " tempoPre=" + std::to_string(tempoPre));
                    Gui::solicitaAssinaturaOnline(compartimento, corrigido, termo, tempoPre,
                                                  assinaturas, token, qrCode, tipoDlg);
                    PrazoDaChamada::recomeca();
                    assinadoOnline = !assinaturas.empty();
                    preAutorizadoOnline = token != nullptr;
                    // True only if the dialog gave neither signatures nor a token but did leave a
                    // QR code. That keeps the later dereference of qrCode valid. If all three are
                    // missing, credencial stays null and the attempt ends as a cancelled
                    // operation.
                    leituraQrCode = !assinadoOnline && !preAutorizadoOnline && qrCode != nullptr;
                    QOR_LOG_INFORMATION(log, std::string("[OWS][assinar] Resultado online: assinadoOnline=")
                                                 + zeroOuUm(assinadoOnline) + " leituraQrCode="
                                                 + zeroOuUm(leituraQrCode) + " preAutorizadoOnline="
                                                 + zeroOuUm(preAutorizadoOnline));
                    if (preAutorizadoOnline) {
                        // With the clock at 1000 and tempoPre at 600, the token expires at 1600.
                        // Taken after the dialog closes, so the time spent in it does not shorten
                        // the validity.
                        const std::int64_t validade = Platform::Clock::now() + tempoPre;
                        QOR_LOG_INFORMATION(log, "[OWS][assinar] Token pre-autorizado online. chave="
                                                     + uuidChave + " expira=" + formataValidade(validade));
                        // Cached under the key uuid, where the obtemToken lookup of later
                        // signatures can find it and spare the user a dialog. The same token is
                        // also the credential of this attempt when the dialog returned no
                        // signatures.
                        AssinadorToken::getInstance().adicionaToken(uuidChave, token, validade, false);
                        situacao.token = token;
                        credencial = token;
                    }
                }
                // Skipped when the online dialog supplied a token. When it supplied signatures
                // alone, neither branch applies and credencial stays null, which does no harm
                // because the request below runs only with assinaturas empty.
                if (!token) {
                    if (tipo == Credencial::PIN) {
                        QOR_LOG_INFORMATION(log, "[OWS][assinar] Solicitando credencial PIN. chave="
                                                     + uuidChave + " tempoPre=" + std::to_string(tempoPre));
                        credencial = Gui::solicitaCredencialPinAssinatura(uuidChave, termo, tempoPre, tipoDlg);
                        PrazoDaChamada::recomeca();
                        if (!credencial)
                            QOR_LOG_INFORMATION(log, "[OWS][assinar] Credencial PIN: nula");
                    } else if (leituraQrCode) {
                        QOR_LOG_INFORMATION(log, std::string("[OWS][assinar] Solicitando credencial via QR code. psc=")
                                                     + zeroOuUm(tipo == Credencial::PSC));
                        credencial = Gui::solicitaCredencialAssinaturaQrCode(*qrCode, tipo == Credencial::PSC, false);
                        PrazoDaChamada::recomeca();
                        if (!credencial)
                            QOR_LOG_INFORMATION(log, "[OWS][assinar] Credencial QR code: nula");
                    }
                }
            }

            // Set for a credential just obtained by PIN or QR code together with a non-zero time.
            // A cached token or one from the online dialog already is the pre-authorisation, so
            // for those it is false.
            const bool tokenPrimeiro = !tokenEmCache && !preAutorizadoOnline && tempoPre != 0;

            if (assinaturas.empty()) {
                // A dialog that closed without a credential: the user gave up.
                if (!credencial)
                    throw Plugin::ExcecaoOperacaoCancelada();
                const TermoDePreAutorizacao termoPre(termo.getAplicacao(), termo.getDescricao(),
                                                     USOS_PRE_AUTORIZACAO, tempoPre, corrigido);
                std::unique_ptr<Qor::Exception> erro;
                // The signature runs on this thread, which would only wait for it: handing it to
                // a pool thread costs two thread wake-ups per signature, and waiting for the whole
                // task manager would also wait for unrelated tasks.
                Assinador::assina(compartimento, credencial, termoPre, corrigido, tokenPrimeiro,
                                  assinaturas, erro);
                // The signing call reports its failure through erro and not only by throwing.
                // Handing it on inside the try block lets the ladder judge it like any other
                // exception of the attempt.
                escada::repassaErroDaTarefa(log, erro);
            }

            // Applies to signatures from the online dialog as much as to those from
            // Assinador::assina. It precedes the log, so no line reports a signature that failed
            // verification.
            confereAssinaturas(log, *juiz, corrigido, assinaturas);
            geraLogDaAssinatura(compartimento, corrigido, termo, assinaturas, std::string(),
                                tempoPre, assinadoOnline || preAutorizadoOnline);
            return assinaturas;
        } catch (const std::exception& e) {
            // Any outcome other than Repetir rethrows the original exception with its concrete
            // type, since the bare throw still refers to the one caught here. Repetir falls out of
            // the handler and into the next attempt.
            if (escada::trata(escadaDaAssinatura(), situacao, e) != escada::Desfecho::Repetir)
                throw;
        }
    }
}

// Builds a context in which each hash is no longer than the digest of its algorithm, dropping
// surplus bytes from the front. The caller's context is left untouched, and an empty list is
// refused, which also makes the front() below valid.
ContextoDeAssinatura OperacoesWebService::corrigirContexto(const ContextoDeAssinatura& contexto)
{
    Poco::Logger& log = logger("corrigirContexto");
    if (contexto.getHashes().empty()) {
        QOR_LOG_ERROR(log, "[OWS][corrigirContexto] hashes is empty");
        throw Qor::ExcecaoSistema("hashes is empty");
    }
    // The first hash sets the expected length for the whole list, so a call is expected to carry
    // hashes of a single algorithm. Each copied hash still keeps its own algorithm value.
    const ContextoDeAssinatura::Hash::Algoritmo algoritmo = contexto.getHashes().front().getAlgoritmo();
    const TamanhoDoResumo* esperado = tamanhoDoResumo(algoritmo);
    if (esperado == nullptr)
        return contexto;

    ContextoDeAssinatura corrigido(contexto.getIdentificadorDaChave(), contexto.getUuidChave(), true);
    for (const ContextoDeAssinatura::Hash& hash : contexto.getHashes()) {
        const std::vector<unsigned char>& valor = hash.getValor();
        // A SHA256 value of 51 bytes, such as a 19-byte DigestInfo header followed by the digest,
        // gives 51 - 32 = 19 bytes to drop and keeps the last 32. The comparison guards the
        // unsigned subtraction, which would wrap for a shorter value; that one is copied whole.
        const std::size_t removidos = valor.size() > esperado->bytes ? valor.size() - esperado->bytes : 0;
        if (removidos != 0)
            QOR_LOG_INFORMATION(log, "[OWS][corrigirContexto] alg="
                                         + ContextoDeAssinatura::Hash::algoritmoToString(algoritmo)
                                         + " hashSize=" + std::to_string(valor.size()) + " esperado="
                                         + std::to_string(esperado->bytes)
                                         + " removidos=" + std::to_string(removidos));
        corrigido.getHashes().emplace_back(
            std::vector<unsigned char>(valor.begin() + static_cast<std::ptrdiff_t>(removidos), valor.end()),
            hash.getAlgoritmo());
    }
    return corrigido;
}

// Makes a pre-authorisation ahead of any signature: AssinadorToken obtains the token from the
// credential and the term, and returns it. The credential is dereferenced, so callers must pass
// one that is not null.
std::shared_ptr<TokenAssinatura>
OperacoesWebService::obtemTokenAssinatura(const Compartimento& compartimento,
                                          const TermoDePreAutorizacao& termo,
                                          std::shared_ptr<Credencial> credencial)
{
    QOR_LOG_INFORMATION(logger("obtemTokenAssinatura"),
                        "Obtendo token de assinatura para o compartimento: " + compartimento.getUuid()
                            + ", chave: " + termo.uuidChave());
    return AssinadorToken::getInstance().adicionaToken(compartimento, *credencial, termo);
}

void geraLogDaAssinatura(const Compartimento& compartimento, const ContextoDeAssinatura& contexto,
                         const TermoDeAutorizacao& termo,
                         const OperacoesWebService::Assinaturas& assinaturas,
                         const std::string& /*token*/, std::uint32_t tempoPreAutorizacao, bool viaCelular)
{
    Poco::Logger& log = Qor::loggerDe("ASSINADOR");
    const std::size_t hashes = contexto.getHashes().size();
    // Compared before the log level is looked at, so the check holds even with information lines
    // turned off. It is part of the signing result: in assinar the exception prevents the
    // signatures from being returned.
    if (hashes != assinaturas.size()) {
        QOR_LOG_ERROR(log, "Tamanhos de hash e assinatura diferente. hashes: " + std::to_string(hashes)
                               + " assinatura: " + std::to_string(assinaturas.size()));
        throw API::ExcecaoSistema("Ocorreu um erro inesperado. Por favor, contacte o administrador "
                                  "do sistema ou tente novamente mais tarde.",
                                  "kms.erro.inesperado");
    }
    constexpr Poco::Message::Priority kInformacao = Poco::Message::PRIO_INFORMATION;
    // Leaves before the lines are composed, so a logger that would discard them costs no text or
    // hex conversion.
    if (!log.is(kInformacao))
        return;
    const std::string canal = viaCelular ? "Via smartphone." : "Via desktop.";
    // Both objects last until the function returns and so span all the lines of this record. They
    // need their names: an unnamed temporary would be destroyed at the end of its own statement,
    // before the first line is written.
    const Conf::VudIvaConf::LinhasJuntas umaEscrita;
    const Qor::MesmoInstante umInstante;
    Qor::registra(log, kInformacao, std::to_string(hashes) + " assinatura(s) realizada(s):");
    // The token stands in for the user's credential: its text never reaches the log.
    if (tempoPreAutorizacao != 0)
        Qor::registra(log, kInformacao, "Autenticado via token de assinatura.  " + canal);
    else
        Qor::registra(log, kInformacao, "Autenticado via credencial: " + nomeDoTipo(compartimento.getTipo()) + ". " + canal);
    Qor::registra(log, kInformacao, "Certificado: " + contexto.getIdentificadorDaChave());
    Qor::registra(log, kInformacao, "Aplicação: " + termo.getAplicacao());
    Qor::registra(log, kInformacao, "Descrição: " + termo.getDescricao());
    // Counts from 0 like the index in the error of confereAssinaturas, so the two logs can be
    // matched. The hex shown is of the trimmed hash, since assinar passes the corrected context.
    std::size_t indice = 0;
    for (const ContextoDeAssinatura::Hash& hash : contexto.getHashes())
        Qor::registra(log, kInformacao, "Hash(" + std::to_string(indice++) + "): " + ByteArray(hash.getValor()).bytesToHex(true));
}

} // namespace Qor::KMS
