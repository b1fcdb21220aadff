#include <Qor/KMS/App/AprovacaoCelular.h>

#include <Qor/Exception.h>
#include <Qor/KMS/API/Excecoes.h>
#include <Qor/KMS/API/KMSService.h>
#include <Qor/KMS/API/TermoDeAutorizacao.h>
#include <Qor/KMS/API/TermoDePreAutorizacao.h>
#include <Qor/KMS/App/CascataDeErros.h>
#include <Qor/KMS/AssinadorToken.h>
#include <Qor/KMS/Conf/InstallConf.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/OperacoesWebService.h>
#include <Qor/KMS/Plugin/Excecoes.h>
#include <Qor/KMS/Plugin/Gui.h>
#include <Qor/KMS/Web/Excecoes.h>
#include <Qor/Platform/Clock.h>
#include <Qor/Portal/Excecoes.h>

#include <Poco/Logger.h>
#include <Poco/TaskManager.h>

#include <openssl/sha.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace Qor::KMS::App {

namespace {

// The tasks log under the names the phone dialog has always used.
Poco::Logger& logDe(const char* funcao)
{
    return Poco::Logger::get(std::string("Qor::KMS::Plugin::") + funcao);
}

// A request that the service holds open answers "nothing yet" after its wait; one that
// answers at once must not make the monitor hammer it.
constexpr std::chrono::milliseconds kIntervaloMinimo{1000};
// The phone's wait the service is asked to hold a poll open, in seconds.
constexpr std::uint32_t kEsperaServico = 3;
// Monitors kept per approval: a fourth send cancels the oldest.
constexpr std::size_t kMaximoMonitores = 3;
// Uses of a pre-authorisation made on the phone.
constexpr std::uint32_t kUsosPreAutorizacao = 10000000;

// Guards every approval's `aberta` together with the writing of its result.
std::mutex& trava()
{
    static std::mutex m;
    return m;
}

// What the log may say of a token: enough to tell two apart, nothing to sign with.
std::string resumo(const std::string& segredo)
{
    unsigned char hash[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(segredo.data()), segredo.size(), hash);
    char texto[9];
    std::snprintf(texto, sizeof texto, "%02x%02x%02x%02x", hash[0], hash[1], hash[2], hash[3]);
    return texto;
}

// Sleeps what is left of the minimum interval since the request began; true when the task was
// cancelled meanwhile.
template <typename Dormir>
bool aguardaIntervalo(std::chrono::steady_clock::time_point inicio, Dormir dormir)
{
    const auto passou = std::chrono::steady_clock::now() - inicio;
    if (passou >= kIntervaloMinimo)
        return false;
    return dormir(std::chrono::duration_cast<std::chrono::milliseconds>(kIntervaloMinimo - passou).count());
}

bool vazia(const std::list<std::vector<unsigned char>>& assinaturas)
{
    return assinaturas.empty();
}

bool vazia(const std::shared_ptr<API::Credenciais::TokenAssinatura>& token)
{
    return !token;
}

// A failure that says nothing of the request, which the service still holds: the network (a
// dropped TLS connection reads as a TLS error), a slow or failing service, a renewal of the
// login longer than this poll waits (it goes on, and the next poll joins it). The next poll may
// get through; polling costs the user nothing meanwhile.
bool passageira(const std::exception& e)
{
    return dynamic_cast<const API::ExcecaoConexao*>(&e) || dynamic_cast<const Web::ExcecaoConexao*>(&e)
           || dynamic_cast<const API::ExcecaoErroDeServidor*>(&e)
           || dynamic_cast<const Portal::ExcecaoPortalDemorado*>(&e);
}

// Asks the service until its answer holds something, the task is cancelled or the approval
// closed; nothing when it stopped. Each poll carries the account's current portal token,
// renewed when it expired or when the service refuses it as expired, for the request waits
// at the service for as long as the phone takes, longer than a token lives. A passing failure
// counts as "nothing yet"; any other ends the polling.
template <typename Pergunta, typename Dormir>
auto sondaAteResposta(Poco::Task& tarefa, const AprovacaoCelular& aprovacao, const char* funcao, Pergunta pergunta,
                      Dormir dormir) -> decltype(pergunta(std::declval<const API::AutenticacaoQOrCloud&>()))
{
    decltype(pergunta(std::declval<const API::AutenticacaoQOrCloud&>())) resposta{};
    while (vazia(resposta) && !tarefa.isCancelled() && aprovacao.aberta()) {
        const auto inicio = std::chrono::steady_clock::now();
        try {
            OperacoesWebService::comTokenDoPortal(aprovacao.dados().compartimento, &tarefa,
                                                  [&](const API::AutenticacaoQOrCloud& portal) {
                                                      resposta = pergunta(portal);
                                                  });
        } catch (const std::exception& e) {
            if (!passageira(e))
                throw;
            logDe(funcao).warning(std::string("[OTP] Consulta da aprovação falhou; consultando de novo: ")
                                  + e.what());
        }
        if (vazia(resposta) && aguardaIntervalo(inicio, dormir))
            return {};
    }
    return resposta;
}

// The request, made again after each answer that the service holds as many pre-authorisations
// as it allows, once the user chose.
template <typename Pedir, typename Escolhe>
auto repeteNoMaximo(Pedir pedir, Escolhe escolhe) -> decltype(pedir())
{
    for (;;) {
        try {
            return pedir();
        } catch (const API::ExcecaoMaximoTokenPreAutorizacao& e) {
            escolhe(e);
        }
    }
}

// One request of each kind at a time in the process.
std::mutex& travaEnvio()
{
    static std::mutex m;
    return m;
}

std::mutex& travaQrCode()
{
    static std::mutex m;
    return m;
}

// A request of its kind is being made for another approval: this one is dropped, not queued.
struct EmCurso : std::runtime_error {
    EmCurso() : std::runtime_error("outra solicitação do mesmo tipo ainda em curso") {}
};

// A task's request to the service, made alone in the process under the lock of its kind; the
// lock is let go before the error ladder asks the user anything, and an approval no longer
// waiting hears nothing of its request's fate.
class Vez : public escada::Pedinte {
public:
    Vez(std::mutex& tipo, const AprovacaoCelular& aprovacao, Poco::Task& tarefa)
        : tipo_(tipo), aprovacao_(aprovacao), tarefa_(tarefa)
    {
    }
    bool aguarda() const override { return aprovacao_.aberta() && !tarefa_.isCancelled(); }
    void naVez(const std::function<void()>& pedido) override
    {
        std::unique_lock<std::mutex> l(tipo_, std::try_to_lock);
        if (!l.owns_lock())
            throw EmCurso();
        if (!aguarda())
            throw Plugin::ExcecaoOperacaoCancelada();
        pedido();
    }
    Poco::Task* tarefa() const override { return &tarefa_; }

private:
    std::mutex& tipo_;
    const AprovacaoCelular& aprovacao_;
    Poco::Task& tarefa_;
};

} // namespace

AprovacaoCelular::AprovacaoCelular(Dados dados, Relatos relatos)
    : dados_(std::move(dados)), relatos_(std::move(relatos)), tipo_(dados_.tipo)
{
}

std::function<bool()> AprovacaoCelular::desistencia(const Poco::Task& tarefa) const
{
    return [this, &tarefa] { return !aberta_ || tarefa.isCancelled(); };
}

bool AprovacaoCelular::encerra()
{
    std::lock_guard<std::mutex> l(trava());
    return aberta_.exchange(false);
}

bool AprovacaoCelular::envia(const Pedido& pedido)
{
    if (enviando_)
        return false;
    return inicia(enviando_, new EnviadorTermo(shared_from_this(), pedido, ++envios_));
}

bool AprovacaoCelular::solicitaQrCode(const Pedido& pedido)
{
    return inicia(solicitandoQrCode_, new SolicitadorQrCode(shared_from_this(), pedido));
}

bool AprovacaoCelular::inicia(std::atomic<bool>& emCurso, Poco::AutoPtr<Poco::Task> tarefa)
{
    if (emCurso.exchange(true))
        return false;
    {
        std::lock_guard<std::mutex> l(travaTarefas_);
        // Finished tasks need no cancel.
        todasTarefas_.remove_if(
            [](const Poco::AutoPtr<Poco::Task>& t) { return t->state() == Poco::Task::TASK_FINISHED; });
        todasTarefas_.push_back(tarefa);
    }
    try {
        Plugin::Gui::getTaskManager().start(tarefa.duplicate());
    } catch (...) {
        emCurso = false;
        throw;
    }
    return true;
}

void AprovacaoCelular::cancelaTarefas()
{
    std::lock_guard<std::mutex> l(travaTarefas_);
    for (auto& tarefa : todasTarefas_)
        tarefa->cancel();
    todasTarefas_.clear();
    monitores_.clear();
}

std::list<Poco::AutoPtr<Poco::Task>> AprovacaoCelular::monitores() const
{
    std::lock_guard<std::mutex> l(travaTarefas_);
    return monitores_;
}

// --- the steps ---

Poco::AutoPtr<Poco::Task> AprovacaoCelular::registraPedido(Pedido& pedido, std::uint64_t envio,
                                                           escada::Pedinte& vez)
{
    Conf::VudIvaConf::getInstance(false).getKmsService(true);
    return repeteNoMaximo(
        [&]() -> Poco::AutoPtr<Poco::Task> {
            if (pedido.segundos != 0 || !dados_.contexto) {
                const API::ContextoDeAssinatura chave(dados_.identificadorChave, dados_.uuidChave, true);
                const API::TermoDePreAutorizacao termo(dados_.aplicacao, pedido.descricao, kUsosPreAutorizacao,
                                                       pedido.segundos, chave);
                API::PreparoPreAutorizacao preparo =
                    OperacoesWebService::prepararPreAutorizacao(dados_.compartimento, termo, &vez);
                logDe("EnviadorTermo::realizaSolicitacao").information("[OTP][SEND] WS lote retornou.");
                return new MonitorRealizacaoPreAutorizacao(std::move(preparo), shared_from_this(), pedido, envio);
            }
            API::ContextoDeAssinatura contexto(*dados_.contexto);
            std::string uuid = OperacoesWebService::prepararAssinaturaOtp(
                dados_.compartimento, contexto, API::TermoDeAutorizacao(dados_.aplicacao, pedido.descricao), &vez);
            logDe("EnviadorTermo::realizaSolicitacao").information("[OTP][SEND] WS individual retornou.");
            return new MonitorRealizacaoAssinatura(std::move(uuid), shared_from_this(), pedido, envio);
        },
        [&](const std::exception& e) { escolheNoMaximo(pedido, vez, e); });
}

void AprovacaoCelular::escolheNoMaximo(Pedido& pedido, escada::Pedinte& vez, const std::exception& e)
{
    // Given up meanwhile: nobody is asked.
    if (!vez.aguarda())
        std::rethrow_exception(std::current_exception());
    auto tipo = static_cast<Plugin::TipoDlgAssinatura>(tipo_.load());
    API::Compartimento compartimento = dados_.compartimento;
    escada::Situacao situacao{logDe("AprovacaoCelular::escolheNoMaximo"), compartimento, "Aprovação no celular"};
    situacao.uuidChave = dados_.uuidChave;
    situacao.tipoDlg = &tipo;
    if (tipo == Plugin::DLG_PRE_AUTORIZACAO)
        situacao.revogaTodos = cascata::revogaOuDesiste(
            [](const API::Compartimento& c) { return OperacoesWebService::removeTodosTokensAssinatura(c); });
    try {
        escada::excedidoMaxPreAuth(situacao, e);
    } catch (const Plugin::ExcecaoOperacaoCancelada&) {
        // "Cancelar" gives the whole approval up, as it gives up a signature.
        if (encerra() && relatos_.desistida)
            relatos_.desistida();
        throw;
    }
    if (tipo != Plugin::DLG_ASSINATURA_SEM_PRE_AUTORIZACAO)
        return;
    pedido.segundos = 0;
    if (tipo_.exchange(tipo) != tipo && aberta_ && relatos_.semPreAutorizacao)
        relatos_.semPreAutorizacao();
}

bool AprovacaoCelular::acompanha(Poco::AutoPtr<Poco::Task> monitor)
{
    {
        std::lock_guard<std::mutex> l(trava());
        if (!aberta_)
            return false;
        std::lock_guard<std::mutex> t(travaTarefas_);
        todasTarefas_.push_back(monitor);
        monitores_.push_back(monitor);
        if (monitores_.size() > kMaximoMonitores) {
            monitores_.front()->cancel();
            monitores_.pop_front();
        }
    }
    Plugin::Gui::getTaskManager().start(monitor.duplicate());
    return true;
}

ByteArray AprovacaoCelular::obtemQrCode(Pedido& pedido, escada::Pedinte& vez)
{
    if (Conf::InstallConf::getValue("AUTENTICACAO_OTP_OFFLINE_EXIBE_QRCODE") != "1"
        || Conf::InstallConf::getValue("CUSTOMIZACAO_ID") == "velmora")
        return ByteArray();
    const API::ContextoDeAssinatura contexto =
        dados_.contexto ? *dados_.contexto
                        : API::ContextoDeAssinatura(dados_.identificadorChave, dados_.uuidChave, true);
    return repeteNoMaximo(
        [&] {
            return OperacoesWebService::obtemQrCode(
                contexto, API::TermoDeAutorizacao(dados_.aplicacao, pedido.descricao), pedido.segundos, &vez);
        },
        [&](const std::exception& e) { escolheNoMaximo(pedido, vez, e); });
}

bool AprovacaoCelular::toma(const Pedido& pedido, const std::function<void()>& guarda)
{
    std::lock_guard<std::mutex> l(trava());
    if (!aberta_)
        return false;
    guarda();
    pedidoConcluido_ = pedido;
    aberta_ = false;
    return true;
}

bool AprovacaoCelular::tomaAssinaturas(std::list<std::vector<unsigned char>> assinaturas, const Pedido& pedido)
{
    return toma(pedido, [&] { assinaturas_ = std::move(assinaturas); });
}

bool AprovacaoCelular::tomaToken(std::shared_ptr<API::Credenciais::TokenAssinatura> token, const Pedido& pedido)
{
    return toma(pedido, [&] { token_ = std::move(token); });
}

bool AprovacaoCelular::tomaQrCode(ByteArray qrCode, const Pedido& pedido)
{
    return toma(pedido, [&] { qrCode_ = std::make_shared<ByteArray>(std::move(qrCode)); });
}

void AprovacaoCelular::relata(Etapa etapa) const
{
    if (aberta_ && relatos_.etapa)
        relatos_.etapa(etapa);
}

void AprovacaoCelular::relataFimDoPedido(std::uint64_t envio, const Poco::Task& monitor) const
{
    // A request given up says nothing; an older one's end says nothing of the newest's.
    if (monitor.isCancelled() || envio != envios_)
        return;
    relata(Etapa::ErroEnvio);
}

void AprovacaoCelular::relataConclusao() const
{
    if (relatos_.concluida)
        relatos_.concluida();
}

// --- the tasks ---

EnviadorTermo::EnviadorTermo(AprovacaoCelularPtr aprovacao, AprovacaoCelular::Pedido pedido, std::uint64_t envio)
    : Poco::Task("SolicitaTermo"), aprovacao_(std::move(aprovacao)), pedido_(std::move(pedido)), envio_(envio)
{
}

void EnviadorTermo::runTask()
{
    const Plugin::Gui::Desistencia desistencia(aprovacao_->desistencia(*this));
    std::optional<AprovacaoCelular::Etapa> fim = AprovacaoCelular::Etapa::ErroEnvio;
    try {
        fim = realizaSolicitacao();
    } catch (const std::exception& e) {
        logDe("EnviadorTermo::runTask").error(e.what());
    } catch (...) {
    }
    // The approval may send again before it hears how this send ended.
    aprovacao_->enviando_ = false;
    if (fim)
        aprovacao_->relata(*fim);
}

std::optional<AprovacaoCelular::Etapa> EnviadorTermo::realizaSolicitacao()
{
    using Etapa = AprovacaoCelular::Etapa;
    if (!aprovacao_->aberta())
        return std::nullopt;
    aprovacao_->relata(Etapa::Enviando);
    Vez vez(travaEnvio(), *aprovacao_, *this);
    try {
        // The network work runs without the approvals' mutex: a cancel never waits for it.
        if (!aprovacao_->acompanha(aprovacao_->registraPedido(pedido_, envio_, vez)))
            return std::nullopt;
        return Etapa::Enviado;
    } catch (const EmCurso&) {
        logDe("EnviadorTermo::runTask").warning("[OTP][SEND] Solicitação não enviada: outra ainda em envio.");
        return Etapa::EnvioOcupado;
    } catch (const Portal::ExcecaoPortalDemorado& e) {
        logDe("EnviadorTermo::realizaSolicitacao").warning(std::string("[OTP][SEND] ") + e.what());
        return Etapa::ErroEnvioDemorado;
    } catch (const API::ExcecaoTimeout& e) {
        logDe("EnviadorTermo::realizaSolicitacao").warning(std::string("[OTP][SEND] ") + escada::textoDe(e));
        return Etapa::ErroEnvioSemResposta;
    } catch (const Qor::Exception& e) {
        logDe("EnviadorTermo::realizaSolicitacao")
            .error("[OTP][SEND] Qor::Exception: " + e.message() + " this="
                   + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + " dlg="
                   + std::to_string(reinterpret_cast<std::uintptr_t>(aprovacao_.get())) + " ativo="
                   + (aprovacao_->aberta() ? "1" : "0"));
        return Etapa::ErroEnvio;
    } catch (const std::exception& e) {
        // Whatever failed, the user sees the send failed and may send again.
        logDe("EnviadorTermo::realizaSolicitacao").error(std::string("[OTP][SEND] ") + e.what());
        return Etapa::ErroEnvio;
    }
}

MonitorRealizacaoAssinatura::MonitorRealizacaoAssinatura(std::string uuid, AprovacaoCelularPtr aprovacao,
                                                         AprovacaoCelular::Pedido pedido, std::uint64_t envio)
    : Poco::Task("monitorAssinatura"), uuid_(std::move(uuid)), aprovacao_(std::move(aprovacao)),
      pedido_(std::move(pedido)), envio_(envio)
{
}

void MonitorRealizacaoAssinatura::runTask()
{
    const Plugin::Gui::Desistencia desistencia(aprovacao_->desistencia(*this));
    try {
        const auto servico = Conf::VudIvaConf::getInstance(false).getKmsService(true);
        auto assinaturas = sondaAteResposta(
            *this, *aprovacao_, "MonitorRealizacaoAssinatura::runTask",
            [&](const API::AutenticacaoQOrCloud& portal) {
                return servico->obterAssinatura(uuid_, kEsperaServico, portal);
            },
            [this](long ms) { return sleep(ms); });
        if (assinaturas.empty() || !aprovacao_->tomaAssinaturas(std::move(assinaturas), pedido_))
            return;
        aprovacao_->relataConclusao();
    } catch (const std::exception& e) {
        logDe("MonitorRealizacaoAssinatura::runTask").error(std::string("[OTP] ") + escada::textoDe(e));
        aprovacao_->relataFimDoPedido(envio_, *this);
    }
}

MonitorRealizacaoPreAutorizacao::MonitorRealizacaoPreAutorizacao(API::PreparoPreAutorizacao preparo,
                                                                 AprovacaoCelularPtr aprovacao,
                                                                 AprovacaoCelular::Pedido pedido, std::uint64_t envio)
    : Poco::Task("monitorPreAutorizacao"), preparo_(std::move(preparo)), aprovacao_(std::move(aprovacao)),
      pedido_(std::move(pedido)), envio_(envio)
{
}

void MonitorRealizacaoPreAutorizacao::runTask()
{
    const Plugin::Gui::Desistencia desistencia(aprovacao_->desistencia(*this));
    try {
        const auto servico = Conf::VudIvaConf::getInstance(false).getKmsService(true);
        const auto token = sondaAteResposta(
            *this, *aprovacao_, "MonitorRealizacaoPreAutorizacao::runTask",
            [&](const API::AutenticacaoQOrCloud& portal) {
                return servico->obterPreAutorizacao(preparo_, kEsperaServico, portal);
            },
            [this](long ms) { return sleep(ms); });
        if (!token || !aprovacao_->tomaToken(token, pedido_))
            return;
        const API::TermoDePreAutorizacao& termo = preparo_.getTermo();
        logDe("MonitorRealizacaoPreAutorizacao::runTask")
            .information("[KMS][TOKEN] Pre-autorizacao recebida via smartphone. chave=" + termo.uuidChave()
                         + " token=" + resumo(token->getValor()));
        // The manager's pre-authorisation of a key is for every application. A signature's
        // grant is for the application that asked: its own process keeps it, under its name.
        if (aprovacao_->dados().tipo == Plugin::DLG_PRE_AUTORIZACAO) {
            const std::int64_t validade = Platform::Clock::now() + termo.getValidadeSegundos();
            AssinadorToken::getInstance().adicionaToken(termo.uuidChave(), token, validade, true);
        }
        aprovacao_->relataConclusao();
    } catch (const std::exception& e) {
        logDe("MonitorRealizacaoPreAutorizacao::runTask").error(std::string("[OTP] ") + escada::textoDe(e));
        aprovacao_->relataFimDoPedido(envio_, *this);
    }
}

SolicitadorQrCode::SolicitadorQrCode(AprovacaoCelularPtr aprovacao, AprovacaoCelular::Pedido pedido)
    : Poco::Task("SolicitadorQrCode"), aprovacao_(std::move(aprovacao)), pedido_(std::move(pedido))
{
}

void SolicitadorQrCode::runTask()
{
    const Plugin::Gui::Desistencia desistencia(aprovacao_->desistencia(*this));
    std::optional<AprovacaoCelular::Etapa> fim = AprovacaoCelular::Etapa::ErroQrCode;
    try {
        fim = solicitaQrCode();
    } catch (...) {
    }
    aprovacao_->solicitandoQrCode_ = false;
    if (fim)
        aprovacao_->relata(*fim);
}

std::optional<AprovacaoCelular::Etapa> SolicitadorQrCode::solicitaQrCode()
{
    using Etapa = AprovacaoCelular::Etapa;
    if (!aprovacao_->aberta())
        return std::nullopt;
    // The user waits on the dialog while the service (or the login service) answers.
    aprovacao_->relata(Etapa::ObtendoQrCode);
    Vez vez(travaQrCode(), *aprovacao_, *this);
    try {
        if (aprovacao_->tomaQrCode(aprovacao_->obtemQrCode(pedido_, vez), pedido_))
            aprovacao_->relataConclusao();
        return std::nullopt;
    } catch (const EmCurso&) {
        logDe("SolicitadorQrCode::runTask").warning("[OTP] QR não solicitado: outro ainda em curso.");
        return Etapa::QrCodeOcupado;
    } catch (const Plugin::ExcecaoOperacaoCancelada&) {
        // A question of the request declined while the approval still waits (a new login, the
        // server's error): no code came, and the row says so as for any other failure.
        logDe("SolicitadorQrCode::solicitaQrCode").information("[OTP] QR code: solicitação desistida.");
        return Etapa::ErroQrCode;
    } catch (const Portal::ExcecaoPortalDemorado& e) {
        logDe("SolicitadorQrCode::solicitaQrCode").warning(std::string("[OTP] QR code: ") + e.what());
        return Etapa::ErroQrCodeDemorado;
    } catch (const API::ExcecaoTimeout& e) {
        logDe("SolicitadorQrCode::solicitaQrCode").warning(std::string("[OTP] QR code: ") + escada::textoDe(e));
        return Etapa::ErroQrCodeSemResposta;
    } catch (const std::exception& e) {
        // Whatever failed, the dialog says no code came and the user may ask again.
        logDe("SolicitadorQrCode::solicitaQrCode").error(std::string("[OTP] QR code: ") + escada::textoDe(e));
        return Etapa::ErroQrCode;
    }
}

} // namespace Qor::KMS::App
