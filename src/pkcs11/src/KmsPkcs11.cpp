#include <Qor/KMS/PKCS11/KmsPkcs11.h>
#include <Qor/Loggers.h>

#include <Qor/Exception.h>
#include <Qor/KMS/PKCS11/TextoFixo.h>

#include <Poco/Logger.h>

#include <Qor/Platform/ForkHandlers.h>
#include <Qor/Platform/NoDestructor.h>

#include <cstring>
#include <new>
#include <set>

// This shared object's handle, which ends its registrations when it is unloaded.
extern "C" void* __dso_handle;

namespace Qor::KMS::PKCS11 {

namespace {

Poco::Logger& logger(const char* operacao)
{
    return Qor::loggerDe("Qor::KMS::PKCS11::KmsPkcs11::", operacao);
}

void slotInvalido(const char* operacao, CK_SLOT_ID slotID)
{
    Poco::Logger& log = logger(operacao);
    if (log.error())
        log.error("Slot inválido: " + std::to_string(slotID));
}

// Token labels name a key to the user and, in some hosts, the token itself: two keys with
// the same identifier (in two compartments) or the same first 32 bytes would be one token.
std::string labelUnico(const std::string& identificador, CK_SLOT_ID id, std::set<std::string>& usados)
{
    const std::size_t largura = sizeof(CK_TOKEN_INFO::label);
    std::string label = TextoFixo::corta(identificador, largura);
    if (usados.count(label) != 0) {
        const std::string sufixo = " #" + std::to_string(id);
        label = TextoFixo::corta(identificador, largura - sufixo.size()) + sufixo;
    }
    usados.insert(label);
    return label;
}

// The module's phase (fase_): C_Finalize runs, and one more C_Finalize began.
constexpr std::uint64_t finalizando = 1;
constexpr std::uint64_t umaVez = 2;

} // namespace

KmsPkcs11& KmsPkcs11::getInstance()
{
    static KmsPkcs11* const instancia = new KmsPkcs11;
    return *instancia;
}

namespace {

void noFilho()
{
    KmsPkcs11::getInstance().recomecaNoFilho();
}

// The module's end when the host unloads it (dlclose) or the process exits, made with the
// module, so that at the exit it runs after everything keyhub made for a C_Initialize. Destroyed
// at the exit on purpose: it destroys nothing, and at the exit it only marks the module ended.
QOR_EXIT_TIME_DESTRUCTOR_BEGIN
struct FimDoModulo {
    ~FimDoModulo() { KmsPkcs11::getInstance().terminaSemFinalize(); }
} g_fimDoModulo;
QOR_EXIT_TIME_DESTRUCTOR_END

} // namespace

KmsPkcs11::KmsPkcs11()
{
    Platform::ForkHandlers::add(nullptr, nullptr, &noFilho, &__dso_handle);
}

KmsPkcs11::~KmsPkcs11() = default;

void KmsPkcs11::terminaSemFinalize() noexcept
{
    try {
        {
            std::lock_guard<std::mutex> trava(mutex_);
            if (!initialized_)
                return;
            if (nucleo_->processoSaindo()) {
                // Calls still inside answer as calls that met a C_Finalize.
                initialized_ = false;
                processoSaiu_.store(true);
                fase_.fetch_add(umaVez);
                return;
            }
        }
        finalize();
    } catch (...) {
    }
}

void KmsPkcs11::preparaAssinatura() noexcept
{
    try {
        std::shared_ptr<Nucleo> nucleo;
        {
            std::lock_guard<std::mutex> trava(mutex_);
            if (!initialized_)
                return;
            nucleo = nucleo_;
        }
        nucleo->preparaRede();
    } catch (...) {
        // The call that needs it fails as it would have without.
    }
}

void KmsPkcs11::recomecaNoFilho() noexcept
{
    // Locks that a thread of the parent may have held at the fork, made again unheld (a mutex
    // ends with nothing to undo); the parent's slots and sessions are left, not destroyed.
    new (&ciclo_) std::mutex;
    new (&mutex_) std::mutex;
    new (&esperaMutex_) std::mutex;
    new (&semChamadas_) std::condition_variable;
    new decltype(slots_)(std::move(slots_));
    new decltype(sessions_)(std::move(sessions_));
    initialized_ = false;
    filho_ = true;
    processoSaiu_.store(false);
    for (Contagem& c : dentro_)
        c.n.store(0);
    fase_.store((fase_.load() & ~finalizando) + umaVez);
}

void KmsPkcs11::setNucleo(std::shared_ptr<Nucleo> nucleo)
{
    std::lock_guard<std::mutex> trava(mutex_);
    nucleo_ = std::move(nucleo);
    preparado_ = false;
}

void KmsPkcs11::esvazia()
{
    sessions_.clear();
    slots_.clear();
}

CK_RV KmsPkcs11::initialize()
{
    std::lock_guard<std::mutex> ciclo(ciclo_);
    std::lock_guard<std::mutex> trava(mutex_);
    try {
        if (!nucleo_)
            nucleo_ = Nucleo::keyhub();
        if (!preparado_) {
            preparado_ = true;
            nucleo_->preparaProcesso();
        }
        if (initialized_)
            return CKR_CRYPTOKI_ALREADY_INITIALIZED;
        if (filho_) {
            nucleo_->preparaFilho();
            filho_ = false;
        }
        buildSlots();
        nucleo_->preparaServico();
        initialized_ = true;
        return CKR_OK;
    } catch (const Qor::Exception& e) {
        logger("initialize").error("Exceção em initialize: " + e.fullText() + " — limpando _slots");
    } catch (const std::exception& e) {
        logger("initialize").error(std::string("Exceção em initialize: ") + e.what() +
                                   " — limpando _slots");
    }
    esvazia();
    // The host may unload the module now: what the failed start opened in keyhub goes too.
    try {
        if (nucleo_)
            nucleo_->encerra();
    } catch (const std::exception& e) {
        logger("initialize").error(std::string("Exceção ao encerrar: ") + e.what());
    }
    return CKR_GENERAL_ERROR;
}

void KmsPkcs11::buildSlots()
{
    auto compartimentos = nucleo_->compartimentos();
    esvazia();
    std::set<std::string> labels;
    CK_SLOT_ID proximo = 1;
    for (const auto& compartimento : compartimentos) {
        for (const auto& chave : compartimento->getChaves()) {
            if (!chave || !chave->isHabilitado() || !chave->getCertificado())
                continue;
            const CK_SLOT_ID id = proximo++;
            slots_[id] = std::make_shared<KmsPkcs11Slot>(
                id, chave, compartimento, labelUnico(chave->getIdentificador(), id, labels), nucleo_);
        }
    }
}

namespace {

// The count a thread keeps its calls in: each new thread takes the next.
std::size_t contagemDaThread(std::size_t contagens)
{
    static std::atomic<std::size_t> proxima{0};
    thread_local const std::size_t minha = proxima.fetch_add(1, std::memory_order_relaxed) % contagens;
    return minha;
}

} // namespace

CK_RV KmsPkcs11::finalize()
{
    std::lock_guard<std::mutex> ciclo(ciclo_);
    std::shared_ptr<Nucleo> nucleo;
    {
        std::lock_guard<std::mutex> trava(mutex_);
        if (!initialized_)
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        initialized_ = false;
        fase_.fetch_add(finalizando + umaVez);
        esvazia();
        nucleo = nucleo_;
    }
    // However this ends, calls are let in again: a failed end leaves a module that starts again.
    struct Reabre {
        std::atomic<std::uint64_t>& fase;
        ~Reabre() { fase.fetch_and(~finalizando); }
    } reabre{fase_};
    // The calls inside stop waiting for keyhub's work (a renewal, a prompt) and end.
    const std::chrono::milliseconds limite = nucleo->interrompe();
    const bool livre = aguardaChamadas(limite);
    if (!livre)
        logger("finalize").error("Chamadas ainda em curso após " + std::to_string(limite.count())
                                 + " ms: o módulo encerra sem elas");
    nucleo->encerra();
    return livre ? CKR_OK : CKR_GENERAL_ERROR;
}

// A call counts itself in, then reads the phase; C_Finalize writes the phase, then reads the
// counts. Both sequentially consistent: either the call sees C_Finalize running, or C_Finalize
// sees the call inside.
std::optional<unsigned long> KmsPkcs11::entra()
{
    dentro_[contagemDaThread(kContagens)].n.fetch_add(1);
    const std::uint64_t fase = fase_.load();
    if ((fase & finalizando) == 0)
        return static_cast<unsigned long>(fase / umaVez);
    deixa();
    return std::nullopt;
}

CK_RV KmsPkcs11::sai(unsigned long entrada, CK_RV rv)
{
    const std::uint64_t fase = deixa();
    if (static_cast<unsigned long>(fase / umaVez) != entrada && (rv == CKR_OK || processoSaiu_.load()))
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    return rv;
}

std::uint64_t KmsPkcs11::deixa()
{
    dentro_[contagemDaThread(kContagens)].n.fetch_sub(1);
    const std::uint64_t fase = fase_.load();
    if ((fase & finalizando) != 0) {
        // Taken, so that the wake cannot fall between C_Finalize's look at the counts and its wait.
        std::lock_guard<std::mutex> trava(esperaMutex_);
        semChamadas_.notify_one();
    }
    return fase;
}

std::int64_t KmsPkcs11::dentro() const
{
    std::int64_t n = 0;
    for (const Contagem& c : dentro_)
        n += c.n.load();
    return n;
}

bool KmsPkcs11::aguardaChamadas(std::chrono::milliseconds limite)
{
    std::unique_lock<std::mutex> trava(esperaMutex_);
    return semChamadas_.wait_for(trava, limite, [this] { return dentro() == 0; });
}

CK_RV KmsPkcs11::estado() const
{
    std::lock_guard<std::mutex> trava(mutex_);
    return initialized_ ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED;
}

CK_RV KmsPkcs11::getInfo(CK_INFO* pInfo)
{
    if (pInfo == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (const CK_RV rv = estado(); rv != CKR_OK)
        return rv;
    std::memset(pInfo, 0, sizeof *pInfo);
    pInfo->cryptokiVersion = {2, 20};
    TextoFixo::preenche(pInfo->manufacturerID, TextoFixo::fabricante);
    pInfo->flags = 0;
    TextoFixo::preenche(pInfo->libraryDescription, "QOr KMS - Plugin PKCS#11");
    pInfo->libraryVersion = {1, 8};
    return CKR_OK;
}

CK_RV KmsPkcs11::getSlotList(CK_ULONG, CK_SLOT_ID* pSlotList, CK_ULONG* pulCount)
{
    std::lock_guard<std::mutex> trava(mutex_);
    if (!initialized_)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    const CK_ULONG n = slots_.size();
    if (pSlotList != nullptr) {
        if (*pulCount < n) {
            *pulCount = n;
            return CKR_BUFFER_TOO_SMALL;
        }
        for (const auto& s : slots_)
            *pSlotList++ = s.first;
    }
    *pulCount = n;
    return CKR_OK;
}

CK_RV KmsPkcs11::slot(CK_SLOT_ID slotID, const char* operacao,
                      std::shared_ptr<KmsPkcs11Slot>& slot) const
{
    std::lock_guard<std::mutex> trava(mutex_);
    if (!initialized_)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    auto s = slots_.find(slotID);
    if (s == slots_.end()) {
        slotInvalido(operacao, slotID);
        return CKR_SLOT_ID_INVALID;
    }
    slot = s->second;
    return CKR_OK;
}

// Every call on a slot: the module answers when it cannot name the slot, the slot otherwise.
#define QOR_PKCS11_PELO_SLOT(slotID, operacao, chamada)                                      \
    do {                                                                                     \
        std::shared_ptr<KmsPkcs11Slot> s;                                                    \
        const CK_RV rv = slot(slotID, operacao, s);                                          \
        return rv == CKR_OK ? chamada : rv;                                                  \
    } while (false)

CK_RV KmsPkcs11::getSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO* pInfo)
{
    if (pInfo == nullptr)
        return CKR_ARGUMENTS_BAD;
    QOR_PKCS11_PELO_SLOT(slotID, "getSlotInfo", s->getSlotInfo(pInfo));
}

CK_RV KmsPkcs11::getTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO* pInfo)
{
    if (pInfo == nullptr)
        return CKR_ARGUMENTS_BAD;
    QOR_PKCS11_PELO_SLOT(slotID, "getTokenInfo", s->getTokenInfo(pInfo));
}

CK_RV KmsPkcs11::getMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE* pMechanismList,
                                  CK_ULONG* pulCount)
{
    QOR_PKCS11_PELO_SLOT(slotID, "getMechanismList",
                         KmsPkcs11Slot::getMechanismList(pMechanismList, pulCount));
}

CK_RV KmsPkcs11::getMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type,
                                  CK_MECHANISM_INFO* pInfo)
{
    if (pInfo == nullptr)
        return CKR_ARGUMENTS_BAD;
    QOR_PKCS11_PELO_SLOT(slotID, "getMechanismInfo", KmsPkcs11Slot::getMechanismInfo(type, pInfo));
}

// Slots come and go only with C_Initialize: there is never an event to wait for.
CK_RV KmsPkcs11::waitForSlotEvent()
{
    const CK_RV rv = estado();
    return rv == CKR_OK ? CKR_NO_EVENT : rv;
}

CK_RV KmsPkcs11::openSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_SESSION_HANDLE* phSession)
{
    std::lock_guard<std::mutex> trava(mutex_);
    if (!initialized_)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    auto s = slots_.find(slotID);
    if (s == slots_.end()) {
        slotInvalido("openSession", slotID);
        return CKR_SLOT_ID_INVALID;
    }
    CK_SESSION_HANDLE handle = sessions_.size() + 1;
    while (sessions_.count(handle) != 0)
        ++handle;
    std::shared_ptr<KmsPkcs11Session> sessao;
    const CK_RV rv = s->second->openSession(flags, sessao);
    if (rv != CKR_OK)
        return rv;
    *phSession = handle;
    sessions_[handle] = SessaoAberta{s->second, std::move(sessao)};
    return CKR_OK;
}

CK_RV KmsPkcs11::closeSession(CK_SESSION_HANDLE hSession)
{
    std::lock_guard<std::mutex> trava(mutex_);
    if (!initialized_)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    auto sessao = sessions_.find(hSession);
    if (sessao == sessions_.end())
        return CKR_SESSION_HANDLE_INVALID;
    sessao->second.slot->closeSession();
    sessions_.erase(sessao);
    return CKR_OK;
}

CK_RV KmsPkcs11::closeAllSessions(CK_SLOT_ID slotID)
{
    std::lock_guard<std::mutex> trava(mutex_);
    if (!initialized_)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    auto slot = slots_.find(slotID);
    if (slot == slots_.end())
        return CKR_SLOT_ID_INVALID;
    for (auto sessao = sessions_.begin(); sessao != sessions_.end();) {
        if (sessao->second.slot->getId() == slotID) {
            slot->second->closeSession();
            sessao = sessions_.erase(sessao);
        } else {
            ++sessao;
        }
    }
    return CKR_OK;
}

CK_RV KmsPkcs11::sessao(CK_SESSION_HANDLE hSession, SessaoAberta& aberta) const
{
    std::lock_guard<std::mutex> trava(mutex_);
    if (!initialized_)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    auto sessao = sessions_.find(hSession);
    if (sessao == sessions_.end())
        return CKR_SESSION_HANDLE_INVALID;
    aberta = sessao->second;
    return CKR_OK;
}

// Every session call: the handle names the session and its slot, and they answer with the
// module's guard released, so that a long call on one session leaves the others free.
#define QOR_PKCS11_PELA_SESSAO(hSession, chamada)                                                \
    do {                                                                                         \
        SessaoAberta a;                                                                          \
        const CK_RV rv = sessao(hSession, a);                                                    \
        return rv == CKR_OK ? chamada : rv;                                                      \
    } while (false)

CK_RV KmsPkcs11::login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType)
{
    QOR_PKCS11_PELA_SESSAO(hSession, a.slot->login(*a.sessao, userType));
}
CK_RV KmsPkcs11::logout(CK_SESSION_HANDLE hSession)
{
    QOR_PKCS11_PELA_SESSAO(hSession, a.slot->logout());
}

CK_RV KmsPkcs11::getSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO* pInfo)
{
    QOR_PKCS11_PELA_SESSAO(hSession, a.sessao->getSessionInfo(pInfo));
}

CK_RV KmsPkcs11::getAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                   CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount)
{
    QOR_PKCS11_PELA_SESSAO(hSession, a.slot->getAttributeValue(hObject, pTemplate, ulCount));
}

CK_RV KmsPkcs11::findObjectsInit(CK_SESSION_HANDLE hSession, const CK_ATTRIBUTE* pTemplate,
                                 CK_ULONG ulCount)
{
    if (const CK_RV rv = estado(); rv != CKR_OK)
        return rv;
    if (ulCount > 3 && pTemplate[2].type == CKA_ISSUER)
        return CKR_ATTRIBUTE_TYPE_INVALID;
    QOR_PKCS11_PELA_SESSAO(hSession, a.slot->findObjectsInit(*a.sessao, pTemplate, ulCount));
}

CK_RV KmsPkcs11::findObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE* phObject,
                             CK_ULONG ulMaxObjectCount, CK_ULONG* pulObjectCount)
{
    QOR_PKCS11_PELA_SESSAO(hSession,
                           a.sessao->findObjects(phObject, ulMaxObjectCount, pulObjectCount));
}

CK_RV KmsPkcs11::findObjectsFinal(CK_SESSION_HANDLE hSession)
{
    QOR_PKCS11_PELA_SESSAO(hSession, a.sessao->findObjectsFinal());
}

CK_RV KmsPkcs11::signInit(CK_SESSION_HANDLE hSession, const CK_MECHANISM* pMechanism,
                          CK_OBJECT_HANDLE hKey)
{
    QOR_PKCS11_PELA_SESSAO(hSession, a.sessao->signInit(pMechanism, hKey));
}

CK_RV KmsPkcs11::sign(CK_SESSION_HANDLE hSession, const CK_BYTE* pData, CK_ULONG ulDataLen,
                      CK_BYTE* pSignature, CK_ULONG* pulSignatureLen)
{
    QOR_PKCS11_PELA_SESSAO(hSession, a.sessao->sign(pData, ulDataLen, pSignature, pulSignatureLen));
}

CK_RV KmsPkcs11::signUpdate(CK_SESSION_HANDLE hSession, const CK_BYTE* pPart, CK_ULONG ulPartLen)
{
    QOR_PKCS11_PELA_SESSAO(hSession, a.sessao->signUpdate(pPart, ulPartLen));
}

CK_RV KmsPkcs11::signFinal(CK_SESSION_HANDLE hSession, CK_BYTE* pSignature,
                           CK_ULONG* pulSignatureLen)
{
    QOR_PKCS11_PELA_SESSAO(hSession, a.sessao->signFinal(pSignature, pulSignatureLen));
}

} // namespace Qor::KMS::PKCS11
