// Build tool: runs the schema script on a new SQLite file, giving the template database that the
// installation carries. Usage: CriaBancoModelo <script.sql> <db.db>
#include <sqlite3.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <script.sql> <db.db>\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    std::ostringstream script;
    script << in.rdbuf();

    // Written beside the target and renamed, so that an interrupted build leaves no half file.
    const std::string destino = argv[2];
    const std::string novo = destino + ".novo";
    std::remove(novo.c_str());
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(novo.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "cannot create %s: %s\n", novo.c_str(), db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        return 1;
    }
    char* erro = nullptr;
    const std::string sql = "BEGIN;\n" + script.str() + "\nCOMMIT;";
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &erro) != SQLITE_OK) {
        std::fprintf(stderr, "%s: %s\n", argv[1], erro ? erro : "error");
        sqlite3_free(erro);
        sqlite3_close(db);
        std::remove(novo.c_str());
        return 1;
    }
    sqlite3_close(db);
    if (std::rename(novo.c_str(), destino.c_str()) != 0) {
        std::perror(destino.c_str());
        return 1;
    }
    return 0;
}
