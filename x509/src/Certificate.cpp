#include <Qor/X509/Certificate.h>
#include <Qor/X509/ProviderWrapper.h>
#include <Qor/X509/QorException.h>
#include <Qor/X509/UtilCrypt.h>

namespace Qor::X509 {

Certificate::Certificate(const CertContext& context)
    : pcCertContext(), notBefore(std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now())), notAfter(notBefore)
{
    pcCertContext = isPcCertContextValid(context);
    notBefore = pcCertContext->notBefore();
    notAfter = pcCertContext->notAfter();
}

Certificate::~Certificate()
{
    conteudo = ConteudoDecodificado();
    pcCertContext.reset();
}

const CertContext& Certificate::isPcCertContextValid(const CertContext& context)
{
    if (!context)
        QOR_X509_THROW("Qor::X509::Certificate::isPcCertContextValid", Mensagens::CERTIFICATE_NULL);
    if (context->der().empty())
        QOR_X509_THROW("Qor::X509::Certificate::isPcCertContextValid", Mensagens::CERTIFICATE_DECODE);
    return context;
}

std::shared_ptr<ProviderWrapper> Certificate::getPrivateKey() const
{
    try {
        return UtilCrypt::acquireCertificatePrivateKey(pcCertContext);
    } catch (...) {
        return nullptr;
    }
}

bool Certificate::hasAssociatedPrivateKey() const
{
    if (!pcCertContext)
        return false;
    // Both properties are looked at; with neither there is no key to open.
    const auto& properties = pcCertContext->properties();
    const bool keyContext = properties.memoryKey != nullptr;
    const bool keyProvInfo = properties.keyProvider.has_value();
    if (!keyContext && !keyProvInfo)
        return false;
    try {
        // The holder ends here, so a handle the caller must free is released at once.
        return getPrivateKey() != nullptr;
    } catch (...) {
        return false;
    }
}

} // namespace Qor::X509
