// What the registry stand-in's calls cost against the SQLite work they do. Every call of the
// registry waits for its hive's turn (the platform's process lock, shared by every thread and
// process of the user), then opens, uses and closes its own SQLite connection inside a fork's
// section. Two calls, a read of one value and a write of one value, on 1 thread and on 8 (the
// third argument), each made two ways that alternate in every round:
//  a) bare SQLite on the hive's own file: a connection opened, the same statement (in an
//     immediate transaction for the write; a busy file waited for by SQLite's own busy handler),
//     closed: the baseline;
//  b) the registry's call: what a user meets.
// Each way's threads make as many calls as one thread makes in the time given; it prints a call's
// time in µs (the round's wall time over a thread's calls) and the ratio b/a: medians of the
// rounds, and the least and greatest ratio.
//
//   registro [ms per way and round = 200] [rounds = 5] [threads = 8]
#include "EmParalelo.h"
#include "TestEnvironment.h"

#include <Qor/Platform/Registry.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using Qor::Bench::chamadasEm;
using Qor::Bench::mede;
using Qor::Bench::mediana;
using Qor::Platform::Registry;
using Qor::Platform::RegistryHive;

namespace {

// One call by the thread of that index; false when it failed.
using Chamada = std::function<bool(int)>;

// One statement on a connection of its own, as the registry makes it.
bool sqliteNu(const std::string& arquivo, bool escrita, int thread)
{
    sqlite3* db = nullptr;
    const int flags = escrita ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
    bool ok = sqlite3_open_v2(arquivo.c_str(), &db, flags, nullptr) == SQLITE_OK;
    sqlite3_busy_timeout(db, 15000);
    sqlite3_stmt* s = nullptr;
    const char* sql = escrita ? "INSERT INTO registry_values (view, path, folded, name, type, data)"
                                " VALUES (0, 'software\\bench', ?1, ?1, 1, 7)"
                                " ON CONFLICT (view, path, folded) DO UPDATE SET type = excluded.type,"
                                " data = excluded.data"
                              : "SELECT type, data FROM registry_values WHERE view = 0 AND path = 'software\\bench'"
                                " AND folded = ?1";
    const std::string nome = "v" + std::to_string(thread);
    ok = ok && (!escrita || sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK)
         && sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK
         && sqlite3_bind_text(s, 1, nome.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK;
    const int rc = ok ? sqlite3_step(s) : SQLITE_ERROR;
    ok = ok && (rc == SQLITE_ROW || rc == SQLITE_DONE);
    sqlite3_finalize(s);
    ok = ok && (!escrita || sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK);
    sqlite3_close(db);
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    const double ms = argc > 1 ? std::atof(argv[1]) : 200;
    const int rodadas = argc > 2 ? std::atoi(argv[2]) : 5;
    const int muitas = argc > 3 ? std::atoi(argv[3]) : 8;
    if (ms <= 0 || rodadas <= 0 || muitas <= 1 || muitas > 64) {
        std::fprintf(stderr, "usage: registro [ms per way and round] [rounds] [threads 2..64]\n");
        return 64;
    }
    try {
        // The hive in a private home, with its tables and one value per thread.
        Qor::Test::TestEnvironment ambiente;
        Registry& registro = *Registry::system();
        for (int k = 0; k < muitas; ++k)
            registro.setDword(RegistryHive::CurrentUser, "Software\\Bench", "v" + std::to_string(k), 7);
        const std::string arquivo = ambiente.home() + "/.config/keyhub/registry/HKCU.db";

        const struct {
            const char* nome;
            Chamada nua, registro;
        } operacoes[] = {
            {"read of a value", [&](int k) { return sqliteNu(arquivo, false, k); },
             [&](int k) {
                 return registro.getDword(RegistryHive::CurrentUser, "Software\\Bench", "v" + std::to_string(k))
                        == 7u;
             }},
            {"write of a value", [&](int k) { return sqliteNu(arquivo, true, k); },
             [&](int k) {
                 registro.setDword(RegistryHive::CurrentUser, "Software\\Bench", "v" + std::to_string(k), 7);
                 return true;
             }},
        };

        std::printf("%-18s %7s  %9s %9s  %s\n", "call", "threads", "bare µs", "reg. µs", "ratio [least..greatest]");
        for (const auto& op : operacoes) {
            const long n = std::min(chamadasEm(ms, op.nua), chamadasEm(ms, op.registro));
            for (const int threads : {1, muitas}) {
                std::vector<double> nua, reg, razoes;
                for (int r = 0; r < rodadas; ++r) {
                    nua.push_back(mede(threads, n, op.nua) * 1e6 / static_cast<double>(n));
                    reg.push_back(mede(threads, n, op.registro) * 1e6 / static_cast<double>(n));
                    razoes.push_back(reg.back() / nua.back());
                }
                std::printf("%-18s %7d  %9.1f %9.1f  %5.2f [%.2f..%.2f]\n", op.nome, threads, mediana(nua),
                            mediana(reg), mediana(razoes), *std::min_element(razoes.begin(), razoes.end()),
                            *std::max_element(razoes.begin(), razoes.end()));
            }
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "registro: %s\n", e.what());
        return 1;
    }
}
