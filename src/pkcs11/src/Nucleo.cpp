#include <Qor/KMS/PKCS11/Nucleo.h>

#include <Qor/Excecoes.h>
#include <Qor/KMS/API/KMSService.h>
#include <Qor/KMS/AssinadorToken.h>
#include <Qor/KMS/CanalLogDoCore.h>
#include <Qor/KMS/Conf/InstallConf.h>
#include <Qor/KMS/Conf/SessaoDaThread.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/OperacoesWebService.h>
#include <Qor/KMS/Plugin/Gui.h>
#include <Qor/KMS/Util.h>
#include <Qor/KMS/Web/TransporteHttps.h>
#include <Qor/Platform/OpenSsl.h>

#include <Poco/Logger.h>

#include <openssl/crypto.h>

namespace Qor::KMS::PKCS11 {

Nucleo::~Nucleo() = default;

namespace {

// keyhub keeps its database session per thread across the module's calls; encerra closes them
// all, since the host's threads outlive the module's work.
class NucleoKeyhub : public Nucleo {
public:
    void preparaProcesso() override
    {
        // The TLS library's part comes with the web transport, which loads it (TransportePoco).
        // Never undone at the exit either, where a host's thread may still be inside (unless the
        // host set the library up first).
        {
            const Qor::Platform::OpenSsl::Section openSsl;
            OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS
                                    | OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_ATEXIT,
                                nullptr);
        }
        Conf::VudIvaConf::getInstance(false);
        setupCoreLogChannel();
    }
    std::list<std::shared_ptr<API::Compartimento>> compartimentos() override
    {
        return Conf::VudIvaConf::getInstance(false).getCompartimentos(true, true, true, {});
    }
    void preparaServico() override
    {
        // A module started again renews the portal's token and asks the user, however the last
        // C_Finalize ended.
        OperacoesWebService::interrompeRenovacoes(false);
        Plugin::Gui::reabreDialogos();
        Conf::VudIvaConf::getInstance(false).getKmsService(false);
        // Made before the host's first signature rather than by it: a child forked while a
        // thread of the parent made it would wait for ever for that thread to finish.
        AssinadorToken::getInstance();
        // Inside a host, a signature pays for queueing its log lines, not for writing them.
        Conf::VudIvaConf::escreveLogEmSegundoPlano();
    }
    void preparaFilho() override
    {
        Conf::VudIvaConf& conf = Conf::VudIvaConf::getInstance(false);
        conf.getKmsService(true);
        conf.getPortalWs(true);
    }
    std::chrono::milliseconds interrompe() override
    {
        OperacoesWebService::interrompeRenovacoes(true);
        // Until the next C_Initialize: a call on its way to a dialog, or to an error box after
        // its dialog ended, opens none.
        Plugin::Gui::encerraDialogos();
        return OperacoesWebService::limiteDaRenovacao();
    }
    // A host may unload the module after C_Finalize: nothing of ours may run on. A renewal's
    // own process stores its answer without the module, which stops waiting for it at once; a
    // grant sent from this process (that process could not start) is waited for: the portal
    // spent the stored refresh token.
    void encerra() override
    {
        Conf::VudIvaConf::getInstance(false).resetSessionPool();
        Plugin::Gui::encerraDialogos();
        Plugin::Gui::encerraTaskManager();
        API::KMSService::encerraNotificacoes();
        if (!OperacoesWebService::aguardaRenovacoes(OperacoesWebService::limiteDaRenovacao()))
            Poco::Logger::get("Qor::KMS::PKCS11::Nucleo::encerra")
                .error("Renovação do token do portal ainda em curso: o módulo encerra sem ela");
        OperacoesWebService::interrompeRenovacoes(false);
        Conf::liberaSessoesDasThreads();
        Conf::VudIvaConf::descarregaLog(true);
    }
    // keyhub's unload comes after the module's, so only the exit has come to the store then.
    bool processoSaindo() override { return Conf::VudIvaConf::processoTerminando(); }
    void escreveLog() override { Conf::VudIvaConf::descarregaLog(); }
    // The first request loads the web library, on a thread the module's end waits for: the
    // signature's own thread, or the renewal's it starts.
    void preparaRede() override { Web::TransporteHttps::carregaBiblioteca(); }
    std::string versaoGerenciador() override
    {
        return Conf::InstallConf::getValue("QOR_GERENCIADOR_KMS_VERSAO");
    }
    std::string aplicacaoSolicitante() override
    {
        return Util::aplicacaoSolicitanteOuPadrao();
    }
    std::string descricaoSugerida() override
    {
        return Util::termoDeAssinaturaSugerido();
    }
    std::shared_ptr<void> operacao() override
    {
        return std::make_shared<Conf::VudIvaConf::UmaOperacao>();
    }
    std::list<std::vector<unsigned char>> assina(const API::Compartimento& compartimento,
                                                 const API::ContextoDeAssinatura& contexto,
                                                 API::TermoDeAutorizacao& termo) override
    {
        return OperacoesWebService::assinar(compartimento, contexto, termo, false);
    }
    void removeCompartimento(const API::Compartimento& compartimento) override
    {
        Conf::VudIvaConf::getInstance(false).removeCompartimento(compartimento, {});
    }
    void removeTokenPreAutorizacao(const std::string& uuidChave) override
    {
        AssinadorToken::getInstance().removeToken(uuidChave, false);
    }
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
