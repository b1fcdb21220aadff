/*
 * Deletes from token_assinatura the tokens whose expiry has passed, first logging how many there
 * are if there are any.
 */
#include <Qor/KMS/Conf/VudIvaConf.h>

#include "VudIvaConfInterno.h"

#include <Qor/Platform/Clock.h>

#include <Poco/Data/Session.h>
#include <Poco/NumberFormatter.h>

namespace Qor::KMS::Conf {

using namespace Poco::Data::Keywords;

void VudIvaConf::removerTokensVencidos()
{
    Poco::Logger& log = Interno::loggerDe("removerTokensVencidos");
    if (escritaBloqueada(log))
        return;
    Interno::guardado(log, [&] {
        SessaoPtr sessao = getDbSession();
        // One instant serves both statements, so the count and the deletion use the same cut: at
        // 1000, a token of validade 999 goes and one of 1000 stays.
        Poco::Int64 agora = Platform::Clock::now();
        Poco::Int64 vencidos = 0;
        *sessao << "SELECT COUNT(*) FROM token_assinatura WHERE validade < :time_now", into(vencidos), use(agora), now;
        if (vencidos != 0) {
            poco_information(log, "[KMS][TOKEN] Removendo tokens vencidos: " + Poco::NumberFormatter::format(vencidos) +
                                      ". agora='" + Poco::NumberFormatter::format(agora) + "'");
        }
        *sessao << "DELETE FROM token_assinatura WHERE validade < :time_now", use(agora), now;
    });
}

} // namespace Qor::KMS::Conf
