/*
 * Holds the data of a compartment, its list of shared keys and its credential type. The full
 * constructor and setTipo pass the type through the same check, which throws for a type outside
 * the accepted set. The default constructor starts from INDEFINIDO, which is in that set.
 */
#include <Qor/KMS/API/Compartimento.h>

#include <Qor/KMS/API/Chave.h>
#include <Qor/KMS/API/Excecoes.h>

namespace Qor::KMS::API {

namespace {
void verificaTipo(Compartimento::Tipo tipo)
{
    if (!Compartimento::tipoAceito(tipo))
        throw ExcecaoCredencialNaoSuportada(
            "O método de autenticação utilizado não é suportado para esta operação neste "
            "compartimento",
            "kms.erro.cliente.credencial.naoSuportada");
}
} // namespace

Compartimento::Compartimento() : tipo_(Credenciais::Credencial::INDEFINIDO) {}

Compartimento::Compartimento(const std::string& uuid, const std::string& identificador,
                             const std::string& hsm, const std::string& titularNome,
                             const std::string& titularCpfCnpj,
                             const std::string& vinculoRazaoSocial, const std::string& vinculoCnpj,
                             Tipo tipo, const std::list<std::shared_ptr<Chave>>& chaves)
    : uuid_(uuid), identificador_(identificador), hsm_(hsm), titularNome_(titularNome),
      titularCpfCnpj_(titularCpfCnpj), vinculoRazaoSocial_(vinculoRazaoSocial),
      vinculoCnpj_(vinculoCnpj), tipo_(tipo), chaves_(chaves)
{
    verificaTipo(tipo);
}

Compartimento::~Compartimento() = default;

bool Compartimento::tipoAceito(Tipo tipo) noexcept
{
    using C = Credenciais::Credencial;
    // A value outside these four, even one with no enumerator, reaches the default branch and is
    // refused.
    switch (static_cast<unsigned>(tipo)) {
    case C::PIN:
    case C::OTP:
    case C::PSC:
    case C::INDEFINIDO:
        return true;
    default:
        return false;
    }
}

void Compartimento::setTipo(Tipo tipo)
{
    // Checking before assigning leaves the previous type in place when the new one is refused.
    verificaTipo(tipo);
    tipo_ = tipo;
}

void Compartimento::adicionaChave(std::shared_ptr<Chave> chave)
{
    chaves_.push_back(std::move(chave));
}

std::string montaNomeComDescricao(const Compartimento& compartimento)
{
    std::string nome = compartimento.getTitularNome();
    // Holder "Titular" with company "Empresa" gives "Titular - Empresa"; without a company the
    // separator is left out too.
    if (!compartimento.getVinculoRazaoSocial().empty())
        nome += " - " + compartimento.getVinculoRazaoSocial();
    return nome;
}

} // namespace Qor::KMS::API
