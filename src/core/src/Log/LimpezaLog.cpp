/*
 * Deletes old log files in a background thread, first by age and then, oldest first, until the
 * folder fits a size ceiling. A constructor starts the thread, which lists the folder, picks the
 * files and deletes them one by one; the destructor raises parar_ and waits for it. The choice is
 * made from a snapshot of the folder, so files may vanish before their turn. Logs of running
 * processes are never picked, though their size counts towards the ceiling.
 */
#include <Qor/KMS/LimpezaLog.h>

#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/Platform/FileOperations.h>
#include <Qor/Platform/Locations.h>
#include <Qor/Platform/Threads.h>
#include <Qor/Platform/PlatformError.h>
#include <Qor/Platform/ProcessTable.h>

#include <Poco/DirectoryIterator.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/NumberParser.h>

#include <algorithm>
#include <cerrno>

namespace Qor::KMS {

namespace {

// The folder of this process's current log file; empty when it writes none.
std::string pastaDoLogAtual()
{
    return Conf::VudIvaConf::getInstance().logPath();
}

// Index 0 counts removals by age and index 1 removals for the ceiling, matching Remocao::motivo.
struct Totais {
    std::uint64_t arquivos[2] = {0, 0};
    std::uint64_t bytes[2] = {0, 0};
};

bool comecaCom(const std::string& texto, const std::string& inicio)
{
    return texto.compare(0, inicio.size(), inicio) == 0;
}

// The files of the folder that carry the log prefix; false when the folder cannot be listed.
bool listaLogs(const std::string& pasta, const std::function<bool(unsigned int)>& emExecucao,
               std::vector<LimpezaLog::Arquivo>& arquivos)
{
    Poco::Logger& logger = Poco::Logger::get("Qor::KMS::LimpezaLog::limpaPasta");
    try {
        for (Poco::DirectoryIterator it(pasta), fim; it != fim; ++it) {
            const std::string nome = it.name();
            if (!comecaCom(nome, LimpezaLog::PREFIXO_LOG))
                continue;
            try {
                Poco::File arquivo(it.path());
                // Folders and other special entries that carry the prefix are left out, so they
                // are neither counted nor deleted.
                if (!arquivo.isFile())
                    continue;
                LimpezaLog::Arquivo encontrado;
                encontrado.caminho = it.path().toString();
                encontrado.modificado = arquivo.getLastModified();
                encontrado.tamanho = arquivo.getSize();
                encontrado.ativo = LimpezaLog::ehLogAtivo(nome, emExecucao);
                // Added only after date, size and state were all read, so a file that vanishes
                // halfway leaves no partial entry.
                arquivos.push_back(encontrado);
            } catch (const Poco::FileNotFoundException&) {
                // Rotated or removed by its process meanwhile.
            } catch (const Poco::Exception& e) {
                logger.warning("LimpezaLog: não foi possível ler '" + it.path().toString() + "': " + e.displayText());
            }
        }
    } catch (const Poco::Exception& e) {
        logger.warning("LimpezaLog: não foi possível listar '" + pasta + "': " + e.displayText());
        // Files collected before the failure are not used: limpaPasta gives up on false and
        // deletes nothing.
        return false;
    }
    return true;
}

} // namespace

LimpezaLog::LimpezaLog() : thread_("LimpezaLog")
{
    try {
        pasta_ = pastaDoLogAtual();
        inicia();
    } catch (const Poco::Exception& e) {
        Poco::Logger::get("Qor::KMS::LimpezaLog::LimpezaLog")
            .warning("LimpezaLog: não foi possível iniciar a limpeza: " + e.displayText());
    } catch (const std::exception& e) {
        Poco::Logger::get("Qor::KMS::LimpezaLog::LimpezaLog")
            .warning(std::string("LimpezaLog: não foi possível iniciar a limpeza: ") + e.what());
    } catch (...) {
        Poco::Logger::get("Qor::KMS::LimpezaLog::LimpezaLog")
            .warning("LimpezaLog: não foi possível iniciar a limpeza: exceção desconhecida");
    }
}

LimpezaLog::LimpezaLog(const std::string& pasta) : pasta_(pasta), thread_("LimpezaLog")
{
    try {
        inicia();
    } catch (const Poco::Exception& e) {
        Poco::Logger::get("Qor::KMS::LimpezaLog::LimpezaLog")
            .warning("LimpezaLog: não foi possível iniciar a limpeza: " + e.displayText());
    }
}

// An empty folder name means there is no log folder to clean, so no thread starts.
void LimpezaLog::inicia()
{
    if (pasta_.empty())
        return;
    // A new thread inherits the signal mask of its creator, so blocking here keeps signals from
    // being delivered to the cleaning thread.
    Platform::SignalsBlocked semSinais;
    thread_.start(*this);
    // Set only after start returned, so the destructor never joins a thread that failed to start.
    iniciada_ = true;
}

LimpezaLog::~LimpezaLog()
{
    // The flag must be raised before the join, or closing would wait for the whole cleaning. It is
    // read only between deletions, so the join still waits out a listing under way.
    parar_.exchange(true);
    if (iniciada_)
        thread_.join();
}

void LimpezaLog::run()
{
    // An exception that left run would end up in Poco's thread error handler, so all are logged
    // and stopped here.
    Poco::Logger& logger = Poco::Logger::get("Qor::KMS::LimpezaLog::run");
    try {
        limpaPasta(pasta_, &LimpezaLog::processoEmExecucao, parar_);
    } catch (const Poco::Exception& e) {
        logger.warning("LimpezaLog: limpeza abortada: " + e.displayText());
    } catch (const std::exception& e) {
        logger.warning(std::string("LimpezaLog: limpeza abortada: ") + e.what());
    } catch (...) {
        logger.warning("LimpezaLog: limpeza abortada: exceção desconhecida");
    }
}

void LimpezaLog::limpaPasta(const std::string& pasta, const std::function<bool(unsigned int)>& emExecucao,
                            const std::atomic<bool>& parar)
{
    Poco::Logger& logger = Poco::Logger::get("Qor::KMS::LimpezaLog::limpaPasta");
    std::vector<Arquivo> arquivos;
    if (!listaLogs(pasta, emExecucao, arquivos))
        return;
    const std::vector<Remocao> escolha = selecionaParaApagar(arquivos, Poco::Timestamp());

    Totais totais;
    for (std::size_t i = 0; i < escolha.size(); ++i) {
        // The remaining count covers files not yet tried: with 10 chosen and a stop at i = 4, four
        // were tried and 6 remain.
        if (parar.load()) {
            logger.information("LimpezaLog: interrompida ao fechar o gerenciador. Por idade: " +
                               std::to_string(totais.arquivos[0]) + " arquivo(s), " + std::to_string(totais.bytes[0]) +
                               " bytes. Pelo teto: " + std::to_string(totais.arquivos[1]) + " arquivo(s), " +
                               std::to_string(totais.bytes[1]) + " bytes. Restaram " +
                               std::to_string(escolha.size() - i) + " para a próxima abertura.");
            return;
        }
        const Remocao& remocao = escolha[i];
        try {
            // A single file: what stands at the path now is never a folder's content.
            Platform::FileOperations::system()->deleteFile(remocao.caminho);
        } catch (const Platform::PlatformError& e) {
            // ENOENT means the file went away since the listing, which is no problem, but it is
            // not counted as deleted here.
            if (e.code() != ENOENT)
                logger.warning("LimpezaLog: não foi possível apagar '" + remocao.caminho + "': " + e.what());
            continue;
        }
        const int motivo = remocao.motivo == 0 ? 0 : 1;
        totais.arquivos[motivo] += 1;
        totais.bytes[motivo] += remocao.tamanho;
    }
    logger.information("LimpezaLog: concluída em " + pasta + ". Por idade (> 30 dias): " +
                       std::to_string(totais.arquivos[0]) + " arquivo(s), " + std::to_string(totais.bytes[0]) +
                       " bytes. Pelo teto (100 MB): " + std::to_string(totais.arquivos[1]) + " arquivo(s), " +
                       std::to_string(totais.bytes[1]) + " bytes.");
}

// Two passes over the same sorted list. The first takes files past the age limit and sums up what
// stays; the second removes from the oldest on while that sum exceeds the ceiling. With a ceiling
// of 100 MB and inactive files of 60, 50 and 30 MB, the sum is 140; dropping the 60 leaves 80 and
// the loop stops.
std::vector<LimpezaLog::Remocao> LimpezaLog::selecionaParaApagar(std::vector<Arquivo> arquivos, Poco::Timestamp agora)
{
    std::sort(arquivos.begin(), arquivos.end(), [](const Arquivo& a, const Arquivo& b) {
        if (a.modificado != b.modificado)
            return a.modificado < b.modificado;
        // The path breaks ties, so files with equal times are picked in a fixed order.
        return a.caminho < b.caminho;
    });

    std::vector<Remocao> porIdade;
    std::vector<bool> escolhido(arquivos.size(), false);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < arquivos.size(); ++i) {
        const Arquivo& a = arquivos[i];
        if (!a.ativo && agora - a.modificado > IDADE_MAXIMA) {
            porIdade.push_back(Remocao{a.caminho, a.tamanho, 0});
            escolhido[i] = true;
        } else {
            // Active logs are summed too. If they alone exceed the ceiling, the second pass takes
            // all the inactive files and ends above it.
            total += a.tamanho;
        }
    }

    std::vector<Remocao> resultado = porIdade;
    for (std::size_t i = 0; i < arquivos.size() && total > TETO_BYTES; ++i) {
        const Arquivo& a = arquivos[i];
        // Files taken by age were never in the sum, so taking them again would subtract their size
        // twice and list them twice.
        if (a.ativo || escolhido[i])
            continue;
        resultado.push_back(Remocao{a.caminho, a.tamanho, 1});
        total -= a.tamanho;
    }
    return resultado;
}

// Reads the process id between the prefix and the next underscore. With a prefix of 5 characters
// followed by 1234_, find gives 9 and substr(5, 4) gives 1234. A name that does not fit this form
// counts as not active, so age and ceiling apply to it.
bool LimpezaLog::ehLogAtivo(const std::string& nome, const std::function<bool(unsigned int)>& emExecucao)
{
    const std::string prefixo = PREFIXO_LOG;
    const std::string extensao = EXTENSAO_LOG;
    // The length test comes first because the extension test subtracts sizes, which would wrap
    // around for a short name.
    if (nome.size() < prefixo.size() + extensao.size() || !comecaCom(nome, prefixo) ||
        nome.compare(nome.size() - extensao.size(), extensao.size(), extensao) != 0)
        return false;
    const std::size_t fimPid = nome.find('_', prefixo.size());
    if (fimPid == std::string::npos)
        return false;
    unsigned int pid = 0;
    if (!Poco::NumberParser::tryParseUnsigned(nome.substr(prefixo.size(), fimPid - prefixo.size()), pid, ','))
        return false;
    return emExecucao(pid);
}

bool LimpezaLog::processoEmExecucao(unsigned int pid)
{
    // An unreadable process table keeps every log: better a full folder than a lost log.
    try {
        // Only the id is compared, so an old log whose id now belongs to another process is kept
        // as well.
        return Platform::ProcessTable::system()->find(static_cast<int>(pid)).pid != 0;
    } catch (const std::exception&) {
        return true;
    }
}

} // namespace Qor::KMS
