/*
 * Checks the `weblog` table through the store: how many rows an insert leaves behind, and which
 * row a lookup by moment returns. `pedido` builds the records for both tests, with a fixed window
 * and pid, so only date and URL tell them apart. The lookup test writes into a context prefilled
 * with marker values, which shows whether the call touched it.
 */
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Conf/WebLogCtx.h>

#include "TestRecords.h"

#include <gtest/gtest.h>

using Qor::KMS::Conf::WebLogCtx;
using Qor::Test::StoreRecordsTest;

namespace {

using WebLogTest = StoreRecordsTest;

WebLogCtx pedido(const std::string& dataHora, const std::string& url)
{
    WebLogCtx ctx;
    ctx.window = "0001A2B3";
    ctx.pid = "4242";
    ctx.date_time = dataHora;
    ctx.url = url;
    return ctx;
}

TEST_F(WebLogTest, TheTableKeepsTheNewestRequests)
{
    struct Caso {
        int antes;
        int depois;
    };
    // The limit is 100 rows. With 99 stored, the insert makes 100 and nothing is removed; with 100
    // stored, the insert makes 101 and the table is cut down to 3.
    for (const Caso& caso : {Caso{99, 100}, Caso{100, 3}}) {
        execute("DELETE FROM weblog");
        // The recursion yields i from 0 to `antes` - 1, so exactly `antes` rows. Their dates stay
        // below the one inserted next, which makes that row the newest by date as well as by id.
        execute("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < "
                + std::to_string(caso.antes)
                + ") INSERT INTO weblog (date_time, window, pid, url) SELECT 133000000000000010 + i, 'w', '1', "
                  "'https://a/' || i FROM n");
        store().insertIntoWebLog(pedido("133000000000000999", "https://novo"));
        EXPECT_EQ(count("SELECT COUNT(*) FROM weblog"), caso.depois) << caso.antes;
        EXPECT_EQ(text("SELECT url FROM weblog ORDER BY id_weblog DESC LIMIT 1"), "https://novo");
        if (caso.depois == 3) { // the new row and the two just below it
            EXPECT_EQ(text("SELECT group_concat(url) FROM (SELECT url FROM weblog ORDER BY id_weblog)"),
                      "https://a/98,https://a/99,https://novo");
        }
    }
}

TEST_F(WebLogTest, TheLookupFindsTheNewestRequestBeforeTheMoment)
{
    store().insertIntoWebLog(pedido("133000000000000100", "https://antes"));
    store().insertIntoWebLog(pedido("133000000000000200", "https://depois"));

    struct Caso {
        const char* momento;
        const char* url; // "" leaves the record as it was
    };
    const Caso casos[] = {
        {"133000000000000050", ""},
        {"133000000000000100", ""}, // strictly before
        {"133000000000000150", "https://antes"},
        {"133000000000000300", "https://depois"},
    };
    for (const Caso& caso : casos) {
        // The window "w" differs from the stored "0001A2B3" and the lookup still finds a row, so
        // the window is an output here and not a search condition.
        WebLogCtx ctx = pedido("x", "intocado");
        ctx.window = "w";
        store().selectClosestPreviousWeblog(ctx, caso.momento);
        if (*caso.url) {
            EXPECT_EQ(ctx.url, caso.url) << caso.momento;
            EXPECT_EQ(ctx.window, "0001A2B3");
            EXPECT_EQ(ctx.pid, "4242");
        } else {
            EXPECT_EQ(ctx.url, "intocado") << caso.momento;
            EXPECT_EQ(ctx.window, "w");
            EXPECT_EQ(ctx.date_time, "x");
        }
    }
    EXPECT_EQ(&WebLogCtx::getInstance(), &WebLogCtx::getInstance(true));
}

} // namespace
