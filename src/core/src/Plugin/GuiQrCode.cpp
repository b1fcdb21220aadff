/*
 * Obtains the QR code for a signing context, term and time from OperacoesWebService, then passes
 * it to the overload that takes the code's bytes and asks the user for the credential.
 */
#include <Qor/KMS/Plugin/Gui.h>

#include <Qor/KMS/OperacoesWebService.h>

namespace Qor::KMS::Plugin {

std::shared_ptr<API::Credenciais::Credencial>
Gui::solicitaCredencialAssinaturaQrCode(const API::ContextoDeAssinatura& contexto,
                                        const API::TermoDeAutorizacao& termo, unsigned int tempo,
                                        bool psc, bool preAutorizacao)
{
    return solicitaCredencialAssinaturaQrCode(OperacoesWebService::obtemQrCode(contexto, termo, tempo),
                                              psc, preAutorizacao);
}

} // namespace Qor::KMS::Plugin
