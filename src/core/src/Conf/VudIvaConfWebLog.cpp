#include <Qor/KMS/Conf/VudIvaConf.h>

#include "VudIvaConfInterno.h"

#include <Poco/Data/Session.h>

#include <Poco/Data/Statement.h>

namespace Qor::KMS::Conf {

using namespace Poco::Data::Keywords;
using Interno::guardado;
using Interno::loggerDe;

namespace {
// The table keeps the newest requests only: past this many rows, the oldest are pruned.
constexpr int kMaximoLinhas = 100;
constexpr int kLinhasPodadas = 98;
} // namespace

void VudIvaConf::insertIntoWebLog(const WebLogCtx& ctx)
{
    guardado(loggerDe("insertIntoWebLog"), [&] {
        if (escritaBloqueada(loggerDe("insertIntoWebLog")))
            return;
        auto sessao = getDbSession();
        *sessao << "INSERT INTO weblog (date_time, window, pid, url) VALUES (:date_time, :window, :pid, :url )",
            useRef(ctx.date_time), useRef(ctx.window), useRef(ctx.pid), useRef(ctx.url), now;
        int linhas = 0;
        *sessao << "SELECT COUNT(id_weblog) FROM weblog", into(linhas), now;
        if (linhas > kMaximoLinhas) {
            *sessao << "DELETE FROM weblog WHERE id_weblog IN (SELECT id_weblog FROM weblog ORDER BY id_weblog ASC LIMIT "
                           + std::to_string(kLinhasPodadas) + ")",
                now;
        }
    });
}

void VudIvaConf::selectClosestPreviousWeblog(WebLogCtx& ctx, std::string dataHora)
{
    guardado(loggerDe("selectClosestPreviousWeblog"), [&] {
        if (escritaBloqueada(loggerDe("selectClosestPreviousWeblog")))
            return;
        // Read into copies, so that a failed read leaves the record as it was.
        WebLogCtx lido = ctx;
        std::size_t linhas = 0;
        {
            Poco::Data::Statement consulta(*getDbSession());
            consulta << "SELECT date_time, window, pid, url FROM weblog WHERE date_time < :datetimeString ORDER BY date_time DESC LIMIT 1;",
                use(dataHora), into(lido.date_time), into(lido.window), into(lido.pid), into(lido.url);
            linhas = consulta.execute();
        }
        if (linhas > 0)
            ctx = lido;
    });
}

} // namespace Qor::KMS::Conf
