// Listing, key creation and import, PIN/PUK, phone login, manager links and HSM certificate.
#include <Qor/KMS/API/restImplV1.h>

#include <Qor/KMS/API/Excecoes.h>

#include <Poco/Logger.h>

namespace Qor::KMS::API {

namespace {

// Until its request is built here, an operation refuses like the not-implemented slot.
[[noreturn]] void naoImplementado(const char* funcao)
{
    // The unnamed namespace gives this helper internal linkage: a function of the same name in
    // another source file does not clash with it, and a change here reaches only the operations
    // below. The logger belongs to Poco's registry, so the reference is used at once and neither
    // kept nor released.
    Poco::Logger& log = Poco::Logger::get(std::string("Qor::KMS::API::KMSService::impl::restImplV1::") + funcao);
    // Without arguments error() asks whether the level lets errors through; with a text it writes
    // one. Asking first spares building the string when errors are off.
    if (log.error())
        log.error("Throw: ExcecaoSistema() Não implementado.");
    // Thrown after the log call, so the line, when enabled, is written before the caller's
    // handlers run.
    throw ExcecaoSistema("Não implementado.", "kms.erro.inesperado");
}

} // namespace

// The byte vector and the strings come by reference and are neither copied nor kept, so this call
// leaves no second copy of them in memory.
void KMSService::impl::restImplV1::importarChave(const Compartimento&,
                                                 const Credenciais::Credencial&,
                                                 const std::string&,
                                                 const std::vector<unsigned char>&,
                                                 const std::string&, const AutenticacaoQOrCloud&)
{
    naoImplementado("importarChave");
}

void KMSService::impl::restImplV1::importarCertificado(const Compartimento&, const Chave&,
                                                       const Certificado&,
                                                       const AutenticacaoQOrCloud&)
{
    naoImplementado("importarCertificado");
}

Requisicao KMSService::impl::restImplV1::gerarRequisicao(const Compartimento&,
                                                         const Credenciais::Credencial&,
                                                         const Chave&, const DadosRequisicao&,
                                                         const AutenticacaoQOrCloud&)
{
    naoImplementado("gerarRequisicao");
}

// The unsigned int is not checked against a range: 0 is refused in the same way as 2048.
Chave KMSService::impl::restImplV1::gerarChave(const Compartimento&,
                                               const Credenciais::Credencial&, const std::string&,
                                               const unsigned int&, const DadosRequisicao&,
                                               const AutenticacaoQOrCloud&)
{
    naoImplementado("gerarChave");
}

void KMSService::impl::restImplV1::inicializarPin(const Compartimento&,
                                                  const Credenciais::Credencial&,
                                                  const Credenciais::CredencialComHash&,
                                                  const AutenticacaoQOrCloud&)
{
    naoImplementado("inicializarPin");
}

// The third argument's type picks the overload: a Credenciais::PIN comes here, a CredencialComHash
// goes to the one above. Both log as inicializarPin, so the log does not tell which was called.
void KMSService::impl::restImplV1::inicializarPin(const Compartimento&,
                                                  const Credenciais::Credencial&,
                                                  const Credenciais::PIN&,
                                                  const AutenticacaoQOrCloud&)
{
    naoImplementado("inicializarPin");
}

void KMSService::impl::restImplV1::inicializarPuk(const Compartimento&,
                                                  const Credenciais::Credencial&,
                                                  const Credenciais::CredencialComHash&,
                                                  const AutenticacaoQOrCloud&)
{
    naoImplementado("inicializarPuk");
}

// The last pointer is not dereferenced, so null is accepted and the variable it points to keeps
// its value: one set to 7 before the call is still 7 in the caller's catch block.
std::list<std::shared_ptr<Chave>> KMSService::impl::restImplV1::obterChaves(
    std::shared_ptr<Compartimento>, const AutenticacaoQOrCloud&, const unsigned int&,
    const unsigned int&, unsigned int* const&)
{
    naoImplementado("obterChaves");
}

// Does not forward to the longer overload. Each throws by itself, so a change to one does not
// reach the other, though both log under the same name.
std::list<std::shared_ptr<Chave>>
KMSService::impl::restImplV1::obterChaves(std::shared_ptr<Compartimento>,
                                          const AutenticacaoQOrCloud&)
{
    naoImplementado("obterChaves");
}

// Both pointers are left alone: a list handed in with two entries still has them after the
// exception, neither cleared nor added to.
std::list<std::shared_ptr<Compartimento>> KMSService::impl::restImplV1::obterCompartimentos(
    const AutenticacaoQOrCloud&, const unsigned int&, const unsigned int&, unsigned int* const&,
    std::list<std::string>* const&)
{
    naoImplementado("obterCompartimentos");
}

std::list<std::shared_ptr<Compartimento>>
KMSService::impl::restImplV1::obterCompartimentos(const AutenticacaoQOrCloud&)
{
    naoImplementado("obterCompartimentos");
}

// Takes no AutenticacaoQOrCloud, unlike the listing calls above, so a caller needs none to get
// here.
DadosGerenciador KMSService::impl::restImplV1::obterLinksGerenciador(const std::string&)
{
    naoImplementado("obterLinksGerenciador");
}

CertificadoHsm KMSService::impl::restImplV1::obterCertificadoHsm(const std::string&)
{
    naoImplementado("obterCertificadoHsm");
}

std::pair<std::string, std::string>
KMSService::impl::restImplV1::solicitaLoginMobile(const std::string&)
{
    naoImplementado("solicitaLoginMobile");
}

std::shared_ptr<AutenticacaoQOrCloud>
KMSService::impl::restImplV1::obtemLoginMobile(const std::string&)
{
    naoImplementado("obtemLoginMobile");
}

std::string KMSService::impl::restImplV1::consultaLoginMobile(const std::string&)
{
    naoImplementado("consultaLoginMobile");
}

// The four phone login calls keep no state between them, so confirming without having requested a
// login ends just as the usual order does.
void KMSService::impl::restImplV1::confirmaLoginMobile(const std::string&, const std::string&)
{
    naoImplementado("confirmaLoginMobile");
}

std::shared_ptr<Compartimento>
KMSService::impl::restImplV1::obtemCompartimentoDaChave(const std::string&,
                                                        const AutenticacaoQOrCloud&)
{
    naoImplementado("obtemCompartimentoDaChave");
}

// An empty vector could be read as a key without restrictions; the exception keeps a refusal from
// being taken for that.
std::vector<Compartimento::restricao>
KMSService::impl::restImplV1::getRestrictionsFromAPI(const std::string&,
                                                     const AutenticacaoQOrCloud&)
{
    naoImplementado("getRestrictionsFromAPI");
}

} // namespace Qor::KMS::API
