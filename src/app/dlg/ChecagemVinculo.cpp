/*
 * Warns about keys whose binding date falls inside the notice window, both when the application
 * opens and after a signature. The opening path takes a map from account to synchronisation
 * outcome and returns the items to warn about, which a separate call then displays. The signature
 * path refreshes one account through a callback it is given, then checks and shows the notice
 * itself. Both rest on a reservation per account and day kept by VudIvaConf: opening takes it when
 * there is something to show, and the signature path gives it back when its check could not be
 * completed or seen.
 */
#include <Qor/KMS/Plugin/ChecagemVinculo.h>

#include <Qor/Exception.h>
#include <Qor/KMS/AtualizacaoCertificados.h>
#include <Qor/KMS/Conf/InstallConf.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/App/Dialogos.h>
#include <Qor/KMS/Plugin/QorRedirecionaWebDlg.h>
#include <Qor/Platform/Clock.h>

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <vector>

namespace Qor::KMS::Plugin {

namespace {

Poco::Logger& logChecagem()
{
    return Poco::Logger::get("dlgChecagemVinculo");
}

void registra(const std::string& evento, const std::string& conta, const std::string& resultado, std::uint64_t chaves)
{
    Poco::Logger& log = logChecagem();
    // Tested first so that the line is not built when the information level is off.
    if (log.information())
        log.information(VinculoPolitica::linhaChecagem(evento, conta, resultado, chaves));
}

} // namespace

// Lists the keys of one account that carry no use restriction and whose validity date naJanela
// accepts at the instant agora. An empty list means there is nothing to warn about, and both
// callers branch on that.
std::list<VinculoPolitica::ItemAviso> ChecagemVinculo::chavesNaJanela(const std::string& conta, std::int64_t agora)
{
    // Taken for agora and once for the whole walk, so every key is judged against the same local
    // time.
    const std::int32_t offset = Platform::Clock::utcOffset(agora);
    std::list<VinculoPolitica::ItemAviso> itens;
    for (const auto& compartimento : Conf::VudIvaConf::getInstance(false).getCompartimentosUsuario(conta, true, false)) {
        for (const auto& chave : compartimento->getChaves()) {
            if (chave->possuiRestricaoUso() || !VinculoPolitica::naJanela(chave->getValidadeVinculo(), agora, offset))
                continue;
            // The compartment holder's name is the fallback, so a key without a certificate, or
            // with one that has no subject, is still listed. Otherwise the subject's common name
            // replaces it.
            std::string nome = compartimento->getTitularNome();
            if (const auto& certificado = chave->getCertificado()) {
                if (const auto sujeito = certificado->getSubject())
                    nome = sujeito->getCommonName();
            }
            itens.push_back({nome, chave->getValidadeVinculo()});
        }
    }
    return itens;
}

// The presence of a renewal link decides two things together: it is passed to montaAviso as a
// flag, and it selects the dialog. With a link the user gets a "Renovar plano" button; without
// one, a plain alert with the title, a blank line and the text. The two uses must stay in
// agreement.
void ChecagemVinculo::exibeAvisoVencimento(const std::list<VinculoPolitica::ItemAviso>& itens, GtkWidget* pai)
{
    const std::string link = Conf::InstallConf::getValue("LINK_RENOVAR_PLANO");
    const std::string email = Conf::InstallConf::getValue("E_MAIL_SUPORTE");
    const std::int64_t agora = Platform::Clock::now();
    const VinculoPolitica::Aviso aviso =
        VinculoPolitica::montaAviso(std::vector<VinculoPolitica::ItemAviso>(itens.begin(), itens.end()), agora,
                                    Platform::Clock::utcOffset(agora), !link.empty(), email);
    if (!link.empty())
        QorRedirecionaWebDlg::exibeRedireciona("Vencimento do plano", aviso.titulo, aviso.texto, "Renovar plano", link,
                                               pai);
    else
        App::exibeAlerta(aviso.titulo + "\n\n" + aviso.texto, "Vencimento do plano", pai);
}

// Shows nothing itself: it gathers the items of all accounts into one list. If account A is
// synchronised with two keys in the window and its day is free, B carries a failure reason, and C
// was already reserved today, the result holds A's two items, while B and C leave only log lines.
std::list<VinculoPolitica::ItemAviso>
ChecagemVinculo::checaAbertura(const std::map<std::string, std::string>& estadoContas)
{
    std::list<VinculoPolitica::ItemAviso> aviso;
    Conf::VudIvaConf& conf = Conf::VudIvaConf::getInstance(false);
    // Clock and day are read once, so a run that crosses midnight reserves the same day for every
    // account.
    const std::int64_t agora = Platform::Clock::now();
    const std::string dia = VinculoPolitica::diaLocal(agora, Platform::Clock::utcOffset(agora));
    for (const auto& par : estadoContas) {
        const std::string& conta = par.first;
        const std::string& motivo = par.second;
        const auto falha = [&conta](const std::string& texto) {
            logChecagem().warning("Erro ao checar o vínculo com a política da conta " +
                                  AtualizacaoCertificados::mascaraDocumento(conta) + ": " + texto);
        };
        // The try sits inside the loop so that a failing account is logged, with its number
        // masked, and the next ones are still checked.
        try {
            // A non-empty value is the reason the account was not synchronised. It is skipped
            // before any reservation, which leaves its day free for a later check.
            if (!motivo.empty()) {
                registra("abertura", conta, "nao_sincronizada motivo=" + motivo, 0);
                continue;
            }
            std::list<VinculoPolitica::ItemAviso> itens = chavesNaJanela(conta, agora);
            // The reservation is attempted only once there are items, so an account with nothing
            // to show does not use up its day.
            if (itens.empty()) {
                registra("abertura", conta, "sem_chave_na_janela", 0);
            } else if (conf.reservaChecagemVinculo(conta, dia)) {
                // Must come before the splice, which moves the nodes out and leaves itens empty.
                registra("abertura", conta, "aviso", itens.size());
                aviso.splice(aviso.end(), itens);
            } else {
                registra("abertura", conta, "ja_checada_hoje", 0);
            }
        } catch (const Qor::Exception& e) {
            falha(e.fullText());
        } catch (const Poco::Exception& e) {
            falha(e.displayText());
        } catch (const std::exception& e) {
            falha(e.what());
        }
    }
    return aviso;
}

void ChecagemVinculo::exibeMensagensAbertura(const DadosMensagensAbertura& dados, GtkWidget* janelaPrincipal)
{
    if (dados.exibeMensagem) {
        Poco::Logger::get("Qor::KMS::Plugin::QorTascorDlg::AtualizadorCacheDeChaves::exibeMensagensAbertura")
            .information("AtualizaCertificados: mensagem exibida");
        App::exibeAlerta("Houve alterações nos seus certificados desde a última vez que o aplicativo foi "
                                  "aberto. A lista já mostra a situação atual.",
                                  "Certificados atualizados", janelaPrincipal);
    }
    if (!dados.itens.empty())
        exibeAvisoVencimento(dados.itens, janelaPrincipal);
}

// Expects the day to be reserved beforehand: this function only ever releases it. The release
// happens when the refresh fails for the account, when there is no display for the notice, and
// when anything throws. The day stays taken when no key is in the window or the notice was shown.
void ChecagemVinculo::checaAposAssinatura(const std::string& conta, const std::string& dia, const Atualizador& atualiza)
{
    Conf::VudIvaConf& conf = Conf::VudIvaConf::getInstance(false);
    try {
        const Atualizacao atualizacao = atualiza(conta);
        const auto estado = atualizacao.estadoContas.find(conta);
        // An account absent from the result counts as a failure just like one with a reason, and
        // is logged as "nao_sincronizada".
        if (estado == atualizacao.estadoContas.end() || !estado->second.empty()) {
            const std::string motivo =
                estado == atualizacao.estadoContas.end() ? std::string("nao_sincronizada") : estado->second;
            registra("assinatura", conta, "falha motivo=" + motivo, 0);
            conf.liberaChecagemVinculo(conta, dia);
            return;
        }
        if (atualizacao.exibeMensagem)
            App::exibeAlerta("Houve alterações nos seus certificados, e elas já foram aplicadas. Abra o "
                                      "aplicativo para ver a situação atual.",
                                      "Certificados atualizados");
        const std::list<VinculoPolitica::ItemAviso> itens = chavesNaJanela(conta, Platform::Clock::now());
        Poco::Logger& log = logChecagem();
        if (log.information())
            log.information(VinculoPolitica::linhaChecagem("assinatura", conta,
                                                           itens.empty() ? "sem_chave_na_janela" : "aviso",
                                                           itens.size()) +
                            " atualizacao=" + (atualizacao.houveAlteracao ? "sim" : "nao"));
        if (!itens.empty()) {
            if (gdk_display_get_default() != nullptr) {
                exibeAvisoVencimento(itens, nullptr);
            } else {
                // Nobody saw the notice: the day stays free for a check that can show it.
                logChecagem().information("Sem tela: aviso de vencimento não exibido; checagem do dia liberada.");
                conf.liberaChecagemVinculo(conta, dia);
            }
        }
    } catch (...) {
        // The release has its own handler so that a standard exception from it is logged and ends
        // here. The rethrow below then still carries the failure that started it all to the
        // caller.
        try {
            conf.liberaChecagemVinculo(conta, dia);
        } catch (const std::exception& e) {
            logChecagem().warning("Falha ao liberar a checagem do dia da conta " +
                                  AtualizacaoCertificados::mascaraDocumento(conta) + ": " + e.what());
        }
        throw;
    }
}

} // namespace Qor::KMS::Plugin
