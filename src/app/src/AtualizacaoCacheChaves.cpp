#include <Qor/KMS/App/AtualizacaoCacheChaves.h>

#include <Qor/KMS/API/Excecoes.h>
#include <Qor/KMS/App/OperacoesWebServiceApp.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/EscadaDeErros.h>
#include <Qor/KMS/KSP/ConfiguradorKSP.h>
#include <Qor/KMS/OperacoesWebService.h>
#include <Qor/KMS/Plugin/Excecoes.h>
#include <Qor/KMS/Web/Excecoes.h>

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Task.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

namespace Qor::KMS::App {

using Conf::VudIvaConf;
using Plugin::ExcecaoOperacaoCancelada;
using escada::eh;
namespace AC = AtualizacaoCertificados;

namespace {

// The refresh's log, where its change report is read; the main window's refresh has always
// written under this name.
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
    return eh<Web::ExcecaoConexao>(e) || eh<API::ExcecaoConexao>(e);
}

bool ehDoSistemaOuPoco(const std::exception& e)
{
    return eh<Qor::Exception>(e) || eh<Poco::Exception>(e);
}

bool ehQualquer(const std::exception&)
{
    return true;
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

// An enabled key's certificate replaced in the certificate store (removing it there disables
// the key, so the state is written back); a failure keeps the key enabled and goes to the
// holder.
void trocaCertificado(const API::Compartimento& compartimento, const API::Chave& remota, std::exception_ptr& falha)
{
    VudIvaConf& conf = VudIvaConf::getInstance(false);
    KSP::ConfiguradorKSP& ksp = KSP::ConfiguradorKSP::getInstance();
    const std::string& uuid = remota.getUuid();
    try {
        ksp.removeChave(uuid);
        ksp.adicionaCertificado(compartimento, remota);
        conf.setChaveAtiva(uuid, true);
        conf.atualizaCertificadoChave(remota);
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

// --- the refresh ---

// Where in a run an exception was caught.
enum class Fase {
    base,           // reading an account's before-snapshot
    compartimentos, // aligning an account's compartments
    depois,         // reading the stored compartments for the after-snapshot
    obterChaves,    // fetching a compartment's keys
    chaves,         // the key phase of a compartment
    marcaBase,      // writing an account's baseline marker
    execucao,       // the whole run
};

// What the run does once the row's log line, reason and error text are written.
enum class Desfecho {
    Repassa,               // passed on, to the whole run's rows
    Segue,                 // the phase goes on (the next account, step or compartment)
    Pendente,              // kept and rethrown after the account's report; the key phase ends
    EncerraChaves,         // the key phase of the account ends
    ContaNaoAtualizada,    // the account is recorded as not updated with its reason
    CompartimentoRemovido, // the compartment leaves the store; the next compartment follows
    Cancelada,             // the run ends as cancelled
    Falha,                 // the run ends as failed
};

// Whether a row holds only while the task is, or is not, being cancelled.
enum class CondicaoTarefa { indiferente, cancelando, ativa };

// The failures of a run: the first row of the phase that names the exception decides. Texts
// take {conta} (masked), {compartimento} (uuid), {local} (the location text) and {texto} (the
// exception's message). An exception no row of its phase names goes on to the enclosing
// handler.
struct LinhaFalha {
    Fase fase;
    bool (*corresponde)(const std::exception&);
    CondicaoTarefa tarefa;
    Poco::Message::Priority nivel;
    const char* registro; // the log line; nullptr: none
    const char* motivo;   // the account's reason, when it has none yet; nullptr: unchanged
    bool registraErro;    // the run's error text, when it has none yet
    Desfecho desfecho;
};

constexpr auto kErro = Poco::Message::PRIO_ERROR;
constexpr auto kAviso = Poco::Message::PRIO_NOTICE;

const LinhaFalha kFalhas[] = {
    {Fase::base, ehDoSistemaOuPoco, CondicaoTarefa::indiferente, kErro, "Erro ao ler a base da conta {conta}: {texto}",
     nullptr, true, Desfecho::Segue},

    {Fase::compartimentos, eh<ExcecaoOperacaoCancelada>, CondicaoTarefa::cancelando, kErro, nullptr, nullptr, false,
     Desfecho::Repassa},
    {Fase::compartimentos, eh<ExcecaoOperacaoCancelada>, CondicaoTarefa::ativa, kErro, nullptr, "login_cancelado", true,
     Desfecho::Segue},
    {Fase::compartimentos, eh<API::ExcecaoPortalToken>, CondicaoTarefa::indiferente, kErro, nullptr, "login_nao_concluido",
     true, Desfecho::Segue},
    {Fase::compartimentos, ehConexao, CondicaoTarefa::indiferente, kErro, nullptr, nullptr, false, Desfecho::Repassa},
    {Fase::compartimentos, ehQualquer, CondicaoTarefa::indiferente, kErro,
     "Erro ao atualizar os compartimentos da conta {conta}: {texto}", "erro", true, Desfecho::Segue},

    {Fase::depois, ehQualquer, CondicaoTarefa::indiferente, kErro,
     "Erro ao ler os compartimentos gravados da conta {conta}: {texto}", nullptr, false,
     Desfecho::ContaNaoAtualizada},

    {Fase::obterChaves, eh<API::ExcecaoCompartimentoInexistente>, CondicaoTarefa::indiferente, kAviso,
     "Compartimento inexistente: {compartimento}", nullptr, false, Desfecho::CompartimentoRemovido},
    {Fase::obterChaves, eh<API::ExcecaoSemAutorizacao>, CondicaoTarefa::indiferente, kAviso,
     "Compartimento sem autorização: {compartimento}", nullptr, false, Desfecho::CompartimentoRemovido},

    {Fase::chaves, eh<ExcecaoOperacaoCancelada>, CondicaoTarefa::cancelando, kErro, nullptr, nullptr, false,
     Desfecho::Pendente},
    {Fase::chaves, eh<ExcecaoOperacaoCancelada>, CondicaoTarefa::ativa, kErro, nullptr, "login_cancelado", true,
     Desfecho::EncerraChaves},
    {Fase::chaves, ehConexao, CondicaoTarefa::indiferente, kErro, nullptr, nullptr, false, Desfecho::Pendente},
    {Fase::chaves, ehQualquer, CondicaoTarefa::indiferente, kErro,
     "Erro ao atualizar os certificados do compartimento {compartimento} da conta {conta}: {texto}", "erro", true,
     Desfecho::Segue},

    {Fase::marcaBase, eh<Poco::Exception>, CondicaoTarefa::indiferente, kErro, "Erro ao marcar a base da conta {conta}: {texto}",
     "erro", true, Desfecho::ContaNaoAtualizada},

    {Fase::execucao, eh<ExcecaoOperacaoCancelada>, CondicaoTarefa::indiferente, kErro, nullptr, nullptr, true,
     Desfecho::Cancelada},
    {Fase::execucao, ehQualquer, CondicaoTarefa::indiferente, kErro, "Erro ao atualizar os certificados{local}: {texto}",
     nullptr, true, Desfecho::Falha},
};

struct EstadoConta {
    std::list<AC::EstadoCompartimento> antes;
    bool possuiBase = false;
};

// One account while the run is on it.
struct ContaEmCurso {
    std::string conta;
    std::string mascarada;
    const EstadoConta* base = nullptr;
    std::string motivo;
    Compartimentos servico;
    std::list<AC::EstadoCompartimento> depois;
    std::exception_ptr pendente;
    // The compartment whose keys are handled, for the log lines.
    std::string compartimento;
};

// A row's log line: the markers of the model filled in one pass, so that a value holding a
// marker's text stays as it is.
std::string preenche(const char* modelo, const ContaEmCurso* c, const std::string& local, const std::string& texto)
{
    std::string linha;
    for (const char* p = modelo; *p != '\0';) {
        const char* fim = *p == '{' ? std::strchr(p, '}') : nullptr;
        if (fim == nullptr) {
            linha += *p++;
            continue;
        }
        const std::string marca(p + 1, fim);
        if (marca == "conta")
            linha += c ? c->mascarada : std::string();
        else if (marca == "compartimento")
            linha += c ? c->compartimento : std::string();
        else if (marca == "local")
            linha += local;
        else if (marca == "texto")
            linha += texto;
        p = fim + 1;
    }
    return linha;
}

// One run: its working state and its steps.
class Atualizacao {
public:
    Atualizacao(const StatusDlgPtr& dlg, Poco::Task* tarefa, unsigned motivo)
        : dlg_(dlg), progresso_(dlg), tarefa_(tarefa), motivo_(static_cast<AC::Motivo>(motivo))
    {
    }

    ResultadoAtualizacao executa(const std::list<std::string>& contasPedidas);

private:
    std::list<std::string> contasDaExecucao(const std::list<std::string>& pedidas) const;
    void leBases(const std::list<std::string>& contas);
    void atualizaConta(const std::string& conta, std::size_t posicao, std::size_t total);
    void atualizaCompartimentos(ContaEmCurso& c);
    bool fotografaDepois(ContaEmCurso& c);
    void atualizaChaves(ContaEmCurso& c);
    // The compartment's keys fetched and reconciled, or the compartment removed when the
    // service no longer knows it or refuses it.
    void atualizaChavesCompartimento(ContaEmCurso& c, const std::shared_ptr<API::Compartimento>& compartimento,
                                     AC::EstadoCompartimento& estado);
    void relata(const ContaEmCurso& c);
    void conclui(ContaEmCurso& c);
    void naoAtualizada(const std::string& conta, const std::string& razao);
    void removeCompartimento(const API::Compartimento& compartimento, AC::EstadoCompartimento& estado);
    void encerra();

    // The row that names the exception caught in the phase, its log line, reason and error
    // text written; an exception no row names is passed on (call it inside the handler).
    Desfecho trata(Fase fase, const std::exception& e, ContaEmCurso* c);
    void registraErro(const std::string& texto)
    {
        if (erro_.empty())
            erro_ = texto;
    }

    StatusDlgPtr dlg_;
    const Progresso progresso_;
    Poco::Task* tarefa_;
    const AC::Motivo motivo_;
    VudIvaConf* conf_ = nullptr;
    bool virtualizado_ = false;
    bool restricaoIndisponivel_ = false;
    ResultadoAtualizacao resultado_;

    std::string estado_ = "concluida";
    std::string erro_;
    std::string local_;
    bool alterou_ = false;
    std::uint64_t contas_ = 0, contasAtualizadas_ = 0, chavesObtidas_ = 0, modificacoes_ = 0,
                  modificacoesComBase_ = 0;
    std::map<std::string, EstadoConta> bases_;
};

Desfecho Atualizacao::trata(Fase fase, const std::exception& e, ContaEmCurso* c)
{
    for (const LinhaFalha& l : kFalhas) {
        if (l.fase != fase || !l.corresponde(e))
            continue;
        if ((l.tarefa == CondicaoTarefa::cancelando && !cancelando(tarefa_)) || (l.tarefa == CondicaoTarefa::ativa && cancelando(tarefa_)))
            continue;
        const std::string texto = mensagemDeExcecao(e);
        if (l.registro != nullptr) {
            Poco::Logger& log = logAtualiza();
            log.log(Poco::Message(log.name(), preenche(l.registro, c, local_, texto), l.nivel));
        }
        if (l.motivo != nullptr && c != nullptr && c->motivo.empty())
            c->motivo = l.motivo;
        if (l.registraErro)
            registraErro(texto);
        return l.desfecho;
    }
    throw;
}

std::list<std::string> Atualizacao::contasDaExecucao(const std::list<std::string>& pedidas) const
{
    std::list<std::string> contas = conf_->getListaUsuarios();
    if (!pedidas.empty())
        contas.remove_if([&](const std::string& c) { return std::find(pedidas.begin(), pedidas.end(), c) == pedidas.end(); });
    return contas;
}

// Each account's compartments and keys as stored before the run, and whether it has its
// baseline.
void Atualizacao::leBases(const std::list<std::string>& contas)
{
    for (const std::string& conta : contas) {
        ContaEmCurso c;
        c.mascarada = AC::mascaraDocumento(conta);
        try {
            EstadoConta estado;
            for (const auto& compartimento : conf_->getCompartimentosUsuario(conta, true, false)) {
                AC::EstadoCompartimento e = AC::estadoDe(*compartimento);
                for (const auto& chave : compartimento->getChaves())
                    e.chaves.push_back(AC::estadoDe(*chave));
                estado.antes.push_back(std::move(e));
            }
            estado.possuiBase = conf_->possuiBaseAtualizacaoCertificados(conta);
            bases_.emplace(conta, std::move(estado));
        } catch (const std::exception& e) {
            trata(Fase::base, e, &c);
        }
    }
}

void Atualizacao::naoAtualizada(const std::string& conta, const std::string& razao)
{
    estado_ = "concluida_com_falhas";
    resultado_.estadoContas[conta] = razao;
    logAtualiza().information(AC::linhaContaNaoAtualizada(conta, razao));
}

void Atualizacao::removeCompartimento(const API::Compartimento& compartimento, AC::EstadoCompartimento& estado)
{
    KSP::ConfiguradorKSP::getInstance().removeChaves(compartimento);
    conf_->removeCompartimento(compartimento);
    estado.removido = true;
    alterou_ = true;
}

// The service's compartments of the account: new ones stored, kind and holder aligned, gone
// ones removed with their certificates.
void Atualizacao::atualizaCompartimentos(ContaEmCurso& c)
{
    try {
        const auto guardados = conf_->getCompartimentosUsuario(c.conta, false, false);
        c.servico = OperacoesWebServiceApp::obterTodosCompartimentos(c.conta, tarefa_);
        for (const auto& s : c.servico) {
            const auto g = std::find_if(guardados.begin(), guardados.end(),
                                        [&](const auto& x) { return x->getUuid() == s->getUuid(); });
            if (g == guardados.end()) {
                conf_->setCompartimento(*s, c.conta);
                alterou_ = true;
                continue;
            }
            if (s->getTipo() != API::Credenciais::Credencial::INDEFINIDO && s->getTipo() != (*g)->getTipo()) {
                conf_->setCompartimentoTipo(**g, s->getTipo());
                alterou_ = true;
            }
            if (s->getTitularNome() != (*g)->getTitularNome() || s->getTitularCpfCnpj() != (*g)->getTitularCpfCnpj()
                || s->getVinculoRazaoSocial() != (*g)->getVinculoRazaoSocial()
                || s->getVinculoCnpj() != (*g)->getVinculoCnpj()) {
                conf_->setTitularVinculoCompartimento(*s);
                alterou_ = true;
            }
        }
        for (const auto& g : guardados) {
            if (std::any_of(c.servico.begin(), c.servico.end(),
                            [&](const auto& s) { return s->getUuid() == g->getUuid(); }))
                continue;
            KSP::ConfiguradorKSP::getInstance().removeChaves(*g);
            conf_->removeCompartimento(*g);
            alterou_ = true;
        }
    } catch (const std::exception& e) {
        if (trata(Fase::compartimentos, e, &c) == Desfecho::Repassa)
            throw;
    }
}

// The after-snapshot: the service's compartments, or, when the account has a reason already,
// the stored ones (and no keys are fetched). False when the account was recorded as not
// updated.
bool Atualizacao::fotografaDepois(ContaEmCurso& c)
{
    if (c.motivo.empty()) {
        for (const auto& s : c.servico)
            c.depois.push_back(AC::estadoDe(*s));
        return true;
    }
    c.servico.clear();
    try {
        for (const auto& s : conf_->getCompartimentosUsuario(c.conta, false, false))
            c.depois.push_back(AC::estadoDe(*s));
        return true;
    } catch (const std::exception& e) {
        trata(Fase::depois, e, &c);
        naoAtualizada(c.conta, c.motivo);
        return false;
    }
}

void Atualizacao::atualizaChavesCompartimento(ContaEmCurso& c, const std::shared_ptr<API::Compartimento>& compartimento,
                                              AC::EstadoCompartimento& estado)
{
    Chaves chaves;
    try {
        chaves = OperacoesWebServiceApp::obterChaves(compartimento, tarefa_);
    } catch (const std::exception& e) {
        trata(Fase::obterChaves, e, &c);
        removeCompartimento(*compartimento, estado);
        return;
    }
    chavesObtidas_ += chaves.size();
    std::exception_ptr falhaTroca;
    if (reconciliaChaves(compartimento, chaves, kReconciliacaoCompleta, falhaTroca))
        alterou_ = true;
    if (falhaTroca)
        std::rethrow_exception(falhaTroca);
    for (const auto& chave : chaves)
        estado.chaves.push_back(AC::estadoDe(*chave));
    estado.chavesObtidas = true;
}

// The keys of each service compartment the account has, with its after-snapshot in step.
void Atualizacao::atualizaChaves(ContaEmCurso& c)
{
    std::size_t j = 0;
    auto estado = c.depois.begin();
    for (const auto& compartimento : c.servico) {
        AC::EstadoCompartimento& estadoC = *estado++;
        if (cancelando(tarefa_)) {
            c.pendente = std::make_exception_ptr(ExcecaoOperacaoCancelada(0));
            return;
        }
        if (compartimento->getTipo() == API::Credenciais::Credencial::INDEFINIDO)
            continue;
        c.compartimento = compartimento->getUuid();
        local_ = " no compartimento " + c.compartimento + " da conta " + c.mascarada;
        if (dlg_)
            progresso_.alteraTextoEtapa("Obtendo certificados de " + std::to_string(++j) + " de "
                                        + std::to_string(c.servico.size()) + " compartimentos.");
        try {
            atualizaChavesCompartimento(c, compartimento, estadoC);
        } catch (const std::exception& e) {
            switch (trata(Fase::chaves, e, &c)) {
            case Desfecho::Pendente:
                c.pendente = std::current_exception();
                return;
            case Desfecho::EncerraChaves:
                return;
            default:
                break;
            }
        }
    }
}

// The account's change report in the log.
void Atualizacao::relata(const ContaEmCurso& c)
{
    Poco::Logger& log = logAtualiza();
    const auto modificacoes = AC::comparaConta(c.base->antes, c.depois);
    for (const auto& m : modificacoes)
        log.information(AC::linhaModificacao(c.conta, m, !c.base->possuiBase));
    for (const auto& s : c.depois)
        for (const auto& k : s.chaves)
            log.information(AC::linhaChave(c.conta, s, k));
    modificacoes_ += modificacoes.size();
    if (c.base->possuiBase)
        modificacoesComBase_ += modificacoes.size();
}

// The account's outcome: not updated with its reason, or updated (its baseline written the
// first time).
void Atualizacao::conclui(ContaEmCurso& c)
{
    if (c.motivo.empty() && !c.base->possuiBase) {
        try {
            conf_->marcaBaseAtualizacaoCertificados(c.conta);
        } catch (const std::exception& e) {
            trata(Fase::marcaBase, e, &c);
        }
    }
    if (!c.motivo.empty()) {
        naoAtualizada(c.conta, c.motivo);
        return;
    }
    ++contasAtualizadas_;
    resultado_.estadoContas[c.conta] = "";
}

void Atualizacao::atualizaConta(const std::string& conta, std::size_t posicao, std::size_t total)
{
    ContaEmCurso c;
    c.conta = conta;
    c.mascarada = AC::mascaraDocumento(conta);
    local_ = " na conta " + c.mascarada;
    if (cancelando(tarefa_))
        throw ExcecaoOperacaoCancelada(0);
    ++contas_;
    if (dlg_)
        progresso_.alteraTextoEtapa("Obtendo informações de " + std::to_string(posicao) + " de "
                                    + std::to_string(total) + " contas.");
    const auto base = bases_.find(conta);
    if (base == bases_.end()) {
        naoAtualizada(conta, "erro");
        return;
    }
    c.base = &base->second;

    atualizaCompartimentos(c);
    if (!fotografaDepois(c))
        return;
    atualizaChaves(c);
    relata(c);
    if (c.pendente)
        std::rethrow_exception(c.pendente);
    conclui(c);
}

// The closing: the decision about the message, the last report line, the progress's end.
void Atualizacao::encerra()
{
    resultado_.decisao = AC::decideMensagem(motivo_, estado_ == "cancelada", virtualizado_, restricaoIndisponivel_,
                                            modificacoesComBase_);
    logAtualiza().information(
        AC::linhaFim(estado_, modificacoes_, contasAtualizadas_, contas_, resultado_.decisao, virtualizado_));
    if (erro_.empty()) {
        progresso_.concluiEtapa(true, "Obtido " + std::to_string(chavesObtidas_) + " chaves.");
        if (dlg_)
            dlg_->concluiOperacao(true);
    } else {
        progresso_.concluiEtapa(false, "Erro: " + erro_);
        if (dlg_)
            dlg_->concluiOperacao(false);
    }
    resultado_.houveAlteracao = alterou_ || modificacoes_ > 0;
}

ResultadoAtualizacao Atualizacao::executa(const std::list<std::string>& contasPedidas)
{
    progresso_.iniciaEtapa("");
    conf_ = &VudIvaConf::getInstance(false);
    virtualizado_ = conf_->iNetCacheVirtualized();
    restricaoIndisponivel_ = !virtualizado_ && !conf_->suportaRestricaoDeUso();
    try {
        const std::list<std::string> contas = contasDaExecucao(contasPedidas);
        logAtualiza().information(AC::linhaInicio(motivo_, contas.size()));
        leBases(contas);
        std::size_t posicao = 0;
        for (const std::string& conta : contas)
            atualizaConta(conta, ++posicao, contas.size());
    } catch (const std::exception& e) {
        estado_ = trata(Fase::execucao, e, nullptr) == Desfecho::Cancelada ? "cancelada" : "falha";
    }
    encerra();
    return resultado_;
}

} // namespace

ResultadoAtualizacao atualizaCacheChaves(const StatusDlgPtr& dlg, Poco::Task* tarefa, unsigned motivo,
                                         const std::list<std::string>& contas)
{
    return Atualizacao(dlg, tarefa, motivo).executa(contas);
}

bool reconciliaChaves(const std::shared_ptr<API::Compartimento>& compartimento,
                      const std::list<std::shared_ptr<API::Chave>>& chavesServico, const OpcoesReconciliacao& opcoes,
                      std::exception_ptr& falha)
{
    VudIvaConf& conf = VudIvaConf::getInstance(false);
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
        if (local->getIdentificador() != remota->getIdentificador()) {
            conf.setIdentificadorChave(remota->getUuid(), remota->getIdentificador());
            mudou = true;
        }
        if (OperacoesWebService::reconciliaRestricaoDeUso(conf, *compartimento, *local, *remota))
            mudou = true;
        if (!opcoes.trocaCertificados || !local->getCertificado() || !remota->getCertificado()
            || local->getCertificado()->getEncoded() == remota->getCertificado()->getEncoded())
            continue;
        mudou = true;
        if (local->isHabilitado())
            trocaCertificado(*compartimento, *remota, falha);
        else
            conf.atualizaCertificadoChave(*remota);
    }
    for (const std::string& uuid : removidas) {
        if (opcoes.retiraDoRepositorio)
            KSP::ConfiguradorKSP::getInstance().removeChave(uuid);
        conf.removeChave(uuid);
    }
    for (const std::string& uuid : novas) {
        const auto remota = procura(chavesServico, uuid);
        if (remota->getCertificado())
            KSP::ConfiguradorKSP::getInstance().adicionaCertificado(*compartimento, *remota);
        else
            conf.setChave(*remota, compartimento->getUuid());
    }
    return mudou;
}

} // namespace Qor::KMS::App
