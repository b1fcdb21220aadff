// The main window's refresh of the local copy from the service, and its task.
#include <Qor/KMS/Plugin/QorTascorDlg.h>

#include <Qor/KMS/API/Excecoes.h>
#include <Qor/KMS/App/Dialogos.h>
#include <Qor/KMS/App/OperacoesWebServiceApp.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/KSP/ConfiguradorKSP.h>
#include <Qor/KMS/OperacoesWebService.h>
#include <Qor/KMS/Plugin/CallbackGtk.h>
#include <Qor/KMS/Plugin/ChecagemVinculo.h>
#include <Qor/KMS/Plugin/Excecoes.h>
#include <Qor/KMS/Web/Excecoes.h>

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <algorithm>

namespace Qor::KMS::Plugin {

using Conf::VudIvaConf;
namespace AC = AtualizacaoCertificados;

namespace {

Poco::Logger& logAtualiza()
{
    return Poco::Logger::get("Qor::KMS::Plugin::QorTascorDlg::atualizaCacheChaves");
}

std::string mensagemDeExcecao(const std::exception& e)
{
    if (const auto* q = dynamic_cast<const Qor::Exception*>(&e))
        return q->fullText();
    if (const auto* p = dynamic_cast<const Poco::Exception*>(&e))
        return p->displayText();
    return e.what();
}

bool ehConexao(const std::exception& e)
{
    return dynamic_cast<const Web::ExcecaoConexao*>(&e) != nullptr
           || dynamic_cast<const API::ExcecaoConexao*>(&e) != nullptr;
}

bool cancelando(Poco::Task* tarefa)
{
    return tarefa != nullptr && tarefa->isCancelled();
}

std::vector<std::string> uuidsOrdenados(const std::list<std::shared_ptr<API::Chave>>& chaves)
{
    std::vector<std::string> uuids;
    for (const auto& c : chaves)
        uuids.push_back(c->getUuid());
    std::sort(uuids.begin(), uuids.end());
    return uuids;
}

std::shared_ptr<API::Chave> procura(const std::list<std::shared_ptr<API::Chave>>& chaves, const std::string& uuid)
{
    for (const auto& c : chaves)
        if (c->getUuid() == uuid)
            return c;
    return nullptr;
}

struct EstadoConta {
    std::list<AC::EstadoCompartimento> antes;
    bool possuiBase = false;
};

// One run's working state.
struct Execucao {
    std::string estado = "concluida";
    std::string erro;
    std::string local;
    bool alterou = false;
    std::uint64_t contas = 0, contasAtualizadas = 0, chavesObtidas = 0, modificacoes = 0, modificacoesComBase = 0;

    void registraErro(const std::string& texto)
    {
        if (erro.empty())
            erro = texto;
    }
};

// After the opening refresh: the box about changes the user has to hear of, then the notice of
// plans that end soon, over the window, once the list shows them (the rebuild was posted
// before).
void mensagensAbertura(const QorTascorDlg::Vida& vida, const ResultadoAtualizacao& r)
{
    DadosMensagensAbertura dados;
    dados.exibeMensagem = r.decisao.exibir;
    if (VudIvaConf::getInstance(false).suportaValidadeVinculo())
        dados.itens = ChecagemVinculo::checaAbertura(r.estadoContas);
    if (!dados.exibeMensagem && dados.itens.empty())
        return;
    CallbackGtk::posta([vida, dados] {
        if (QorTascorDlg* janela = *vida)
            ChecagemVinculo::exibeMensagensAbertura(dados, janela->obtemJanela());
    });
}

} // namespace

bool QorTascorDlg::reconciliaChavesCompartimento(const std::shared_ptr<API::Compartimento>& compartimento,
                                                 const std::list<std::shared_ptr<API::Chave>>& chavesServico,
                                                 std::exception_ptr& falha)
{
    VudIvaConf& conf = VudIvaConf::getInstance(false);
    KSP::ConfiguradorKSP& ksp = KSP::ConfiguradorKSP::getInstance();
    const auto guardadas = conf.getChaves(compartimento, true);
    const std::vector<std::string> locais = uuidsOrdenados(guardadas);
    const std::vector<std::string> remotas = uuidsOrdenados(chavesServico);
    std::vector<std::string> novas, removidas;
    std::set_difference(remotas.begin(), remotas.end(), locais.begin(), locais.end(), std::back_inserter(novas));
    std::set_difference(locais.begin(), locais.end(), remotas.begin(), remotas.end(), std::back_inserter(removidas));
    bool mudou = !novas.empty() || !removidas.empty();

    for (const auto& remota : chavesServico) {
        const auto local = procura(guardadas, remota->getUuid());
        if (!local)
            continue;
        const std::string& uuid = remota->getUuid();
        if (local->getIdentificador() != remota->getIdentificador()) {
            conf.setIdentificadorChave(uuid, remota->getIdentificador());
            mudou = true;
        }
        if (OperacoesWebService::reconciliaRestricaoDeUso(conf, *compartimento, *local, *remota))
            mudou = true;
        if (!local->getCertificado() || !remota->getCertificado()
            || local->getCertificado()->getEncoded() == remota->getCertificado()->getEncoded())
            continue;
        mudou = true;
        if (!local->isHabilitado()) {
            conf.atualizaCertificadoChave(*remota);
            continue;
        }
        try {
            ksp.removeChave(uuid);
            ksp.adicionaCertificado(*compartimento, *remota);
            conf.setChaveAtiva(uuid, true);
            conf.atualizaCertificadoChave(*remota);
        } catch (const std::exception& e) {
            if (!falha)
                falha = std::current_exception();
            try {
                conf.setChaveAtiva(uuid, true);
                logAtualiza().warning("Troca de certificado da chave " + uuid + " falhou (" + mensagemDeExcecao(e)
                                      + "); habilitado restaurado.");
            } catch (const Poco::Exception& p) {
                logAtualiza().error("Troca de certificado da chave " + uuid + " falhou (" + mensagemDeExcecao(e)
                                    + "), e o habilitado não pôde ser restaurado: " + p.displayText());
            }
        }
    }
    for (const std::string& uuid : removidas) {
        ksp.removeChave(uuid);
        conf.removeChave(uuid);
    }
    for (const std::string& uuid : novas) {
        const auto remota = procura(chavesServico, uuid);
        if (remota->getCertificado())
            ksp.adicionaCertificado(*compartimento, *remota);
        else
            conf.setChave(*remota, compartimento->getUuid());
    }
    return mudou;
}

ResultadoAtualizacao QorTascorDlg::atualizaCacheChaves(const std::shared_ptr<App::QorStatusDlg>& dlg,
                                                       Poco::Task* tarefa, unsigned motivo,
                                                       const std::list<std::string>& contasPedidas)
{
    Poco::Logger& log = logAtualiza();
    const App::Progresso progresso(dlg);
    ResultadoAtualizacao resultado;
    Execucao ex;
    progresso.iniciaEtapa("");
    VudIvaConf& conf = VudIvaConf::getInstance(false);
    const bool virtualizado = conf.iNetCacheVirtualized();
    const bool restricaoIndisponivel = !virtualizado && !conf.suportaRestricaoDeUso();
    const auto motivoEnum = static_cast<AC::Motivo>(motivo);
    std::list<std::string> contas;
    try {
        contas = conf.getListaUsuarios();
        if (!contasPedidas.empty())
            contas.remove_if([&](const std::string& c) {
                return std::find(contasPedidas.begin(), contasPedidas.end(), c) == contasPedidas.end();
            });
        log.information(AC::linhaInicio(motivoEnum, contas.size()));

        std::map<std::string, EstadoConta> base;
        for (const std::string& conta : contas) {
            try {
                EstadoConta estado;
                for (const auto& compartimento : conf.getCompartimentosUsuario(conta, true, false)) {
                    AC::EstadoCompartimento e = AC::estadoDe(*compartimento);
                    for (const auto& chave : compartimento->getChaves())
                        e.chaves.push_back(AC::estadoDe(*chave));
                    estado.antes.push_back(std::move(e));
                }
                estado.possuiBase = conf.possuiBaseAtualizacaoCertificados(conta);
                base.emplace(conta, std::move(estado));
            } catch (const Qor::Exception& e) {
                log.error("Erro ao ler a base da conta " + AC::mascaraDocumento(conta) + ": " + e.fullText());
                ex.registraErro(e.fullText());
            } catch (const Poco::Exception& e) {
                log.error("Erro ao ler a base da conta " + AC::mascaraDocumento(conta) + ": " + e.displayText());
                ex.registraErro(e.displayText());
            }
        }

        std::size_t posicao = 0;
        for (const std::string& conta : contas) {
            const std::string mascarada = AC::mascaraDocumento(conta);
            ex.local = " na conta " + mascarada;
            if (cancelando(tarefa))
                throw ExcecaoOperacaoCancelada(0);
            ++ex.contas;
            if (dlg)
                progresso.alteraTextoEtapa("Obtendo informações de " + std::to_string(++posicao) + " de "
                                           + std::to_string(contas.size()) + " contas.");
            std::string motivoConta;
            const auto naoAtualizada = [&](const std::string& razao) {
                ex.estado = "concluida_com_falhas";
                resultado.estadoContas[conta] = razao;
                log.information(AC::linhaContaNaoAtualizada(conta, razao));
            };
            const auto itBase = base.find(conta);
            if (itBase == base.end()) {
                naoAtualizada("erro");
                continue;
            }

            // Compartments.
            App::Compartimentos servico;
            try {
                const auto guardados = conf.getCompartimentosUsuario(conta, false, false);
                servico = App::OperacoesWebServiceApp::obterTodosCompartimentos(conta, tarefa);
                for (const auto& c : servico) {
                    const auto g = std::find_if(guardados.begin(), guardados.end(),
                                                [&](const auto& x) { return x->getUuid() == c->getUuid(); });
                    if (g == guardados.end()) {
                        conf.setCompartimento(*c, conta);
                        ex.alterou = true;
                        continue;
                    }
                    if (c->getTipo() != API::Credenciais::Credencial::INDEFINIDO && c->getTipo() != (*g)->getTipo()) {
                        conf.setCompartimentoTipo(**g, c->getTipo());
                        ex.alterou = true;
                    }
                    if (c->getTitularNome() != (*g)->getTitularNome() || c->getTitularCpfCnpj() != (*g)->getTitularCpfCnpj()
                        || c->getVinculoRazaoSocial() != (*g)->getVinculoRazaoSocial()
                        || c->getVinculoCnpj() != (*g)->getVinculoCnpj()) {
                        conf.setTitularVinculoCompartimento(*c);
                        ex.alterou = true;
                    }
                }
                for (const auto& g : guardados) {
                    if (std::any_of(servico.begin(), servico.end(), [&](const auto& c) { return c->getUuid() == g->getUuid(); }))
                        continue;
                    KSP::ConfiguradorKSP::getInstance().removeChaves(*g);
                    conf.removeCompartimento(*g);
                    ex.alterou = true;
                }
            } catch (const ExcecaoOperacaoCancelada& e) {
                if (cancelando(tarefa))
                    throw;
                motivoConta = "login_cancelado";
                ex.registraErro(e.fullText());
            } catch (const API::ExcecaoPortalToken& e) {
                motivoConta = "login_nao_concluido";
                ex.registraErro(e.fullText());
            } catch (const std::exception& e) {
                if (ehConexao(e))
                    throw;
                log.error("Erro ao atualizar os compartimentos da conta " + mascarada + ": " + mensagemDeExcecao(e));
                motivoConta = "erro";
                ex.registraErro(mensagemDeExcecao(e));
            }

            // After-snapshot, then the keys of each compartment.
            std::list<AC::EstadoCompartimento> depois;
            if (motivoConta.empty()) {
                for (const auto& c : servico)
                    depois.push_back(AC::estadoDe(*c));
            } else {
                servico.clear();
                try {
                    for (const auto& c : conf.getCompartimentosUsuario(conta, false, false))
                        depois.push_back(AC::estadoDe(*c));
                } catch (const std::exception& e) {
                    log.error("Erro ao ler os compartimentos gravados da conta " + mascarada + ": " + mensagemDeExcecao(e));
                    naoAtualizada(motivoConta);
                    continue;
                }
            }
            std::exception_ptr pendente;
            std::size_t j = 0;
            auto snapshot = depois.begin();
            for (const auto& c : servico) {
                AC::EstadoCompartimento& estadoC = *snapshot++;
                if (cancelando(tarefa)) {
                    pendente = std::make_exception_ptr(ExcecaoOperacaoCancelada(0));
                    break;
                }
                if (c->getTipo() == API::Credenciais::Credencial::INDEFINIDO)
                    continue;
                ex.local = " no compartimento " + c->getUuid() + " da conta " + mascarada;
                if (dlg)
                    progresso.alteraTextoEtapa("Obtendo certificados de " + std::to_string(++j) + " de "
                                               + std::to_string(servico.size()) + " compartimentos.");
                try {
                    App::Chaves chaves;
                    try {
                        chaves = App::OperacoesWebServiceApp::obterChaves(c, tarefa);
                    } catch (const API::ExcecaoCompartimentoInexistente&) {
                        log.notice("Compartimento inexistente: " + c->getUuid());
                        KSP::ConfiguradorKSP::getInstance().removeChaves(*c);
                        conf.removeCompartimento(*c);
                        estadoC.removido = true;
                        ex.alterou = true;
                        continue;
                    } catch (const API::ExcecaoSemAutorizacao&) {
                        log.notice("Compartimento sem autorização: " + c->getUuid());
                        KSP::ConfiguradorKSP::getInstance().removeChaves(*c);
                        conf.removeCompartimento(*c);
                        estadoC.removido = true;
                        ex.alterou = true;
                        continue;
                    }
                    ex.chavesObtidas += chaves.size();
                    std::exception_ptr falhaTroca;
                    if (reconciliaChavesCompartimento(c, chaves, falhaTroca))
                        ex.alterou = true;
                    if (falhaTroca)
                        std::rethrow_exception(falhaTroca);
                    for (const auto& chave : chaves)
                        estadoC.chaves.push_back(AC::estadoDe(*chave));
                    estadoC.chavesObtidas = true;
                } catch (const ExcecaoOperacaoCancelada& e) {
                    if (cancelando(tarefa)) {
                        pendente = std::current_exception();
                    } else {
                        if (motivoConta.empty())
                            motivoConta = "login_cancelado";
                        ex.registraErro(e.fullText());
                    }
                    break;
                } catch (const std::exception& e) {
                    if (ehConexao(e)) {
                        pendente = std::current_exception();
                        break;
                    }
                    log.error("Erro ao atualizar os certificados do compartimento " + c->getUuid() + " da conta "
                              + mascarada + ": " + mensagemDeExcecao(e));
                    if (motivoConta.empty())
                        motivoConta = "erro";
                    ex.registraErro(mensagemDeExcecao(e));
                }
            }

            // The account's report.
            const auto modificacoes = AC::comparaConta(itBase->second.antes, depois);
            for (const auto& m : modificacoes)
                log.information(AC::linhaModificacao(conta, m, !itBase->second.possuiBase));
            for (const auto& c : depois)
                for (const auto& k : c.chaves)
                    log.information(AC::linhaChave(conta, c, k));
            ex.modificacoes += modificacoes.size();
            if (itBase->second.possuiBase)
                ex.modificacoesComBase += modificacoes.size();
            if (pendente)
                std::rethrow_exception(pendente);

            if (!motivoConta.empty()) {
                naoAtualizada(motivoConta);
                continue;
            }
            if (!itBase->second.possuiBase) {
                try {
                    conf.marcaBaseAtualizacaoCertificados(conta);
                } catch (const Poco::Exception& e) {
                    log.error("Erro ao marcar a base da conta " + mascarada + ": " + e.displayText());
                    ex.registraErro(e.displayText());
                    naoAtualizada("erro");
                    continue;
                }
            }
            ++ex.contasAtualizadas;
            resultado.estadoContas[conta] = "";
        }
    } catch (const ExcecaoOperacaoCancelada& e) {
        ex.estado = "cancelada";
        ex.registraErro(e.fullText());
    } catch (const std::exception& e) {
        log.error("Erro ao atualizar os certificados" + ex.local + ": " + mensagemDeExcecao(e));
        ex.estado = "falha";
        ex.registraErro(mensagemDeExcecao(e));
    }

    resultado.decisao = AC::decideMensagem(motivoEnum, ex.estado == "cancelada", virtualizado, restricaoIndisponivel,
                                           ex.modificacoesComBase);
    log.information(AC::linhaFim(ex.estado, ex.modificacoes, ex.contasAtualizadas, ex.contas, resultado.decisao,
                                 virtualizado));
    if (ex.erro.empty()) {
        progresso.concluiEtapa(true, "Obtido " + std::to_string(ex.chavesObtidas) + " chaves.");
        if (dlg)
            dlg->concluiOperacao(true);
    } else {
        progresso.concluiEtapa(false, "Erro: " + ex.erro);
        if (dlg)
            dlg->concluiOperacao(false);
    }
    resultado.houveAlteracao = ex.alterou || ex.modificacoes > 0;
    return resultado;
}

// --- the task ---

QorTascorDlg::AtualizadorCacheDeChaves::AtualizadorCacheDeChaves(Vida vida, int motivo,
                                                                 std::shared_ptr<App::QorStatusDlg> dlg,
                                                                 bool forcaReconstrucao)
    : Poco::Task("AtualizadorCacheDeChaves"), vida_(std::move(vida)), motivo_(motivo), dlg_(std::move(dlg)),
      forcaReconstrucao_(forcaReconstrucao)
{
}

QorTascorDlg::AtualizadorCacheDeChaves::~AtualizadorCacheDeChaves() = default;

void QorTascorDlg::AtualizadorCacheDeChaves::runTask()
{
    // The callbacks hold the liveness token, never the window: the window may be gone when
    // they run.
    const Vida vida = vida_;
    const auto botao = [vida](bool sensivel) {
        CallbackGtk::posta([vida, sensivel] {
            if (QorTascorDlg* janela = *vida)
                gtk_widget_set_sensitive(janela->botaoAtualiza(), sensivel);
        });
    };
    botao(false);
    try {
        const ResultadoAtualizacao r = atualizaCacheChaves(dlg_, this, static_cast<unsigned>(motivo_), {});
        if (forcaReconstrucao_ || r.houveAlteracao)
            CallbackGtk::posta([vida] {
                if (QorTascorDlg* janela = *vida)
                    janela->recarregaLista();
            });
        if (motivo_ == AC::abertura && !isCancelled())
            mensagensAbertura(vida, r);
    } catch (const std::exception& e) {
        Poco::Logger::get("Qor::KMS::Plugin::QorTascorDlg::AtualizadorCacheDeChaves::runTask").error(e.what());
        if (dlg_) {
            dlg_->concluiEtapa(false, std::string("Error: ") + e.what());
            dlg_->concluiOperacao(false);
        }
    }
    botao(true);
}

} // namespace Qor::KMS::Plugin
