#include <Qor/KMS/PKCS11/KmsPkcs11Slot.h>
#include <Qor/Loggers.h>

#include <Qor/Excecoes.h>
#include <Qor/KMS/PKCS11/Atributos.h>
#include <Qor/KMS/PKCS11/Excecoes.h>
#include <Qor/KMS/PKCS11/TextoFixo.h>
#include <Qor/Platform/Clock.h>

#include <Poco/Logger.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>

namespace Qor::KMS::PKCS11 {

namespace {

Poco::Logger& logger(const char* operacao)
{
    return Qor::loggerDe("Qor::KMS::PKCS11::KmsPkcs11Slot::", operacao);
}

std::string hexadecimal(CK_ULONG v)
{
    char texto[24];
    std::snprintf(texto, sizeof texto, "%lX", v);
    return texto;
}

// The mechanisms the token signs with, as C_GetMechanismList lists them and
// C_GetMechanismInfo describes them.
struct Mecanismo {
    CK_MECHANISM_TYPE tipo;
    CK_ULONG minimo, maximo;
    CK_FLAGS flags;
};

const Mecanismo mecanismos[] = {
    {CKM_RSA_PKCS, 1024, 4096, CKF_SIGN},
};

// One template entry answered the standard way: the value when it fits, its length when no
// buffer is given; a buffer too small, a secret or an attribute the object does not have is
// marked unavailable.
CK_RV responde(CK_ATTRIBUTE& entrada, const KmsPkcs11Object& objeto)
{
    Poco::Logger& log = logger("getAttributeValue");
    switch (Atributos::tipo(entrada.type)) {
    case Atributos::Tipo::Respondido:
        break;
    case Atributos::Tipo::Recusado:
        if (log.warning())
            log.warning("type invalid: " + std::to_string(entrada.type));
        entrada.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return CKR_ATTRIBUTE_TYPE_INVALID;
    case Atributos::Tipo::Silencioso:
        entrada.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return CKR_ATTRIBUTE_TYPE_INVALID;
    case Atributos::Tipo::Sensivel:
        entrada.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return objeto.getClasse() == CKO_PRIVATE_KEY ? CKR_ATTRIBUTE_SENSITIVE
                                                     : CKR_ATTRIBUTE_TYPE_INVALID;
    case Atributos::Tipo::Desconhecido:
        if (log.error())
            log.error("ATRIBUTO DESCONHECIDO! 0x" + hexadecimal(entrada.type));
        entrada.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    const Atributos::Referencia referencia = Atributos::referencia(objeto, entrada.type);
    std::vector<unsigned char> copia;
    if (!referencia.bytes) {
        try {
            copia = Atributos::valor(objeto, entrada.type);
        } catch (const ExcecaoAtributoInvalido&) {
            entrada.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            return CKR_ATTRIBUTE_TYPE_INVALID;
        }
    }
    const std::vector<unsigned char>& valor = referencia.bytes ? *referencia.bytes : copia;
    if (entrada.pValue != nullptr && entrada.ulValueLen < valor.size()) {
        entrada.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (entrada.pValue != nullptr && !valor.empty())
        std::memcpy(entrada.pValue, valor.data(), valor.size());
    entrada.ulValueLen = valor.size();
    return CKR_OK;
}

} // namespace

KmsPkcs11Slot::KmsPkcs11Slot(CK_SLOT_ID id, std::shared_ptr<API::Chave> chave,
                             std::shared_ptr<API::Compartimento> compartimento, std::string label,
                             std::shared_ptr<Nucleo> nucleo)
    : id_(id), chave_(std::move(chave)), compartimento_(std::move(compartimento)),
      label_(std::move(label)), nucleo_(std::move(nucleo))
{
    if (!chave_) {
        logger("KmsPkcs11Slot").error("CHAVE NULL");
        throw Qor::ExcecaoSistema(0);
    }
}

KmsPkcs11Slot::~KmsPkcs11Slot() = default;

CK_RV KmsPkcs11Slot::openSession(CK_FLAGS flags, std::shared_ptr<KmsPkcs11Session>& sessao)
{
    if ((flags & CKF_SERIAL_SESSION) == 0)
        return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    // Hosts that ask for a read-write session have no fallback when refused, so the request is
    // taken as a read-only one: the session stays read-only and no entry writes an object.
    std::lock_guard<std::mutex> trava(mutex_);
    if (sessoes_ >= maxSessoes)
        return CKR_SESSION_COUNT;
    sessao = std::make_shared<KmsPkcs11Session>(*this);
    ++sessoes_;
    return CKR_OK;
}

void KmsPkcs11Slot::closeSession()
{
    std::lock_guard<std::mutex> trava(mutex_);
    if (sessoes_ > 0)
        --sessoes_;
    // The login lasts while the application has a session with the token.
    if (sessoes_ == 0)
        usuarioLogado_ = false;
}

// The service asks for the credential when it signs, so the PIN given here is not read, and
// every session is in the user's state from the start (what browsers need to sign without a
// prompt of their own). The login is kept only to answer the calls that follow it.
CK_RV KmsPkcs11Slot::login(const KmsPkcs11Session& sessao, CK_USER_TYPE userType)
{
    switch (userType) {
    case CKU_USER: {
        std::lock_guard<std::mutex> trava(mutex_);
        if (usuarioLogado_)
            return CKR_USER_ALREADY_LOGGED_IN;
        usuarioLogado_ = true;
        return CKR_OK;
    }
    case CKU_SO:
        // Every session of this token is read-only.
        return CKR_SESSION_READ_ONLY_EXISTS;
    case CKU_CONTEXT_SPECIFIC:
        return sessao.assinaturaAtiva() ? CKR_OK : CKR_OPERATION_NOT_INITIALIZED;
    default:
        return CKR_USER_TYPE_INVALID;
    }
}

CK_RV KmsPkcs11Slot::logout()
{
    std::lock_guard<std::mutex> trava(mutex_);
    if (!usuarioLogado_)
        return CKR_USER_NOT_LOGGED_IN;
    usuarioLogado_ = false;
    return CKR_OK;
}

void KmsPkcs11Slot::atualizaChaves()
{
    const std::shared_ptr<API::Certificado> certificado = chave_->getCertificado();
    {
        // The key is the one read at C_Initialize: every search of a big token list would
        // otherwise build the same objects again.
        std::lock_guard<std::mutex> trava(mutex_);
        if (objetos_ && certificado && certificado == certificadoDosObjetos_)
            return;
    }
    auto objetos = std::make_shared<KmsPkcs11Session::Objetos>();
    if (!certificado) {
        logger("atualizaChaves").warning("Chave sem certificado. " + chave_->getIdentificador());
    } else {
        const std::string& id = chave_->getIdentificador();
        // The certificates' fields are read now, once: sessions on other threads only read them
        // afterwards. A certificate that cannot be read leaves the token without objects.
        auto acrescenta = [&](KmsPkcs11Object objeto) {
            if (objeto.getClasse() == CKO_CERTIFICATE)
                objeto.subject();
            objetos->emplace(objetos->size() + 1, std::move(objeto));
        };
        acrescenta(KmsPkcs11Object(certificado, id));
        acrescenta(KmsPkcs11Object(chave_, CKO_PUBLIC_KEY, id));
        acrescenta(KmsPkcs11Object(chave_, CKO_PRIVATE_KEY, id));
        int n = 0;
        for (const API::Certificado& ca : certificado->getCadeia())
            acrescenta(KmsPkcs11Object(std::make_shared<API::Certificado>(ca),
                                       id + "-cadeia-" + std::to_string(n++)));
    }
    std::lock_guard<std::mutex> trava(mutex_);
    objetos_ = std::move(objetos);
    certificadoDosObjetos_ = certificado;
}

std::shared_ptr<const KmsPkcs11Session::Objetos> KmsPkcs11Slot::objetos() const
{
    std::lock_guard<std::mutex> trava(mutex_);
    return objetos_;
}

KmsPkcs11Object KmsPkcs11Slot::objeto(CK_OBJECT_HANDLE hObject) const
{
    std::lock_guard<std::mutex> trava(mutex_);
    if (objetos_) {
        auto o = objetos_->find(hObject);
        if (o != objetos_->end())
            return o->second;
    }
    throw ExcecaoParametroInvalido(0);
}

CK_RV KmsPkcs11Slot::getAttributeValue(CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE* pTemplate,
                                       CK_ULONG ulCount)
{
    const auto objetos = this->objetos();
    const KmsPkcs11Object* objeto = nullptr;
    if (objetos) {
        auto o = objetos->find(hObject);
        if (o != objetos->end())
            objeto = &o->second;
    }
    if (objeto == nullptr) {
        logger("getAttributeValue").error("Objeto inexistente!");
        return CKR_OBJECT_HANDLE_INVALID;
    }
    // Every entry is answered, whatever happens to the others; the call reports an unknown
    // type before any other failure, else the first.
    CK_RV resultado = CKR_OK;
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        const CK_RV rv = responde(pTemplate[i], *objeto);
        if (rv == CKR_ATTRIBUTE_TYPE_INVALID || (rv != CKR_OK && resultado == CKR_OK))
            resultado = rv;
    }
    return resultado;
}

CK_RV KmsPkcs11Slot::findObjectsInit(KmsPkcs11Session& sessao, const CK_ATTRIBUTE* pTemplate,
                                     CK_ULONG ulCount)
{
    // Objects that cannot be built are not an error of the search: it finds nothing.
    std::shared_ptr<const KmsPkcs11Session::Objetos> objetos;
    try {
        atualizaChaves();
        objetos = this->objetos();
    } catch (const std::exception&) {
    }
    return sessao.selecionaObjetos(objetos.get(), pTemplate, ulCount);
}

CK_RV KmsPkcs11Slot::getSlotInfo(CK_SLOT_INFO* pInfo) const
{
    std::memset(pInfo, 0, sizeof *pInfo);
    TextoFixo::preenche(pInfo->slotDescription, chave_->getIdentificador());
    TextoFixo::preenche(pInfo->manufacturerID, TextoFixo::fabricante);
    pInfo->flags = CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
    pInfo->hardwareVersion = {2, 0};
    pInfo->firmwareVersion = {2, 0};
    return CKR_OK;
}

CK_RV KmsPkcs11Slot::getTokenInfo(CK_TOKEN_INFO* pInfo) const
{
    const std::string versao = nucleo_->versaoGerenciador();

    const std::tm utc = Qor::Platform::Clock::utcFields(Qor::Platform::Clock::now()).value_or(std::tm{});
    char hora[32];
    std::strftime(hora, sizeof hora, "%Y%m%d%H%M%S00", &utc);

    int numeros[3] = {0, 0, 0};
    const int lidos = std::sscanf(versao.c_str(), "%d.%d.%d", &numeros[0], &numeros[1], &numeros[2]);
    const bool soBrancos = versao.find_first_not_of(" \t\r\n") == std::string::npos;
    if (lidos < 1 && !soBrancos) {
        logger("getTokenInfo").error("Throw: ExcecaoSistema() ");
        throw Qor::ExcecaoSistema(0);
    }

    std::memset(pInfo, 0, sizeof *pInfo);
    TextoFixo::preenche(pInfo->label, label_);
    TextoFixo::preenche(pInfo->manufacturerID, TextoFixo::fabricante);
    TextoFixo::preenche(pInfo->model, "VUdIVA" + versao + "gui");
    // Zeros in front: every slot id gives its own serial number.
    char serial[sizeof pInfo->serialNumber + 1];
    std::snprintf(serial, sizeof serial, "%016lu", static_cast<unsigned long>(id_));
    std::memcpy(pInfo->serialNumber, serial, sizeof pInfo->serialNumber);
    pInfo->flags = CKF_WRITE_PROTECTED | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED |
                   CKF_PROTECTED_AUTHENTICATION_PATH | CKF_TOKEN_INITIALIZED;
    pInfo->ulMaxSessionCount = maxSessoes;
    {
        std::lock_guard<std::mutex> trava(mutex_);
        pInfo->ulSessionCount = sessoes_;
    }
    pInfo->ulMaxRwSessionCount = 0;
    pInfo->ulRwSessionCount = 0;
    pInfo->ulMaxPinLen = 256;
    pInfo->ulMinPinLen = 1;
    pInfo->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    pInfo->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    pInfo->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    pInfo->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    pInfo->hardwareVersion = {static_cast<unsigned char>(numeros[1] & 0xFF),
                              static_cast<unsigned char>(numeros[2] & 0xFF)};
    pInfo->firmwareVersion = pInfo->hardwareVersion;
    std::memcpy(pInfo->utcTime, hora, sizeof pInfo->utcTime);
    return CKR_OK;
}

CK_RV KmsPkcs11Slot::getMechanismList(CK_MECHANISM_TYPE* pMechanismList, CK_ULONG* pulCount)
{
    const CK_ULONG n = std::size(mecanismos);
    if (pMechanismList != nullptr) {
        if (*pulCount < n) {
            *pulCount = n;
            return CKR_BUFFER_TOO_SMALL;
        }
        for (const Mecanismo& m : mecanismos)
            *pMechanismList++ = m.tipo;
    }
    *pulCount = n;
    return CKR_OK;
}

CK_RV KmsPkcs11Slot::getMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* pInfo)
{
    for (const Mecanismo& m : mecanismos) {
        if (m.tipo == type) {
            pInfo->ulMinKeySize = m.minimo;
            pInfo->ulMaxKeySize = m.maximo;
            pInfo->flags = m.flags;
            return CKR_OK;
        }
    }
    Poco::Logger& log = logger("getMechanismInfo");
    if (log.critical())
        log.critical("The selected mechanism is not supported: " + std::to_string(type));
    return CKR_MECHANISM_INVALID;
}

} // namespace Qor::KMS::PKCS11
