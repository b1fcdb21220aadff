/*
 * Builds a certificate by handing its context to the Certificate base and adds no behaviour here.
 */
#include <Qor/X509/CertificateIcpBrasil.h>

namespace Qor::X509 {

CertificateIcpBrasil::CertificateIcpBrasil(const CertContext& pcCertContext) : Certificate(pcCertContext) {}

CertificateIcpBrasil::~CertificateIcpBrasil() = default;

} // namespace Qor::X509
