#pragma once

#include <Qor/Export.h>
#include <Qor/X509/Certificate.h>

#include <cstdint>
#include <string>

namespace Qor::X509 {

// A certificate with room for the fields of the Brazilian public-key infrastructure (the
// otherName identifiers of Mensagens.h). This system neither fills nor reads them; it is the
// type of every certificate a store hands out.
class KEYHUB_API CertificateIcpBrasil : public Certificate {
public:
    explicit CertificateIcpBrasil(const CertContext& pcCertContext);
    ~CertificateIcpBrasil() override;

private:
    std::string dataNascimento;
    std::string cpf;
    std::string nis;
    std::string rg;
    std::string orgaoExpedidorRg;
    std::string nomeResponsavel;
    std::string cnpj;
    std::string dataNascimentoResponsavel;
    std::string cpfResponsavel;
    std::string nisResponsavel;
    std::string rgResponsavel;
    std::string orgaoExpedidorRgResponsavel;
    std::string tituloEleitor;
    std::string zonaEleitoral;
    std::string secaoEleitoral;
    std::string municipioUfEleitoral;
    std::string ceiPessoaFisica;
    std::string ceiPessoaJuridica;
    std::string nomeEmpresarial;
    // Like the texts above: held, never read.
    [[maybe_unused]] std::uint16_t tipoCertificado = 0;
    [[maybe_unused]] std::uint8_t pessoaJuridica = 0;
    [[maybe_unused]] std::int32_t tipoPessoa = 11;
    [[maybe_unused]] std::uint8_t camposLidos = 0;
};

} // namespace Qor::X509
