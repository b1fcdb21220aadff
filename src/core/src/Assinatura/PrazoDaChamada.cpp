// The call's deadline and its turn at a lock.

#include "PrazoDaChamada.h"

#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/OperacoesWebService.h>
#include <Qor/KMS/Plugin/Excecoes.h>
#include <Qor/Portal/ClientePortal.h>
#include <Qor/Portal/Excecoes.h>

#include <algorithm>

namespace Qor::KMS::interno {

namespace {

// How long a caller waits for the service: 30 s, or the portal client's own time-out when
// longer.
std::chrono::milliseconds esperaDoChamador()
{
    const auto portal = Conf::VudIvaConf::getInstance(false).getPortalWs(false);
    return std::max<std::chrono::milliseconds>(OperacoesWebService::esperaPelaRenovacao(),
                                               std::chrono::seconds(portal->getConfiguracao().timeout));
}

// The start of the thread's call, if one is in scope; plain values, destroyed with nothing.
thread_local bool t_comPrazo = false;
thread_local std::chrono::steady_clock::time_point t_inicio;

} // namespace

PrazoDaChamada::PrazoDaChamada() : tinha_(t_comPrazo), anterior_(t_inicio)
{
    // A call inside another keeps the outer call's deadline.
    if (!tinha_) {
        t_inicio = std::chrono::steady_clock::now();
        t_comPrazo = true;
    }
}

PrazoDaChamada::~PrazoDaChamada()
{
    t_comPrazo = tinha_;
    t_inicio = anterior_;
}

std::chrono::steady_clock::time_point PrazoDaChamada::atual()
{
    return (t_comPrazo ? t_inicio : std::chrono::steady_clock::now()) + esperaDoChamador();
}

void PrazoDaChamada::recomeca()
{
    if (t_comPrazo)
        t_inicio = std::chrono::steady_clock::now();
}

std::unique_lock<Platform::NamedLock> travaAte(Platform::NamedLock& trava, std::chrono::steady_clock::time_point prazo,
                                               void (*demorou)())
{
    std::unique_lock<Platform::NamedLock> travada(trava, std::defer_lock);
    if (!Platform::NamedLock::waitsInterrupted() && travada.try_lock_until(prazo))
        return travada;
    if (Platform::NamedLock::waitsInterrupted())
        throw Plugin::ExcecaoOperacaoCancelada();
    if (demorou != nullptr)
        demorou();
    throw Portal::ExcecaoPortalDemorado();
}

} // namespace Qor::KMS::interno
