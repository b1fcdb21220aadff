// The renewal's grant on a thread of this process, where its own process cannot start.

#include "Renovacoes.h"

#include <Qor/KMS/OperacoesWebService.h>

#include "OperacoesWebServiceInterno.h"

namespace Qor::KMS::interno {

// The grant in this process's own thread, where its own process cannot be started: the answer
// goes to the store and the cache; one the store refuses at the first try serves the waiters at
// once (`servida`) and is kept in the process until the store takes it, written again later if
// the store still refuses it at the renewal's limit.
AutenticacaoQOrCloud concedeNesteProcesso(const std::string& usuario, const std::shared_ptr<Troca>& troca,
                                          const std::function<void(const AutenticacaoQOrCloud&)>& servida)
{
    Renovacoes& r = renovacoes();
    Concessao c = concedeNaVez(
        usuario, false,
        [&](const std::string& apresentado) {
            std::lock_guard<std::mutex> l(r.m);
            troca->apresentado = apresentado;
        },
        [&](const Concessao& respondida) {
            OperacoesWebService::atualizarTokenCache(usuario, respondida.token);
            guardaNoProcesso(usuario, Renovacoes::NaoGravado{respondida.token, respondida.noBanco});
            servida(respondida.token);
        });
    OperacoesWebService::atualizarTokenCache(usuario, c.token);
    if (c.gravado) {
        std::lock_guard<std::mutex> l(r.m);
        const auto it = r.naoGravados.find(usuario);
        if (it != r.naoGravados.end() && it->second.token.getRefreshToken() == c.token.getRefreshToken())
            r.naoGravados.erase(it);
        r.haNaoGravados = !r.naoGravados.empty();
    } else {
        poco_error(logger("tokenUsuario"), "Token do portal renovado e não gravado; mantido no processo para nova "
                                            "tentativa. user=" + contaNoLog(usuario));
    }
    return c.token;
}

} // namespace Qor::KMS::interno
