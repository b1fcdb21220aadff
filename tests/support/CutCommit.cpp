/*
 * Runs a change inside an open SQLite transaction, copies the database and its journal from disk
 * before the end, and rolls back. The two copies can later be written over the same path to stage
 * the crash again.
 */
#include "CutCommit.h"

#include "TestEnvironment.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace Qor::Test {

CutCommit cutInItsCommit(const std::string& database, const std::string& change, bool firstPageFirst)
{
    CutCommit cut;
    sqlite3* db = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr)) << database;
    const auto run = [&](const std::string& sql) {
        EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr)) << sql << ": " << sqlite3_errmsg(db);
    };
    // With room for one page, SQLite has to spill changed pages into the file while the
    // transaction is still open.
    run("PRAGMA cache_size = 1");
    run("BEGIN IMMEDIATE");
    if (firstPageFirst) {
        // Written as it is: the header keeps the database's identity.
        sqlite3_stmt* read = nullptr;
        EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &read, nullptr));
        EXPECT_EQ(SQLITE_ROW, sqlite3_step(read));
        const std::string version = std::to_string(sqlite3_column_int(read, 0));
        sqlite3_finalize(read);
        run("PRAGMA user_version = " + version);
    }
    run(change);
    cut.file = readFile(database);
    cut.journal = readFile(database + "-journal");
    run("ROLLBACK");
    sqlite3_close(db);
    // Read after the rollback restored the file: equal contents mean that nothing had been
    // spilled, so the copy shows no cut.
    EXPECT_NE(readFile(database), cut.file) << "the transaction wrote nothing into the file before its end";
    return cut;
}

void putCutCommit(const std::string& database, const CutCommit& cut)
{
    writeFile(database, cut.file);
    writeFile(database + "-journal", cut.journal);
}

} // namespace Qor::Test
