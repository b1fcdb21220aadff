#include <Qor/KMS/API/Excecoes.h>
#include <Qor/KMS/Conf/Excecoes.h>
#include <Qor/KMS/Conf/Util.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/KSP/ConfiguradorKSP.h>
#include <Qor/KMS/KSP/Excecoes.h>
#include <Qor/KMS/KSP/StoreFactory.h>
#include <Qor/KMS/Util.h>
#include <Qor/Platform/KeyContainer.h>
#include <Qor/Platform/KeyProviders.h>
#include <Qor/Platform/Locations.h>
#include <Qor/Platform/NoDestructor.h>
#include <Qor/Platform/OpenSsl.h>
#include <Qor/Platform/Pkcs12Exporter.h>
#include <Qor/Platform/PlatformError.h>
#include <Qor/Platform/ProcessRunner.h>

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <set>

namespace Qor::KMS::KSP {

using Platform::CertificateContext;
using Platform::CertificateStore;
using Platform::PlatformError;

namespace {

const wchar_t* const NOME_PROVIDER = L"Velmora PSC Key Storage Provider CSP";

// The provider's name as the stores and the provider registry spell it.
const std::string& nomeProvider()
{
    static const Platform::NoDestructor<std::string> nome(Util::ws2s(NOME_PROVIDER));
    return *nome;
}

Poco::Logger& logger(const char* operacao)
{
    return Poco::Logger::get(std::string("Qor::KMS::KSP::ConfiguradorKSP::") + operacao);
}

std::string hexa(int codigo)
{
    return Poco::format("0x%X", static_cast<unsigned>(codigo));
}

// The binding that sends an application from the certificate to the key in the remote service.
Platform::KeyProviderInfo vinculo(const std::string& uuidChave)
{
    Platform::KeyProviderInfo info;
    info.containerName = uuidChave;
    info.providerName = nomeProvider();
    info.providerType = 1; // RSA full
    info.keySpec = 2;      // signature
    info.scope = Platform::KeyScope::User;
    return info;
}

// The key uuid of a certificate placed by this object; empty for any other certificate.
std::string uuidVinculado(const CertificateContext& certificado)
{
    const auto& info = certificado.properties().keyProvider;
    if (!info || info->providerName != nomeProvider())
        return std::string();
    return info->containerName;
}

std::shared_ptr<CertificateContext> contextoDe(const API::Certificado& certificado)
{
    try {
        return CertificateContext::fromDer(certificado.getEncoded());
    } catch (const PlatformError&) {
        return nullptr;
    }
}

// Whether `emissor` issued `certificado` and may issue certificates at all: names, key
// identifiers and key usage fit, it is a CA, and its key verifies the signature.
bool emitiu(X509* emissor, X509* certificado)
{
    const Qor::Platform::OpenSsl::Section openSsl;
    const bool ok = X509_check_issued(emissor, certificado) == X509_V_OK && X509_check_ca(emissor) > 0 &&
                    X509_verify(certificado, X509_get0_pubkey(emissor)) == 1;
    ERR_clear_error();
    return ok;
}

bool autoEmitido(X509* certificado)
{
    const Qor::Platform::OpenSsl::Section openSsl;
    const bool ok = X509_check_issued(certificado, certificado) == X509_V_OK;
    ERR_clear_error();
    return ok;
}

// The chain certificates that are CAs on the road from the certificate up to its root, in that
// order; anything else the list holds is not part of this certificate's chain.
std::vector<const API::Certificado*> autoridadesDaCadeia(const API::Certificado& certificado,
                                                         const std::list<API::Certificado>& cadeia)
{
    std::vector<const API::Certificado*> aceitos;
    X509* atual = certificado.getX509();
    while (atual && !autoEmitido(atual) && aceitos.size() < cadeia.size()) {
        const API::Certificado* emissor = nullptr;
        for (const API::Certificado& candidato : cadeia)
            if (std::find(aceitos.begin(), aceitos.end(), &candidato) == aceitos.end() &&
                emitiu(candidato.getX509(), atual)) {
                emissor = &candidato;
                break;
            }
        if (!emissor)
            break;
        aceitos.push_back(emissor);
        atual = emissor->getX509();
    }
    return aceitos;
}

X509* x509De(const CertificateContext& contexto)
{
    const Qor::Platform::OpenSsl::Section openSsl;
    const unsigned char* p = contexto.der().data();
    return d2i_X509(nullptr, &p, static_cast<long>(contexto.der().size()));
}

// Places the certificate bound to the key; a renewed certificate replaces the one placed
// before for the same key, once the new one is in place.
void colocaVinculado(CertificateStore& repositorio, const std::string& uuidChave, const API::Certificado& certificado)
{
    auto contexto = contextoDe(certificado);
    // Bytes that give no certificate are refused as every certificate of a store is.
    static_cast<void>(Certificate(contexto));
    contexto->setKeyProvider(vinculo(uuidChave));
    try {
        repositorio.add(*contexto, CertificateStore::AddMode::ReplaceExisting);
        for (const auto& antigo : repositorio.certificates())
            if (antigo->thumbprint() != contexto->thumbprint() && uuidVinculado(*antigo) == uuidChave)
                repositorio.remove(antigo->thumbprint());
    } catch (const PlatformError& e) {
        poco_error(logger("adicionaCertificado"), "CertAddCertificateContextToStore: " + hexa(e.code()));
        throw ExcecaoKSP(e.code());
    }
}

void iniciaConfiguradorProvider(const char* operacao, const char* argumento)
{
    // Only the installation's own program, by its full path: never one found elsewhere.
    const std::string programa = Platform::Locations::join(Conf::Util::diretorioInstalacao(), "vudIvaKspConfig");
    try {
        const auto iniciado = Platform::ProcessRunner::system()->startElevated(programa, {argumento});
        if (iniciado.elevation == Platform::ProcessRunner::Elevation::NotAvailable) {
            poco_warning(logger(operacao),
                         "Elevação indisponível: " + programa + " " + argumento + " executado sem elevação.");
        }
    } catch (const PlatformError& e) {
        poco_error(logger(operacao),
                   programa + " " + argumento + ": " + hexa(e.code()) + " " + e.what());
    }
}

} // namespace

ConfiguradorKSP::ConfiguradorKSP() : store(StoreFactory::from(Store::My, Store::CurrentUser))
{
}

ConfiguradorKSP& ConfiguradorKSP::getInstance()
{
    // Never destroyed, as every object a host's call may reach while the process exits.
    static ConfiguradorKSP* const instancia = new ConfiguradorKSP;
    return *instancia;
}

std::wstring ConfiguradorKSP::nomeProviderEmUso()
{
    return NOME_PROVIDER;
}

bool ConfiguradorKSP::adicionaCertificado(const API::Compartimento& compartimento, const API::Chave& chave)
{
    const std::shared_ptr<API::Certificado> certificado = chave.getCertificado();
    if (!certificado)
        throw ExcecaoKSPChaveSemCertificado("A chave não possui um certificado", "ksp.erro.ChaveSemCertificado", 0);

    Conf::VudIvaConf& conf = Conf::VudIvaConf::getInstance();
    const bool existe = conf.existeChave(chave.getUuid());

    colocaVinculado(*store->getHCertStore(), chave.getUuid(), *certificado);

    if (existe)
        conf.atribuiCertificadoAChave(chave);
    else
        conf.setChave(chave, compartimento.getUuid());

    adicionaCertificadosCadeia(*certificado, certificado->getCadeia());
    certsKsp.clear();
    return true;
}

void ConfiguradorKSP::recolocaCertificado(const std::string& uuidChave, const API::Certificado& certificado)
{
    colocaVinculado(*StoreFactory::from(Store::My, Store::CurrentUser)->getHCertStore(), uuidChave, certificado);
}

void ConfiguradorKSP::adicionaCertificadosCadeia(const API::Certificado& certificado,
                                                 const std::list<API::Certificado>& cadeia)
{
    Poco::Logger& log = logger("adicionaCertificadosCadeia");
    const auto intermediarias = StoreFactory::from(Store::CA, Store::CurrentUser);
    const std::vector<const API::Certificado*> autoridades = autoridadesDaCadeia(certificado, cadeia);
    for (const API::Certificado& membro : cadeia) {
        // The user's intermediate store is trusted by every application: only the CAs that
        // really issued this certificate's chain go there.
        if (std::find(autoridades.begin(), autoridades.end(), &membro) == autoridades.end()) {
            const auto subject = membro.getSubject();
            poco_error(log, "Certificado da cadeia recusado, não é autoridade desta cadeia: " +
                                (subject ? subject->getCommonName() : std::string()));
            continue;
        }
        const auto contexto = contextoDe(membro);
        if (!contexto) {
            poco_error(log, "CertCreateContext: " + hexa(EINVAL));
            throw ExcecaoKSPAdicionaCertificadoCadeia("Erro ao adicionar certificado intermediário na cadeia.",
                                                      "ksp.erro.adicionaCertificadoCadeia", 0);
        }
        try {
            intermediarias->getHCertStore()->add(*contexto, CertificateStore::AddMode::Newer);
        } catch (const PlatformError& e) {
            if (e.code() == CertificateStore::AlreadyExists)
                continue;
            poco_error(log, "CertAddCertificateContextToStore: " + hexa(e.code()));
            throw ExcecaoKSPAdicionaCertificadoCadeia("Erro ao adicionar certificado intermediário na cadeia.",
                                                      "ksp.erro.adicionaCertificadoCadeia", 0);
        }
    }
}

void ConfiguradorKSP::adicionaCertificados(const API::Compartimento& compartimento, const std::list<API::Chave>& chaves)
{
    std::list<API::Chave> comCertificado;
    for (const API::Chave& chave : chaves)
        if (chave.getCertificado())
            comCertificado.push_back(chave);
    for (const API::Chave& chave : comCertificado)
        adicionaCertificado(compartimento, chave);
}

std::map<std::string, ConfiguradorKSP::CertificadoWindowStore>& ConfiguradorKSP::obtemCertsKsp(bool recarregar)
{
    if (!recarregar && !certsKsp.empty())
        return certsKsp;
    Conf::VudIvaConf& conf = Conf::VudIvaConf::getInstance();
    const auto& repositorio = store->getHCertStore();
    std::vector<std::string> remover;
    for (const auto& contexto : repositorio->certificates()) {
        const std::string uuid = uuidVinculado(*contexto);
        if (uuid.empty())
            continue;
        try {
            const auto chave = conf.getChave(uuid, false);
            const auto compartimento = chave ? conf.getCompartimentoDaChave(*chave, false) : nullptr;
            if (chave && compartimento)
                certsKsp[uuid] = CertificadoWindowStore{compartimento, chave, std::make_shared<Certificate>(contexto)};
        } catch (const Conf::ExcecaoIdChaveInvalido&) {
            poco_error(logger("obtemCertsKsp"),
                       "Chave existente no KSP não existe mais no arquivo de configuração - Removendo! " + uuid);
            remover.push_back(contexto->thumbprint());
        }
    }
    for (const std::string& thumbprint : remover)
        repositorio->remove(thumbprint);
    return certsKsp;
}

std::list<std::string> ConfiguradorKSP::obtemCertsKsp(const API::Compartimento& compartimento)
{
    std::list<std::string> uuids;
    for (const auto& [uuid, entrada] : obtemCertsKsp(false))
        if (entrada.compartimento && *entrada.compartimento == compartimento)
            uuids.push_back(uuid);
    return uuids;
}

std::vector<API::Certificado> ConfiguradorKSP::obtemCertificadosKsp()
{
    const auto& cache = obtemCertsKsp(false);
    std::vector<API::Certificado> certificados;
    certificados.reserve(cache.size());
    for (const auto& [uuid, entrada] : cache)
        certificados.emplace_back(entrada.certificado->derEnconded());
    return certificados;
}

void ConfiguradorKSP::removeDoRepositorio(const CertificadoWindowStore& entrada)
{
    store->getHCertStore()->remove(entrada.certificado->getPcCertContext()->thumbprint());
}

void ConfiguradorKSP::removeChaves(const std::list<std::string>& uuidsChave)
{
    auto& cache = obtemCertsKsp(false);
    for (const std::string& uuid : uuidsChave) {
        try {
            const auto entrada = cache.find(uuid);
            if (entrada == cache.end())
                continue;
            removeDoRepositorio(entrada->second);
            cache.erase(entrada);
            Conf::VudIvaConf::getInstance().setChaveAtiva(uuid, false);
        } catch (const API::ExcecaoChaveInexistente&) {
            // the next key follows
        }
    }
}

void ConfiguradorKSP::removeChave(const std::string& uuidChave)
{
    removeChaves(std::list<std::string>{uuidChave});
}

void ConfiguradorKSP::removeChave(const API::Chave& chave)
{
    removeChaves(std::list<std::string>{chave.getUuid()});
}

void ConfiguradorKSP::removeChaves(const std::list<API::Chave>& chaves)
{
    std::list<std::string> uuids;
    for (const API::Chave& chave : chaves)
        uuids.push_back(chave.getUuid());
    removeChaves(uuids);
}

void ConfiguradorKSP::removeChaves(const API::Compartimento& compartimento)
{
    auto copia = std::make_shared<API::Compartimento>(compartimento);
    for (const auto& chave : Conf::VudIvaConf::getInstance().getChaves(copia, false))
        if (chave->getCertificado())
            removeChaves(std::list<std::string>{chave->getUuid()});
}

void ConfiguradorKSP::removeTodasChaves(bool, const std::string& conta)
{
    Conf::VudIvaConf& conf = Conf::VudIvaConf::getInstance();
    const auto copia = obtemCertsKsp(false);
    // The account named is the only one whose keys go; no account names every one.
    std::set<std::string> compartimentosDaConta;
    if (!conta.empty())
        for (const std::string& uuid : conf.getUuidCompartimentosUsuario(conta))
            compartimentosDaConta.insert(uuid);
    for (const auto& [uuid, entrada] : copia) {
        if (!conta.empty() &&
            (!entrada.compartimento || !compartimentosDaConta.count(entrada.compartimento->getUuid())))
            continue;
        removeDoRepositorio(entrada);
        conf.removeChave(uuid);
        certsKsp.erase(uuid);
    }
}

bool ConfiguradorKSP::providerRegistrado()
{
    std::vector<std::string> registrados;
    try {
        registrados = Platform::KeyProviders::names(Platform::KeyProviders::Kind::KeyStorage);
    } catch (const PlatformError& e) {
        poco_error(logger("providerRegistrado"),
                   "Error:\nBCryptEnumRegisteredProviders failed with error code: " + std::to_string(e.code()) + ".");
        throw ExcecaoKSP(0);
    }
    return std::find(registrados.begin(), registrados.end(), nomeProvider()) != registrados.end();
}

void ConfiguradorKSP::registerProvider()
{
    iniciaConfiguradorProvider("registerProvider", "/register");
}

void ConfiguradorKSP::unregisterProvider()
{
    iniciaConfiguradorProvider("unregisterProvider", "/unregister");
}

std::vector<unsigned char> ConfiguradorKSP::exportPkcs12(const std::shared_ptr<Certificate>& certificado, bool,
                                                         const std::string& senha)
{
    const auto memoria = StoreFactory::fromMemory();
    memoria->add(certificado);
    try {
        return Platform::Pkcs12Exporter::exportStore(*memoria->getHCertStore(), senha);
    } catch (const Platform::Pkcs12ExportError& e) {
        poco_error(logger("exportPkcs12"), "PFXExportCertStoreEx: " + hexa(e.code()));
        switch (e.kind()) {
        case Platform::Pkcs12ExportError::Kind::NotExportable:
            throw ExcecaoKSPNaoExportavel("A chave privada do certificado não é exportável.",
                                          "ksp.erro.chaveNaoExportavel", 0);
        case Platform::Pkcs12ExportError::Kind::NoPrivateKey:
            throw ExcecaoKSPSemChavePrivada("O certificado não possui uma chave privada.", "ksp.erro.semChavePrivada",
                                            0);
        default:
            // Never an empty export taken for a file.
            throw ExcecaoKSP(e.code());
        }
    }
}

std::list<API::Certificado> ConfiguradorKSP::cadeiaDeCertificado(const Certificate::CertContext& contexto)
{
    std::list<API::Certificado> cadeia;
    if (!contexto)
        return cadeia;
    // Where the system looks for issuers: the user's and the machine's stores.
    std::vector<std::shared_ptr<CertificateContext>> candidatos;
    const std::pair<const char*, CertificateStore::Location> lojas[] = {
        {"CA", CertificateStore::Location::CurrentUser},  {"Root", CertificateStore::Location::CurrentUser},
        {"MY", CertificateStore::Location::CurrentUser},  {"CA", CertificateStore::Location::LocalMachine},
        {"Root", CertificateStore::Location::LocalMachine},
    };
    for (const auto& [nome, local] : lojas) {
        try {
            for (auto& c : CertificateStore::openSystem(nome, local)->certificates())
                candidatos.push_back(std::move(c));
        } catch (const PlatformError&) {
            // a store that cannot be read holds no issuer
        }
    }
    using X509Ptr = Qor::Platform::OpenSsl::Ptr<X509>;
    std::vector<X509Ptr> x509s;
    for (const auto& c : candidatos)
        x509s.emplace_back(x509De(*c));

    X509Ptr folha(x509De(*contexto));
    X509* atual = folha.get();
    std::set<std::size_t> usados;
    while (atual && !autoEmitido(atual) && usados.size() < candidatos.size()) {
        std::size_t i = 0;
        while (i < candidatos.size() && (usados.count(i) || !x509s[i] || !emitiu(x509s[i].get(), atual)))
            ++i;
        if (i == candidatos.size())
            break;
        usados.insert(i);
        cadeia.emplace_back(candidatos[i]->der());
        atual = x509s[i].get();
    }
    return cadeia;
}

} // namespace Qor::KMS::KSP
