#include <Qor/KMS/LimpezaLog.h>
#include <Qor/Platform/ProcessTable.h>

#include <LogCapture.h>
#include <TestEnvironment.h>

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

using Qor::KMS::LimpezaLog;
using Qor::Test::LogCapture;
namespace fs = std::filesystem;

namespace {

// Poco timestamps count microseconds, so a day is 86400 * 1000000 = 86,400,000,000. The LL suffix
// matters: the product does not fit a 32-bit int.
constexpr Poco::Timestamp::TimeDiff DAY = 86400LL * 1000000LL;
constexpr std::uint64_t MiB = 1024 * 1024;

// Builds a list entry without touching the disk. The time is given in microseconds since the
// epoch, so a case can sit exactly on a limit or one microsecond past it.
LimpezaLog::Arquivo arquivo(const std::string& caminho, Poco::Timestamp::TimeVal modificado, std::uint64_t tamanho,
                           bool ativo = false)
{
    LimpezaLog::Arquivo a;
    a.caminho = caminho;
    a.modificado = Poco::Timestamp(modificado);
    a.tamanho = tamanho;
    a.ativo = ativo;
    return a;
}

// Reduces each removal to a path and a number, so that whole lists can be compared and printed by
// gtest. The number is 0 for a removal by age and 1 for one by the size ceiling. The order is
// kept, so the cases check it too.
std::vector<std::pair<std::string, int>> escolha(const std::vector<LimpezaLog::Arquivo>& arquivos, Poco::Timestamp agora)
{
    std::vector<std::pair<std::string, int>> out;
    for (const LimpezaLog::Remocao& r : LimpezaLog::selecionaParaApagar(arquivos, agora))
        out.emplace_back(r.caminho, r.motivo);
    return out;
}

// A file of the given size (sparse: no disk is used) last modified the given days ago.
void cria(const std::string& caminho, std::uint64_t tamanho, double diasAtras)
{
    // The file must exist before resize_file can stretch it. The date comes last, because changing
    // the size would set the modification time to now.
    Qor::Test::writeFile(caminho, "");
    fs::resize_file(caminho, tamanho);
    Poco::File(caminho).setLastModified(Poco::Timestamp() - static_cast<Poco::Timestamp::TimeDiff>(diasAtras * DAY));
}

// Directory iteration has no defined order, hence a set. Subfolders are listed by name as well,
// but not entered.
std::set<std::string> nomesEm(const std::string& pasta)
{
    std::set<std::string> nomes;
    for (const auto& e : fs::directory_iterator(pasta))
        nomes.insert(e.path().filename().string());
    return nomes;
}

// Process 4242 runs; every other id does not.
bool so4242(unsigned int pid)
{
    return pid == 4242;
}

} // namespace

TEST(LimpezaLog, ChoiceByAgeThenByCeiling)
{
    // Any fixed moment serves, as the choice receives the time as an argument. Day 1000 leaves
    // room to subtract weeks without going below zero.
    const Poco::Timestamp::TimeVal agora = 1000 * DAY;
    const Poco::Timestamp::TimeVal trintaDias = agora - 30 * DAY;
    struct Caso {
        const char* nome;
        std::vector<LimpezaLog::Arquivo> arquivos;
        std::vector<std::pair<std::string, int>> esperado;
    };
    // Worked sizes against the 100 MiB ceiling: three files of 40 make 120, and dropping "velho"
    // leaves 80, so "meio" stays. With an active log, 90 + 20 + 1 = 111, and dropping "inativo1"
    // leaves 91, so "inativo2" stays. An active log of 150 can never fit, so each inactive file
    // goes.
    const Caso casos[] = {
        {"exactly 30 days is kept, a microsecond more is not",
         {arquivo("b", trintaDias, 1), arquivo("a", trintaDias - 1, 1)},
         {{"a", 0}}},
        {"an old active log is kept",
         {arquivo("ativo", trintaDias - DAY, 1, true), arquivo("velho", trintaDias - DAY, 1)},
         {{"velho", 0}}},
        {"equal times go in path order",
         {arquivo("c", trintaDias - DAY, 1), arquivo("a", trintaDias - DAY, 1), arquivo("b", trintaDias - DAY, 1)},
         {{"a", 0}, {"b", 0}, {"c", 0}}},
        {"oldest first until the total fits under the ceiling",
         {arquivo("novo", agora - 1, 40 * MiB), arquivo("meio", agora - 2 * DAY, 40 * MiB),
          arquivo("velho", agora - 3 * DAY, 40 * MiB)},
         {{"velho", 1}}},
        {"exactly 100 MiB stays",
         {arquivo("x", agora - 2, 50 * MiB), arquivo("y", agora - 1, 50 * MiB)},
         {}},
        {"active logs count toward the ceiling but are never chosen",
         {arquivo("ativo", agora - 5 * DAY, 90 * MiB, true), arquivo("inativo1", agora - 4 * DAY, 20 * MiB),
          arquivo("inativo2", agora - 3 * DAY, 1 * MiB)},
         {{"inativo1", 1}}},
        {"active logs alone above the ceiling: every inactive file goes, age choices first",
         {arquivo("ativo", trintaDias - 9 * DAY, 150 * MiB, true), arquivo("recente", agora - 1, 1),
          arquivo("antigo", trintaDias - 8 * DAY, 1), arquivo("meio", agora - 2 * DAY, 1)},
         {{"antigo", 0}, {"meio", 1}, {"recente", 1}}},
        {"nothing to choose", {}, {}},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        EXPECT_EQ(c.esperado, escolha(c.arquivos, Poco::Timestamp(agora)));
    }
}

TEST(LimpezaLog, ActiveLogsAreCurrentLogsOfRunningProcesses)
{
    struct Caso {
        const char* nome;
        bool ativo;
    };
    // The id stands between the "vudiva_" prefix, whose case matters, and the next "_". The name
    // must also end in ".log", so a rotated archive does not count as active even when its process
    // runs.
    const Caso casos[] = {
        {"vudiva_4242_7_261213110000.log", true},
        {"vudiva_4,242_7_261213110000.log", true}, // thousands separator
        {"vudiva_4243_7_261213110000.log", false}, // not running
        {"vudiva_4242_7_261213110000.log.1", false}, // rotated archive
        {"vudiva_4242.log", false},                // no "_" after the id
        {"vudiva_abc_7.log", false},
        {"vudiva__7.log", false},
        {"VUDIVA_4242_7.log", false},
        {"vudiva_.log", false},
        {"outro_4242_7.log", false},
    };
    for (const Caso& c : casos)
        EXPECT_EQ(c.ativo, LimpezaLog::ehLogAtivo(c.nome, &so4242)) << c.nome;
}

TEST(LimpezaLog, RunningProcessesAreThoseOfTheProcessTable)
{
    EXPECT_TRUE(LimpezaLog::processoEmExecucao(static_cast<unsigned int>(Qor::Platform::ProcessTable::currentPid())));
    // Forking yields an id that certainly belonged to a process. The child leaves through _exit,
    // which skips the exit handlers and buffered output it copied from the test program.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(0);
    // Until it is reaped, an ended child remains in the process table as a zombie and its id stays
    // taken.
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(LimpezaLog::processoEmExecucao(static_cast<unsigned int>(child)));
}

TEST(LimpezaLog, APassOverARealFolder)
{
    const std::string pasta = Qor::Test::freshFolder("log");
    cria(pasta + "/vudiva_4242_1_250101000000.log", 10, 40);   // running, old: kept
    cria(pasta + "/vudiva_1111_1_250101000000.log", 10, 40);   // ended, old: by age
    cria(pasta + "/vudiva_1111_1_250101000000.log.3", 20, 31); // archive: by age
    cria(pasta + "/vudiva_abc.log", 30, 45);                   // no process id: by age
    cria(pasta + "/vudiva_1111_2_a.log", 40 * MiB, 3);         // oldest of the big ones: by ceiling
    cria(pasta + "/vudiva_1111_2_b.log", 40 * MiB, 2);
    cria(pasta + "/vudiva_1111_2_c.log", 40 * MiB, 1);
    cria(pasta + "/outro.log", 10, 90);                        // another name: never touched
    fs::create_directories(pasta + "/vudiva_pasta");           // a folder: never touched
    // Dated last, because creating the folder gives it the current time. At 90 days its age alone
    // would condemn it, so its survival shows that folders are left out.
    Poco::File(pasta + "/vudiva_pasta").setLastModified(Poco::Timestamp() - 90 * DAY);

    Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::LimpezaLog::limpaPasta"));
    std::atomic<bool> parar{false};
    LimpezaLog::limpaPasta(pasta, &so4242, parar);
    log->detach();

    const std::set<std::string> restantes = {"vudiva_4242_1_250101000000.log", "vudiva_1111_2_b.log",
                                             "vudiva_1111_2_c.log", "outro.log", "vudiva_pasta"};
    EXPECT_EQ(restantes, nomesEm(pasta));
    ASSERT_EQ(1u, log->lines().size());
    // By age go 10 + 20 + 30 = 60 bytes in three files. What remains is 120 MiB plus the 10 bytes
    // of the running log, so the oldest big file goes too and 80 MiB plus 10 bytes fit.
    EXPECT_EQ("LimpezaLog: concluída em " + pasta +
                  ". Por idade (> 30 dias): 3 arquivo(s), 60 bytes. Pelo teto (100 MB): 1 arquivo(s), " +
                  std::to_string(40 * MiB) + " bytes.",
              log->lines()[0]);
    EXPECT_EQ(Poco::Message::PRIO_INFORMATION, log->priorities()[0]);
}

TEST(LimpezaLog, AStoppedPassLeavesTheRestForNextTime)
{
    const std::string pasta = Qor::Test::freshFolder("log-parado");
    cria(pasta + "/vudiva_1_1_a.log", 10, 40);
    cria(pasta + "/vudiva_1_1_b.log", 10, 41);
    Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::LimpezaLog::limpaPasta"));
    // Set before the pass begins: both files are past the age limit, yet neither may be deleted,
    // and the summary must count both as remaining.
    std::atomic<bool> parar{true};
    LimpezaLog::limpaPasta(pasta, &so4242, parar);
    log->detach();

    EXPECT_EQ(2u, nomesEm(pasta).size());
    ASSERT_EQ(1u, log->lines().size());
    EXPECT_EQ("LimpezaLog: interrompida ao fechar o gerenciador. Por idade: 0 arquivo(s), 0 bytes. Pelo teto: 0 "
              "arquivo(s), 0 bytes. Restaram 2 para a próxima abertura.",
              log->lines()[0]);
}

TEST(LimpezaLog, AFolderThatCannotBeListedEndsThePassWithAWarning)
{
    // The folder is never created, so listing it fails.
    const std::string pasta = Qor::Test::TestEnvironment::current().tmp() + "/nao-existe";
    Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::LimpezaLog::limpaPasta"));
    std::atomic<bool> parar{false};
    LimpezaLog::limpaPasta(pasta, &so4242, parar);
    log->detach();
    ASSERT_EQ(1u, log->lines().size());
    // Only the start of the line is compared, since the text after the colon is the reason for the
    // failure.
    EXPECT_EQ(0u, log->lines()[0].find("LimpezaLog: não foi possível listar '" + pasta + "': "));
    EXPECT_EQ(Poco::Message::PRIO_WARNING, log->priorities()[0]);
}

TEST(LimpezaLog, TheObjectRunsOnePassOnItsThread)
{
    const std::string pasta = Qor::Test::freshFolder("log-thread");
    // This id lies far above the largest one Linux hands out (4194304), so the log cannot belong
    // to a running process.
    cria(pasta + "/vudiva_999999999_1_a.log", 10, 40);
    cria(pasta + "/vudiva_999999999_1_b.log", 10, 1);
    Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::LimpezaLog::limpaPasta"));
    {
        // The inner block ends the object, and with it its thread, before the capture is detached
        // and the folder inspected. The wait for the summary is bounded: 1000 steps of 10 ms,
        // about ten seconds.
        LimpezaLog limpeza(pasta);
        // Closing at once would stop the pass before its deletion: wait for its summary.
        for (int i = 0; i < 1000 && log->lines().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    log->detach();
    ASSERT_EQ(1u, log->lines().size());
    EXPECT_EQ(0u, log->lines()[0].find("LimpezaLog: concluída em "));
    // The one-day-old file is within the age limit and far below the ceiling, so only the
    // 40-day-old one goes.
    EXPECT_EQ(std::set<std::string>{"vudiva_999999999_1_b.log"}, nomesEm(pasta));

    // Without a log folder no thread starts, and the destructor joins nothing.
    LimpezaLog semPasta{std::string()};
}
