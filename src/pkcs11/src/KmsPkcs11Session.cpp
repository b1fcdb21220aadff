/*
 * Keeps one session's search and signing state and answers the host's calls on both. A search
 * fixes its list of handles in selecionaObjetos, and findObjects then hands them out until
 * findObjectsFinal. A signature starts in signInit and ends either in sign or, for data in parts,
 * in signFinal after signUpdate. Both ends go through assinaEEncerra to assina, which keeps a
 * remote signature until the host's buffer can hold it. One mutex guards both kinds of state, so a
 * remote signature in progress holds up the other searching and signing calls on the same session.
 */
#include <Qor/KMS/PKCS11/KmsPkcs11Session.h>
#include <Qor/Loggers.h>

#include <Qor/KMS/API/Excecoes.h>
#include <Qor/KMS/Conf/Excecoes.h>
#include <Qor/KMS/PKCS11/Atributos.h>
#include <Qor/KMS/PKCS11/KmsPkcs11Slot.h>
#include <Qor/KMS/PKCS11/TipoDeHash.h>
#include <Qor/KMS/Plugin/Excecoes.h>
#include <Qor/Platform/OpenSsl.h>
#include <Qor/Portal/Excecoes.h>

#include <Poco/Logger.h>

#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace Qor::KMS::PKCS11 {

namespace {

Poco::Logger& logger(const char* operacao)
{
    return Qor::loggerDe("Qor::KMS::PKCS11::KmsPkcs11Session::", operacao);
}

using Bytes = std::vector<unsigned char>;

// A null value gives empty bytes whatever length it claims, so no range is ever built from a null
// pointer.
Bytes bytes(const CK_ATTRIBUTE& a)
{
    const auto* p = static_cast<const unsigned char*>(a.pValue);
    return p ? Bytes(p, p + a.ulValueLen) : Bytes{};
}

std::string hexadecimal(CK_ULONG v)
{
    // A 64-bit value takes at most 16 hexadecimal digits and a terminator, so 24 bytes are enough.
    char texto[24];
    std::snprintf(texto, sizeof texto, "%lX", v);
    return texto;
}

// The subject filter compares names as X.509 does, not byte for byte.
bool mesmoSujeito(const KmsPkcs11Object& objeto, CK_OBJECT_HANDLE handle, const Bytes& nome)
{
    Poco::Logger& log = logger("selecionaObjetos");
    const Bytes der = objeto.certValue();
    if (der.empty()) {
        log.error("Objeto: " + std::to_string(handle) +
                  " não possui certificado - Não filtrando SUBJECT");
        return false;
    }
    const Qor::Platform::OpenSsl::Section openSsl;
    // d2i_X509 moves the pointer it is given past what it read, so it gets a copy of the address;
    // q below serves the same purpose.
    const unsigned char* p = der.data();
    const Qor::Platform::OpenSsl::Ptr<X509> cert(d2i_X509(nullptr, &p, long(der.size())));
    if (!cert) {
        log.error("Objeto: " + std::to_string(handle) + " - Erro obtendo certificado para SUBJECT");
        return false;
    }
    const unsigned char* q = nome.data();
    const Qor::Platform::OpenSsl::Ptr<X509_NAME> filtro(d2i_X509_NAME(nullptr, &q, long(nome.size())));
    if (!filtro) {
        log.error("Objeto: " + std::to_string(handle) + " - Erro obtendo SUBJECT");
        return false;
    }
    // OpenSSL compares the canonical forms, so names that differ only in letter case or repeated
    // spaces, such as "Chave Um" and "chave  um", are equal.
    return X509_NAME_cmp(X509_get_subject_name(cert.get()), filtro.get()) == 0;
}

bool atende(const KmsPkcs11Object& objeto, CK_OBJECT_HANDLE handle, const CK_ATTRIBUTE& filtro)
{
    if (filtro.type == CKA_SUBJECT)
        return mesmoSujeito(objeto, handle, bytes(filtro));
    try {
        // Length and content must both match. A filter with an empty value therefore matches only
        // an attribute whose value is empty.
        return Atributos::valor(objeto, filtro.type) == bytes(filtro);
    } catch (const std::exception&) {
        return false; // the object has no such attribute
    }
}

// The handles of the objects the template selects, in ascending order; the template's first
// fault ends the search.
CK_RV seleciona(const KmsPkcs11Session::Objetos& objetos, const CK_ATTRIBUTE* pTemplate,
                CK_ULONG ulCount, std::vector<CK_OBJECT_HANDLE>& encontrados)
{
    // Without objects the template is not examined, so even a malformed one gives CKR_OK and an
    // empty result.
    if (objetos.empty())
        return CKR_OK;
    std::vector<CK_ATTRIBUTE> filtros;
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        const CK_ATTRIBUTE& a = pTemplate[i];
        if (a.pValue == nullptr && a.ulValueLen != 0)
            return CKR_ATTRIBUTE_VALUE_INVALID;
        if (a.type == CKA_CLASS) {
            if (a.ulValueLen != sizeof(CK_OBJECT_CLASS))
                return CKR_ATTRIBUTE_VALUE_INVALID;
            CK_OBJECT_CLASS classe;
            // Copied instead of read through a cast, because the host's pointer need not be
            // aligned for CK_OBJECT_CLASS. The length was checked just above.
            std::memcpy(&classe, a.pValue, sizeof classe);
            // A class that these objects never have is a valid question with no answer: the search
            // succeeds empty, and the rest of the template is not examined.
            if (classe != CKO_CERTIFICATE && classe != CKO_PUBLIC_KEY && classe != CKO_PRIVATE_KEY)
                return CKR_OK;
            filtros.push_back(a);
        } else if (a.type == CKA_TOKEN || a.type == CKA_CERTIFICATE_TYPE) {
            // Accepted with whatever value the host gives, and left out of the filters, so they do
            // not narrow the result.
            continue;
        } else if (Atributos::tipo(a.type) == Atributos::Tipo::Respondido) {
            filtros.push_back(a);
        } else {
            logger("selecionaObjetos").error("Filtro: Inválido!!! " + hexadecimal(a.type));
            return CKR_ATTRIBUTE_TYPE_INVALID;
        }
    }
    for (const auto& par : objetos) {
        const CK_OBJECT_HANDLE handle = par.first;
        const KmsPkcs11Object& objeto = par.second;
        // With no filters all_of is true, so an empty template selects every object.
        if (std::all_of(filtros.begin(), filtros.end(),
                        [&](const CK_ATTRIBUTE& f) { return atende(objeto, handle, f); }))
            encontrados.push_back(handle);
    }
    return CKR_OK;
}

} // namespace

KmsPkcs11Session::KmsPkcs11Session(KmsPkcs11Slot& slot) : slot_(slot) {}

KmsPkcs11Session::~KmsPkcs11Session() = default;

CK_RV KmsPkcs11Session::selecionaObjetos(const Objetos* objetos, const CK_ATTRIBUTE* pTemplate,
                                         CK_ULONG ulCount)
{
    std::lock_guard<std::mutex> trava(mutex_);
    if (buscaAtiva_)
        return CKR_OPERATION_ACTIVE;
    std::vector<CK_OBJECT_HANDLE> encontrados;
    // A null objetos still opens a search, one that finds nothing, so the host can go through
    // findObjects and findObjectsFinal as usual.
    const CK_RV rv = objetos ? seleciona(*objetos, pTemplate, ulCount, encontrados) : CKR_OK;
    if (rv != CKR_OK)
        return rv;
    // The session changes only after the template was accepted. A refused one leaves no active
    // search, and the host may start another without calling findObjectsFinal.
    encontrados_ = std::move(encontrados);
    cursor_ = 0;
    buscaAtiva_ = true;
    return CKR_OK;
}

CK_RV KmsPkcs11Session::findObjects(CK_OBJECT_HANDLE* phObject, CK_ULONG ulMaxObjectCount,
                                    CK_ULONG* pulObjectCount)
{
    std::lock_guard<std::mutex> trava(mutex_);
    if (!buscaAtiva_)
        return CKR_OPERATION_NOT_INITIALIZED;
    // Each call goes on from where the last one stopped. With 5 handles found and room for 2,
    // successive calls give 2, 2, 1 and then 0, which tells the host that the list is over. The
    // search stays active until findObjectsFinal.
    CK_ULONG copiados = 0;
    while (copiados < ulMaxObjectCount && cursor_ < encontrados_.size())
        phObject[copiados++] = encontrados_[cursor_++];
    *pulObjectCount = copiados;
    return CKR_OK;
}

CK_RV KmsPkcs11Session::findObjectsFinal()
{
    std::lock_guard<std::mutex> trava(mutex_);
    if (!buscaAtiva_)
        return CKR_OPERATION_NOT_INITIALIZED;
    buscaAtiva_ = false;
    encontrados_.clear();
    cursor_ = 0;
    return CKR_OK;
}

// Takes no lock, as it reads none of the search or signing state, so it can answer while a
// signature is in progress.
CK_RV KmsPkcs11Session::getSessionInfo(CK_SESSION_INFO* pInfo) const
{
    pInfo->slotID = slot_.getId();
    // The remote service asks for the credential itself: the session is always the user's.
    pInfo->state = CKS_RO_USER_FUNCTIONS;
    pInfo->flags = CKF_SERIAL_SESSION;
    pInfo->ulDeviceError = 0;
    return CKR_OK;
}

bool KmsPkcs11Session::assinaturaAtiva() const
{
    // Waits for a signature in progress to end. The methods that already hold mutex_ must read the
    // field directly, since the mutex is not recursive.
    std::lock_guard<std::mutex> trava(mutex_);
    return assinaturaAtiva_;
}

CK_RV KmsPkcs11Session::signInit(const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey)
{
    std::lock_guard<std::mutex> trava(mutex_);
    if (assinaturaAtiva_)
        return CKR_OPERATION_ACTIVE;
    if (pMechanism->mechanism != CKM_RSA_PKCS)
        return CKR_MECHANISM_INVALID;
    if (pMechanism->pParameter != nullptr || pMechanism->ulParameterLen != 0)
        return CKR_MECHANISM_PARAM_INVALID;
    // Only the slot's private key signs; the public key and the certificates name the same
    // remote key, but signing with them would be signing with what the caller did not choose.
    const KmsPkcs11Object* objeto = nullptr;
    // objeto will point into this map, so the local must stay in scope until the class checks
    // below are done.
    const auto objetos = slot_.objetos();
    if (objetos) {
        auto o = objetos->find(hKey);
        if (o != objetos->end())
            objeto = &o->second;
    }
    if (objeto == nullptr)
        return CKR_KEY_HANDLE_INVALID;
    if (objeto->getClasse() == CKO_PUBLIC_KEY)
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    if (objeto->getClasse() != CKO_PRIVATE_KEY)
        return CKR_KEY_TYPE_INCONSISTENT;
    // Only the handle is kept; assina looks the object up again at each call.
    chaveAssinatura_ = hKey;
    assinaturaAtiva_ = true;
    emPartes_ = false;
    // Nothing may remain from an earlier operation: a kept signature would be handed out again if
    // the new data happened to be the same, even under another key.
    partes_.clear();
    dadosPendentes_.clear();
    assinaturaPendente_.clear();
    return CKR_OK;
}

// The caller holds mutex_. A signature still waiting for a large enough buffer is discarded as
// well.
void KmsPkcs11Session::encerraAssinatura()
{
    assinaturaAtiva_ = false;
    emPartes_ = false;
    chaveAssinatura_ = 0;
    partes_.clear();
    dadosPendentes_.clear();
    assinaturaPendente_.clear();
}

// Every way out of C_Sign and C_SignFinal, an exception included, ends the operation unless
// the caller is to call again with a buffer.
CK_RV KmsPkcs11Session::assinaEEncerra(const std::vector<unsigned char>& dados, CK_BYTE* pSignature,
                                       CK_ULONG* pulSignatureLen)
{
    CK_RV rv;
    try {
        rv = assina(dados, pSignature, pulSignatureLen);
    } catch (...) {
        encerraAssinatura();
        throw;
    }
    // CKR_OK alone does not tell a delivered signature from an answered length query; the null
    // buffer does.
    const bool consultaDeTamanho = rv == CKR_OK && pSignature == nullptr;
    if (!consultaDeTamanho && rv != CKR_BUFFER_TOO_SMALL)
        encerraAssinatura();
    return rv;
}

CK_RV KmsPkcs11Session::sign(const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE* pSignature,
                             CK_ULONG* pulSignatureLen)
{
    std::lock_guard<std::mutex> trava(mutex_);
    if (!assinaturaAtiva_)
        return CKR_OPERATION_NOT_INITIALIZED;
    // C_Sign never finishes data given in parts.
    if (emPartes_)
        return CKR_OPERATION_ACTIVE;
    // Bad arguments end the operation, so the host has to call signInit again. A null pData with
    // length zero is accepted and stands for empty data.
    if (pulSignatureLen == nullptr || (pData == nullptr && ulDataLen != 0)) {
        encerraAssinatura();
        return CKR_ARGUMENTS_BAD;
    }
    return assinaEEncerra(Bytes(pData, pData + ulDataLen), pSignature, pulSignatureLen);
}

CK_RV KmsPkcs11Session::signUpdate(const CK_BYTE* pPart, CK_ULONG ulPartLen)
{
    std::lock_guard<std::mutex> trava(mutex_);
    if (!assinaturaAtiva_)
        return CKR_OPERATION_NOT_INITIALIZED;
    if (pPart == nullptr && ulPartLen != 0) {
        encerraAssinatura();
        return CKR_ARGUMENTS_BAD;
    }
    // Set even for an empty part: from here on sign is refused and only signFinal can finish the
    // operation.
    emPartes_ = true;
    partes_.insert(partes_.end(), pPart, pPart + ulPartLen);
    return CKR_OK;
}

CK_RV KmsPkcs11Session::signFinal(CK_BYTE* pSignature, CK_ULONG* pulSignatureLen)
{
    std::lock_guard<std::mutex> trava(mutex_);
    if (!assinaturaAtiva_)
        return CKR_OPERATION_NOT_INITIALIZED;
    if (pulSignatureLen == nullptr) {
        encerraAssinatura();
        return CKR_ARGUMENTS_BAD;
    }
    // A copy, so that what is passed down does not refer to a member that encerraAssinatura
    // clears. partes_ itself stays, which lets the host repeat signFinal after a length query or a
    // short buffer. Without any signUpdate the data is empty.
    const std::vector<unsigned char> dados = partes_;
    return assinaEEncerra(dados, pSignature, pulSignatureLen);
}

CK_RV KmsPkcs11Session::assina(const std::vector<unsigned char>& dados, CK_BYTE* pSignature,
                               CK_ULONG* pulSignatureLen)
{
    const KmsPkcs11Object objeto = slot_.objeto(chaveAssinatura_);
    // The length comes from the key's size, so a query makes no request to the service.
    if (pSignature == nullptr) {
        *pulSignatureLen = CK_ULONG(objeto.tamanhoChave());
        return CKR_OK;
    }
    // Throws when the object has no key, before anything is requested remotely.
    objeto.getChave();

    // A kept signature is used again only for the same data, so a host that comes back with a
    // larger buffer causes no second remote signature. Other data replaces it.
    if (assinaturaPendente_.empty() || dadosPendentes_ != dados) {
        assinaturaPendente_.clear();
        const CK_RV rv = assinaRemoto(dados);
        if (rv != CKR_OK)
            return rv;
        // Recorded only after success, so that the kept data and the kept signature always belong
        // together.
        dadosPendentes_ = dados;
    }
    // With 256 bytes kept and a buffer of 128, the host is told 256 and the signature stays. The
    // next call with the same data and 256 bytes of room skips the request and copies it.
    if (assinaturaPendente_.size() > *pulSignatureLen) {
        *pulSignatureLen = assinaturaPendente_.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(pSignature, assinaturaPendente_.data(), assinaturaPendente_.size());
    *pulSignatureLen = assinaturaPendente_.size();
    assinaturaPendente_.clear();
    dadosPendentes_.clear();
    return CKR_OK;
}

CK_RV KmsPkcs11Session::assinaRemoto(const std::vector<unsigned char>& dados)
{
    Nucleo& nucleo = slot_.getNucleo();
    // Not used by name again: it is held until the return, so the request and the handling of its
    // failure both happen within its lifetime.
    const std::shared_ptr<void> operacao = nucleo.operacao();
    const API::Chave& chave = slot_.getChave();
    const std::string descricao = nucleo.descricaoSugerida();
    // The mechanism carries no hash name, so tipo is worked out from the data and supplies both
    // the algorithm for the context and the one for the hash.
    const TipoDeHash tipo = TipoDeHash::hashKindFromLength(dados);
    API::ContextoDeAssinatura contexto(chave.getIdentificador(), chave.getUuid(),
                                       tipo.codificarAlgoritmo);
    contexto.getHashes().emplace_back(dados, tipo.algoritmo);
    API::TermoDeAutorizacao termo(nucleo.aplicacaoSolicitante(), descricao);

    std::list<std::vector<unsigned char>> assinaturas;
    try {
        // Exceptions derived from std::exception become return codes below. Anything else goes up
        // to assinaEEncerra, which ends the operation before passing it on.
        assinaturas = nucleo.assina(slot_.getCompartimento(), contexto, termo);
    } catch (const std::exception&) {
        const CK_RV codigo = traduzErroAssinatura(std::current_exception());
        // Why it failed is in the file before the host hears the code.
        nucleo.escreveLog();
        return codigo;
    }
    // An empty signature must not get through: assina would copy zero bytes and report success.
    if (assinaturas.empty() || assinaturas.front().empty()) {
        logger("sign").error("Nenhuma assinatura recebida");
        return CKR_DEVICE_ERROR;
    }
    // The context held a single hash, so only the first signature is taken.
    assinaturaPendente_ = std::move(assinaturas.front());
    return CKR_OK;
}

// What a failed remote signature means to the host, and the clean-up some failures call for.
CK_RV KmsPkcs11Session::traduzErroAssinatura(std::exception_ptr erro)
{
    Poco::Logger& log = logger("sign");
    Nucleo& nucleo = slot_.getNucleo();
    const API::Chave& chave = slot_.getChave();
    API::Compartimento& compartimento = slot_.getCompartimento();
    // Handlers are tried in order, so the specific ones must stay ahead of Qor::Exception and
    // std::exception. Those two take whatever is left of erro, so the outer handler sees only an
    // ExcecaoConfigCompartimentoIndisponivel thrown while an inner handler runs.
    try {
        try {
            std::rethrow_exception(erro);
        } catch (const Plugin::ExcecaoOperacaoCancelada&) {
            // A cancelled operation is an ordinary outcome, so nothing is logged as an error and
            // no alert is shown.
            return CKR_FUNCTION_CANCELED;
        } catch (const Conf::ExcecaoCertificadoUsoRestrito& e) {
            log.error(e.fullText());
            nucleo.alerta(e.message(), "Atenção!");
            return CKR_KEY_FUNCTION_NOT_PERMITTED;
        } catch (const API::ExcecaoUsuarioInexistente& e) {
            log.error(e.fullText() + " " + e.key());
            // Goes before the alert, whose text tells the user that the compartment has already
            // been removed.
            nucleo.removeCompartimento(compartimento);
            nucleo.alerta(e.message() + "\nCompartimento " + compartimento.getIdentificador() +
                              " removido da configuração.",
                          "Atenção!");
            return CKR_SLOT_ID_INVALID;
        } catch (const API::ExcecaoAutenticacaoUsuarioBloqueado& e) {
            log.error(e.fullText() + " " + e.key());
            return CKR_PIN_LOCKED;
        } catch (const API::ExcecaoAutenticacaoUsuarioDesabilitado& e) {
            log.error(e.fullText() + " " + e.key());
            // Same code as for a blocked user; only the log tells the two apart.
            return CKR_PIN_LOCKED;
        } catch (const API::ExcecaoTokenPreAutorizacao&) {
            if (log.notice())
                log.notice("Token de pré-autorização expirado ou inválido. Chave:" +
                           chave.getIdentificador());
            // The refused token is dropped, so that it is not kept for a later signature with this
            // key.
            nucleo.removeTokenPreAutorizacao(chave.getUuid());
            return CKR_FUNCTION_CANCELED;
        } catch (const API::ExcecaoAutenticacao& e) {
            log.error(e.fullText());
            // Authentication failures that no handler above took end here, with neither an alert
            // nor any removal.
            return CKR_FUNCTION_FAILED;
        } catch (const Portal::ExcecaoPortalDemorado& e) {
            // The login is still being renewed and kept: this signature failed, the token did
            // not, and the host may try again; nobody is asked.
            log.warning(e.fullText());
            return CKR_FUNCTION_FAILED;
        } catch (const API::ExcecaoAssinaturaNaoConfere& e) {
            // The service may have signed and counted it: the host gets no signature and no
            // second request is made.
            log.error("Assinatura do serviço não conferida com a chave " + chave.getIdentificador() + " ("
                      + chave.getUuid() + "): nenhuma assinatura entregue. " + e.fullText());
            return CKR_DEVICE_ERROR;
        } catch (const Qor::Exception& e) {
            log.error(e.key() + e.fullText());
            // The general answer for failures without a meaning of their own here; the log holds
            // the detail.
            return CKR_DEVICE_ERROR;
        } catch (const std::exception& e) {
            log.error(e.what());
            return CKR_DEVICE_ERROR;
        }
    } catch (const Conf::ExcecaoConfigCompartimentoIndisponivel&) {
        std::string nome = compartimento.getTitularNome();
        // The company name is added only when there is one: "Titular" with "Empresa" becomes
        // "Titular - Empresa", and otherwise the holder's name stands alone.
        if (!compartimento.getVinculoRazaoSocial().empty())
            nome += " - " + compartimento.getVinculoRazaoSocial();
        nucleo.alerta("Compartimento " + nome +
                          "não cadastrado. Você deve cadastrar o compartimento para efetuar essa "
                          "operação",
                      "Atenção!");
        return CKR_SLOT_ID_INVALID;
    }
}

} // namespace Qor::KMS::PKCS11
