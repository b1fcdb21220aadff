#include <Qor/KMS/KSP/Certificate.h>
#include <Qor/KMS/KSP/Excecoes.h>
#include <Qor/Platform/CertificateStore.h>

#include <Poco/Logger.h>

#include <cstdio>
#include <Qor/Platform/Clock.h>

#include <ctime>

namespace Qor::KMS::KSP {

Certificate::Certificate(const CertContext& context) : pcCertContext(isPcCertContextValid(context))
{
}

Certificate::~Certificate() = default;

const Certificate::CertContext& Certificate::isPcCertContextValid(const CertContext& context)
{
    if (!context)
        throw ExcecaoKSP("Contexto de certificado inválido", 0);
    return context;
}

std::vector<unsigned char> Certificate::derEnconded() const
{
    return pcCertContext->der();
}

void Certificate::loadContainerInfo()
{
    const auto& info = pcCertContext->properties().keyProvider;
    if (!info) {
        poco_error(Poco::Logger::get("Qor::KMS::KSP::Certificate::loadContainerInfo"),
                   "loadContainerInfo() CertGetCertificateContextProperty 1 " +
                       std::to_string(Platform::CertificateStore::NotFound));
        return;
    }
    providerName = info->providerName;
    containerName = info->containerName;
}

const std::string& Certificate::getContainerName()
{
    if (containerName.empty())
        loadContainerInfo();
    return containerName;
}

const std::string& Certificate::getProviderName()
{
    if (providerName.empty())
        loadContainerInfo();
    return providerName;
}

std::string Certificate::getSubjectName() const
{
    return pcCertContext->subjectName();
}

std::string Certificate::getIssuerName() const
{
    return pcCertContext->issuerName();
}

std::string Certificate::getFormatedStringNotAfter() const
{
    const std::optional<std::tm> local =
        Platform::Clock::localFields(std::chrono::system_clock::to_time_t(pcCertContext->notAfter()));
    if (!local)
        return std::string();
    char text[40];
    std::snprintf(text, sizeof text, "%02d/%02d/%02d %02d:%02d", local->tm_mday, local->tm_mon + 1,
                  local->tm_year + 1900, local->tm_hour, local->tm_min);
    return text;
}

const std::shared_ptr<ProviderWrapper>& Certificate::getKeyProvider()
{
    if (!keyProvider)
        keyProvider = acquireCertificatePrivateKey(pcCertContext);
    return keyProvider;
}

const std::shared_ptr<HCryptKeyWrapper>& Certificate::getKeyPair()
{
    if (!keyPair)
        keyPair = getUserKey(getKeyProvider());
    return keyPair;
}

bool Certificate::isPrivateKeyExportable()
{
    const auto& key = getKeyPair();
    if (!key)
        return false;
    if (!key->hCryptKey) {
        poco_error(Poco::Logger::get("Qor::KMS::KSP::Certificate::isPrivateKeyExportable"),
                   "isPrivateKeyExportable() CryptGetKeyParam : " +
                       std::to_string(Platform::CertificateStore::NotFound));
        return false;
    }
    return key->hCryptKey->isExportable();
}

} // namespace Qor::KMS::KSP
