#include <Qor/KMS/PKCS11/Nucleo.h>

#include <Qor/Excecoes.h>
#include <Qor/KMS/CanalLogDoCore.h>
#include <Qor/KMS/Conf/InstallConf.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Plugin/Gui.h>
#include <Qor/KMS/Util.h>

#include <openssl/ssl.h>

namespace Qor::KMS::PKCS11 {

Nucleo::~Nucleo() = default;

namespace {

class NucleoKeyhub : public Nucleo {
public:
    void preparaProcesso() override
    {
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        Conf::VudIvaConf::getInstance(false);
        setupCoreLogChannel();
    }
    std::list<std::shared_ptr<API::Compartimento>> compartimentos() override
    {
        throw Qor::ExcecaoSistema("Armazenamento indisponível");
    }
    void preparaServico() override {}
    // A host may unload the module after C_Finalize: nothing of ours may run on.
    void encerra() override
    {
        Conf::VudIvaConf::getInstance(false).resetSessionPool();
        Plugin::Gui::cancelaDialogos();
        Plugin::Gui::encerraTaskManager();
    }
    std::string versaoGerenciador() override
    {
        return Conf::InstallConf::getValue("QOR_GERENCIADOR_KMS_VERSAO");
    }
    std::string aplicacaoSolicitante() override { return Util::aplicacaoSolicitanteOuPadrao(); }
    std::string descricaoSugerida() override { return Util::termoDeAssinaturaSugerido(); }
    std::list<std::vector<unsigned char>> assina(const API::Compartimento&,
                                                 const API::ContextoDeAssinatura&,
                                                 API::TermoDeAutorizacao&) override
    {
        throw Qor::ExcecaoSistema("Assinatura indisponível");
    }
    void removeCompartimento(const API::Compartimento&) override {}
    void removeTokenPreAutorizacao(const std::string&) override {}
    void alerta(const std::string& mensagem, const std::string& titulo) override
    {
        Plugin::Gui::alertar(mensagem, titulo);
    }
};

} // namespace

std::shared_ptr<Nucleo> Nucleo::keyhub()
{
    return std::make_shared<NucleoKeyhub>();
}

} // namespace Qor::KMS::PKCS11
