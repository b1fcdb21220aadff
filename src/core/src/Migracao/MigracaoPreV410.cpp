/*
 * Brings the data of an older installation into the current database and then removes that
 * installation. executarSeNecessario is the entry: it looks for a legacy program folder, lets
 * migraDados copy the database, and only in the manager process goes on to uninstall, put the
 * certificates back and register the provider again. Two flags in the configuracao table record
 * the two halves separately. The copy must come before the removal, because the removal also
 * deletes the folder the old database lies in. Failures are logged, and none leaves
 * executarSeNecessario as an exception.
 */
#include <Qor/KMS/MigracaoPreV410.h>

#include <ExcecaoSO.h>
#include <Qor/Exception.h>
#include <Qor/KMS/API/Certificado.h>
#include <Qor/KMS/Conf/TravaDoBanco.h>
#include <Qor/KMS/Conf/Util.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/KSP/ConfiguradorKSP.h>
#include <Qor/KMS/Util.h>
#include <Qor/Platform/FileHolders.h>
#include <Qor/Platform/FileOperations.h>
#include <Qor/Platform/Locations.h>
#include <Qor/Platform/NoDestructor.h>
#include <Qor/Platform/PlatformError.h>
#include <Qor/Platform/PrivateFiles.h>
#include <Qor/Platform/ProcessRunner.h>
#include <Qor/Platform/ProcessTable.h>

#include <Poco/Data/SQLite/SessionImpl.h>
#include <Poco/Data/Session.h>
#include <Poco/Logger.h>
#include <Poco/Process.h>
#include <Poco/String.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

namespace Qor::KMS {

namespace fs = std::filesystem;
using namespace Poco::Data::Keywords;

namespace {

// Marks the data half: written into the copy before it becomes the current database, or into a
// current database that already has accounts.
const char* const FLAG_STATUS = "MIGRACAO_PRE_410_STATUS";
// Marks the cleanup half. It is separate because any process may bring the data over, while the
// cleanup waits for the manager.
const char* const FLAG_LIMPEZA = "MIGRACAO_PRE_410_LIMPEZA";
const char* const CHAVE_DESINSTALACAO = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
// An uninstall entry under a fixed name, tested by its uninstall command rather than by its
// install location.
const char* const ENTRADA_FIXA = "QorCloudKms";
// The old database and the old log folder of both variants lie in here, so it may go only after
// both have been dealt with.
const wchar_t* const PASTA_DADOS_LEGADA = L"Qor Tecnologia/QOr Cloud KMS";
const wchar_t* const ATALHO_INICIALIZACAO = L"VudIvaCheckUpdate.desktop";
// What the system answers for a process that has not ended when asked for its exit code.
constexpr int AINDA_ATIVO = 259;

// Guards g_gerenciador, which one thread may set while another asks for it.
std::mutex g_mutexGerenciador;
// Empty means the process table decides; a value overrides it.
std::optional<bool> g_gerenciador;

Poco::Logger& logger(const char* funcao)
{
    return Poco::Logger::get(std::string("Qor::KMS::") + funcao);
}

Poco::Logger& loggerMigracao()
{
    return Poco::Logger::get("Qor::KMS::MigracaoPreV410::executarSeNecessario");
}

std::string estreito(const std::wstring& texto)
{
    return Util::ws2s(texto);
}

std::wstring largo(const std::string& texto)
{
    return Util::s2ws(texto);
}

std::wstring junta(const std::wstring& a, const std::wstring& b)
{
    return largo(Platform::Locations::join(estreito(a), estreito(b)));
}

// The error_code overload does not throw for a path that cannot be examined: it simply reads as no
// file.
bool ehArquivo(const std::string& caminho)
{
    std::error_code erro;
    return fs::is_regular_file(caminho, erro);
}

// A link to a folder also answers true, since is_directory follows links; motivoRecusa therefore
// tests for links on its own.
bool ehPasta(const std::wstring& caminho)
{
    std::error_code erro;
    return fs::is_directory(estreito(caminho), erro);
}

// The settings statements of the migration run on a session of their own, on the given file;
// made directly, as the store's are (not under the session factory's process-wide lock).
Poco::Data::Session sessaoEm(const std::string& banco)
{
    return Poco::Data::Session(
        Poco::AutoPtr<Poco::Data::SessionImpl>(new Poco::Data::SQLite::SessionImpl(banco, 60)));
}

// Gives an empty string when the row is missing and throws when the table cannot be read, so
// callers handle both. SQLite creates a missing file on opening, which is why callers make sure
// the database exists first. Only the fixed flag names are passed, so the name can stand in the
// statement as plain text.
std::string leFlag(const std::string& banco, const std::string& nome)
{
    std::string valor;
    Poco::Data::Session sessao = sessaoEm(banco);
    sessao << "SELECT valor FROM configuracao WHERE nome = '" + nome + "'", into(valor), now;
    return valor;
}

// The statement names no columns, so it depends on configuracao having exactly two, name and value
// in that order. Replacing an earlier row depends on the name being a unique key.
void gravaFlag(const std::string& banco, const std::string& nome)
{
    Poco::Data::Session sessao = sessaoEm(banco);
    sessao << "INSERT OR REPLACE INTO configuracao VALUES ('" + nome + "', 'done')", now;
}

std::string textoDe(const std::exception& e)
{
    // In Poco, what() gives only the kind of the exception, while displayText() adds its message,
    // so the log needs the cast.
    if (const auto* poco = dynamic_cast<const Poco::Exception*>(&e))
        return poco->displayText();
    return e.what();
}

// Whether the database holds an account: data of this installation that an old database must
// never be copied over.
bool temContas(const std::string& banco)
{
    // Throws when the usuario table is missing or unreadable; migraDados takes that as having no
    // accounts.
    int contas = 0;
    Poco::Data::Session sessao = sessaoEm(banco);
    sessao << "SELECT COUNT(*) FROM usuario", into(contas), now;
    return contas > 0;
}

// What makes a copied old database unfit to become the user's database: not a database, damaged,
// without one of the tables every version had, or with a version that is not a number. Empty
// when it is fit: a database that fails here would stop every later start of the store.
std::string defeitoDoBanco(const std::string& banco)
{
    try {
        Poco::Data::Session sessao = sessaoEm(banco);
        std::string integridade;
        // quick_check(1) stops at the first problem and answers the single word ok when there is
        // none. It leaves out the comparison of indexes with their tables, which makes it faster
        // than a full integrity check.
        sessao << "PRAGMA quick_check(1)", into(integridade), now;
        if (integridade != "ok")
            return "danificado: " + integridade;
        // The loop variable is a named, modifiable copy because useRef binds it by reference; it
        // lives until the statement has run, which now does on the spot.
        for (std::string tabela : {"configuracao", "usuario", "compartimento", "chave_usuario",
                                   "certificado_autoridade", "cadeia_certificado", "token_assinatura"}) {
            int existe = 0;
            sessao << "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?", useRef(tabela),
                into(existe), now;
            if (existe == 0)
                return "sem a tabela " + tabela;
        }
        std::string versao;
        sessao << "SELECT valor FROM configuracao WHERE nome='versaoBD'", into(versao), now;
        if (!Conf::VudIvaConf::versaoLegivel(versao))
            return "versao ilegivel '" + versao + "'";
    } catch (const std::exception& e) {
        // A file that is not a database at all ends up here, since SQLite reports it when the
        // first statement runs. The error text then serves as the defect.
        return textoDe(e);
    }
    return std::string();
}

// Copies the old database and marks it migrated before it takes the current one's place, so
// that the current database is either untouched or the migrated copy with its flag: a copy
// without the flag would be repeated over the data of later starts. False when nothing changed.
bool copiaBancoLegado(const std::string& legado, const std::string& atual)
{
    Poco::Logger& log = loggerMigracao();
    // The temporary file stands beside the current database, so the rename below stays within one
    // file system. The process id in its name keeps it apart from the temporary files of other
    // processes.
    const std::string novo = atual + ".migracao-" + std::to_string(Poco::Process::id());
    std::error_code ignorado;
    try {
        Platform::FileOperations::system()->copyFile(legado, novo);
    } catch (const Platform::PlatformError& e) {
        // A failed copy may leave part of the file behind. The result of this removal is ignored,
        // because the copy error is the one worth reporting.
        fs::remove(novo, ignorado);
        poco_error(log, "MigracaoPreV410: CopyFileW falhou — origem: '" + legado + "', destino: '" + atual +
                            "', codigo Win32: " + std::to_string(e.code()));
        return false;
    }
    // The copy is checked rather than the original, so SQLite never opens the old database and a
    // refusal leaves it as it was.
    const std::string defeito = defeitoDoBanco(novo);
    if (!defeito.empty()) {
        fs::remove(novo, ignorado);
        poco_error(log, "MigracaoPreV410: banco legado '" + legado + "' recusado (" + defeito +
                            ") — banco atual mantido, banco legado preservado");
        return false;
    }
    poco_information(log, "MigracaoPreV410: copia do banco concluida com sucesso — gravando flag de controle");
    try {
        gravaFlag(novo, FLAG_STATUS);
    } catch (const std::exception& e) {
        fs::remove(novo, ignorado);
        poco_error(log, "MigracaoPreV410: falha ao gravar flag " + std::string(FLAG_STATUS) + ": " + textoDe(e) +
                            " — banco atual mantido");
        return false;
    }
    std::error_code erro;
    // On POSIX systems the rename replaces the current database in one step, so another process
    // finds either the old file or the complete copy under that name.
    fs::rename(novo, atual, erro);
    if (erro) {
        fs::remove(novo, ignorado);
        poco_error(log, "MigracaoPreV410: CopyFileW falhou — origem: '" + legado + "', destino: '" + atual +
                            "', codigo Win32: " + std::to_string(erro.value()));
        return false;
    }
    poco_information(log, "MigracaoPreV410: flag MIGRACAO_PRE_410_STATUS=done gravada");
    return true;
}

// One of the system's folders; false (after a warning) when it cannot be found.
bool pastaDoSistema(std::string (*busca)(), const char* nome, std::wstring& pasta)
{
    try {
        // The function passed in picks the folder. The output is assigned only on success, so
        // callers must not use it after false.
        pasta = largo(busca());
        return true;
    } catch (const Platform::PlatformError&) {
        poco_warning(loggerMigracao(), std::string("MigracaoPreV410: SHGetFolderPathW ") + nome + " falhou");
        return false;
    }
}

// Brings the old data over when this installation has none of its own yet; false when the
// migration stops here.
bool migraDados(const std::wstring& localAppData, const VarianteLegada& variante, const std::string& atual)
{
    Poco::Logger& log = loggerMigracao();
    // Processes that start together look and copy one at a time: each would otherwise put its
    // own copy in place of a database the others already opened and wrote to.
    Conf::TravaDoBanco trava(log);
    // A copy is considered in three cases: no current database, a flag other than done, or a flag
    // that cannot be read. The last may pass because the account test and the check of the copy
    // still stand between it and any replacement.
    bool copiar = false;
    const bool existe = ehArquivo(atual);
    if (!existe) {
        poco_information(log, "MigracaoPreV410: banco atual ainda nao existe — prosseguindo com migracao");
        copiar = true;
    } else {
        poco_information(log, "MigracaoPreV410: banco atual existe, verificando flag MIGRACAO_PRE_410_STATUS");
        try {
            const std::string valor = leFlag(atual, FLAG_STATUS);
            if (valor == "done") {
                poco_information(log, "MigracaoPreV410: flag MIGRACAO_PRE_410_STATUS=done — dados ja migrados, "
                                      "pulando copia do banco");
            } else {
                poco_information(log, "MigracaoPreV410: flag ausente ou diferente de 'done' (valor='" + valor +
                                          "') — prosseguindo com migracao de dados");
                copiar = true;
            }
        } catch (const std::exception& e) {
            poco_warning(log, "MigracaoPreV410: falha ao verificar flag de idempotencia: " + textoDe(e) +
                                  " — prosseguindo com migracao");
            copiar = true;
        }
    }
    // The data half was finished by an earlier start. True lets the caller go on, since the
    // cleanup may still be waiting for the manager.
    if (!copiar)
        return true;

    // Only an existing file is asked for accounts; opening a missing one would create an empty
    // database.
    if (existe) {
        bool protegido = false;
        try {
            protegido = temContas(atual);
        } catch (const std::exception&) {
            // A database whose accounts cannot be read holds nothing a copy could destroy.
        }
        if (protegido) {
            poco_warning(log, "MigracaoPreV410: banco atual ja possui contas — banco legado nao copiado sobre ele");
            try {
                // Recording the data as done spares later starts this test. If writing fails, the
                // next start comes through here again and reaches the same result.
                gravaFlag(atual, FLAG_STATUS);
            } catch (const std::exception& e) {
                poco_warning(log, "MigracaoPreV410: falha ao gravar flag " + std::string(FLAG_STATUS) + ": " +
                                      textoDe(e));
            }
            return true;
        }
    }

    const std::string legado = estreito(junta(localAppData, variante.bancoLegado));
    poco_information(log, "MigracaoPreV410: procurando banco legado em '" + legado + "'");
    // Without an old database there is nothing to lose, so the migration goes on to the removal.
    // No flag is written here, so a later start that still finds the old program folder looks
    // again.
    if (!ehArquivo(legado)) {
        poco_warning(log, "MigracaoPreV410: banco legado nao encontrado: '" + legado +
                              "' — prosseguindo para desinstalacao sem migrar dados");
        return true;
    }
    poco_information(log, "MigracaoPreV410: banco legado encontrado — iniciando copia para '" + atual + "'");
    // This is the only place that can answer false. It stops the caller before the removal, which
    // would otherwise delete the old database although it was not brought over.
    return copiaBancoLegado(legado, atual);
}

void reativaCertificados(const std::string& atual)
{
    Poco::Logger& log = loggerMigracao();
    poco_information(log, "MigracaoPreV410: reativando certificados no store do Windows");
    // Guards against creating an empty database by opening a path that does not exist.
    if (!ehArquivo(atual)) {
        poco_warning(log, "MigracaoPreV410: banco nao encontrado, pulando reativacao de certificados");
        return;
    }
    try {
        std::vector<std::string> uuids;
        std::vector<std::string> certificados;
        {
            // The inner block closes the session before the certificates are handled, so the
            // database is not kept open during the slower work on the store.
            Poco::Data::Session sessao = sessaoEm(atual);
            sessao << "SELECT uuid, certificado_der FROM chave_usuario WHERE habilitado=1 AND "
                      "certificado_der IS NOT NULL AND certificado_der != ''",
                into(uuids), into(certificados), now;
        }
        // Both lists are filled by the same query and pair up by position; testing both sizes
        // keeps the index within the shorter one.
        for (std::size_t i = 0; i < uuids.size() && i < certificados.size(); ++i) {
            // The column holds the certificate as base64 text, so it is decoded to bytes first. An
            // entry that decodes to nothing is skipped without a message.
            const std::string der = Conf::Util::base64Decoder(certificados[i]);
            if (der.empty())
                continue;
            std::shared_ptr<API::Certificado> certificado;
            try {
                // A certificate that cannot be parsed is left out alone; the loop goes on with the
                // next.
                certificado = std::make_shared<API::Certificado>(std::vector<unsigned char>(der.begin(), der.end()));
            } catch (const Qor::Exception&) {
                poco_warning(log, "MigracaoPreV410: CertCreateCertificateContext falhou para " + uuids[i]);
                continue;
            }
            try {
                // A failure here also affects only this certificate. The key's uuid goes along so
                // that the certificate is put back for that key.
                KSP::ConfiguradorKSP::recolocaCertificado(uuids[i], *certificado);
                poco_information(log, "MigracaoPreV410: certificado reativado: " + uuids[i]);
            } catch (const Qor::Exception& e) {
                poco_warning(log, "MigracaoPreV410: CertAddCertificateContextToStore falhou para " + uuids[i] +
                                      ", codigo: " + std::to_string(e.code()));
            }
        }
        // The number is that of the rows read, including those skipped or failed above.
        poco_information(log, "MigracaoPreV410: reativacao de certificados concluida (" +
                                  std::to_string(uuids.size()) + " processados)");
    } catch (const std::exception& e) {
        poco_error(log, "MigracaoPreV410: excecao ao reativar certificados: " + textoDe(e));
    }
}

// Runs the keydesk program of the current installation with elevated rights and waits up to 30000
// ms, that is 30 seconds. The result is only logged, so a refusal or a failure does not stop the
// cleanup.
void reregistraCsp()
{
    Poco::Logger& log = loggerMigracao();
    const std::string instalacao = Conf::Util::diretorioInstalacao();
    const std::string programa = Platform::Locations::join(instalacao, "keydesk");
    poco_information(log, "MigracaoPreV410: reregistrando CSP via processo elevado");
    Platform::ProcessResult resultado;
    try {
        Platform::ProcessRunner::Elevation elevacao;
        resultado = Platform::ProcessRunner::system()->runElevated(programa, {"/registerCSP"},
                                                                   std::chrono::milliseconds(30000), elevacao);
    } catch (const Platform::PlatformError& e) {
        poco_warning(log, "MigracaoPreV410: ShellExecuteExA falhou para registerCSP, codigo: " +
                              std::to_string(e.code()));
        return;
    }
    // An unfinished process has no exit code of its own; 259 takes its place, so it is logged as a
    // failure and not as a success.
    const int codigo = resultado.finished ? resultado.exitCode : AINDA_ATIVO;
    if (codigo != 0)
        poco_warning(log, "MigracaoPreV410: registerCSP encerrou com codigo: " + std::to_string(codigo));
    else
        poco_information(log, "MigracaoPreV410: reregistro do CSP concluido");
}

// The manager's half: removal, certificates and provider, once.
void limpaInstalacaoLegada(const std::wstring& programFiles, const std::wstring& localAppData,
                           const VarianteLegada& variante, const std::string& atual)
{
    Poco::Logger& log = loggerMigracao();
    if (ehArquivo(atual)) {
        try {
            // An unreadable flag is treated like a missing one: the cleanup runs, at worst a
            // second time.
            if (leFlag(atual, FLAG_LIMPEZA) == "done") {
                poco_information(log, "MigracaoPreV410: flag MIGRACAO_PRE_410_LIMPEZA=done — limpeza ja "
                                      "realizada, ignorando");
                return;
            }
        } catch (const std::exception& e) {
            poco_warning(log, "MigracaoPreV410: falha ao verificar flag de limpeza: " + textoDe(e) +
                                  " — prosseguindo com limpeza");
        }
    }
    poco_information(log, "MigracaoPreV410: iniciando desinstalacao do app antigo (" + variante.nomeVariante + ")");
    // The removal cannot take the database the next step reads, because desinstalarAppAntigo
    // protects the folder of atual. None of the three steps reports failure to this function; they
    // log it and return.
    desinstalarAppAntigo(programFiles, localAppData, variante, atual);
    reativaCertificados(atual);
    reregistraCsp();
    // Written after the three steps, so a run cut short before this point does not count as done.
    // Failures that the steps only logged do not hold the flag back.
    if (ehArquivo(atual)) {
        try {
            gravaFlag(atual, FLAG_LIMPEZA);
            poco_information(log, "MigracaoPreV410: flag MIGRACAO_PRE_410_LIMPEZA=done gravada");
        } catch (const std::exception& e) {
            poco_warning(log, "MigracaoPreV410: falha ao gravar flag de limpeza: " + textoDe(e));
        }
    }
}

// ---- Removal ----------------------------------------------------------------------------------

// The path with links resolved as far as it exists; the lexical form when even that fails.
fs::path resolvido(const fs::path& caminho)
{
    std::error_code erro;
    // Unlike canonical, weakly_canonical accepts a path whose last parts do not exist. If /a/link
    // leads to /b, then /a/link/x becomes /b/x even when x is missing.
    fs::path r = fs::weakly_canonical(caminho, erro);
    return erro ? caminho.lexically_normal() : r;
}

// Whether `caminho` is `pasta` or lies below it (both resolved).
bool dentroDe(const fs::path& caminho, const fs::path& pasta)
{
    const std::string c = caminho.generic_string();
    std::string p = pasta.generic_string();
    // Trailing slashes go so that the length of p marks the end of a folder name; the root keeps
    // its only one.
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    // The character after the prefix must be a slash, or a sibling would pass: for /opt/kms and
    // /opt/kms2 the first 8 characters agree, but the next is 2. The root is a case of its own,
    // since its slash is already part of the prefix.
    return c == p || (c.size() > p.size() && c.compare(0, p.size(), p) == 0 && (p == "/" || c[p.size()] == '/'));
}

// The folders the removal never touches, with what lies below them.
struct Protegidas {
    // Must hold resolved paths, because they are compared as text with a resolved target.
    std::vector<fs::path> pastas;
};

// Why the folder may not be removed as part of the old installation under `raiz`; empty
// when it may.
std::string motivoRecusa(const std::wstring& pasta, const std::wstring& raiz, const Protegidas& protegidas)
{
    const fs::path bruto(estreito(pasta));
    std::error_code erro;
    std::string semBarra = bruto.string();
    // The program folders of the variants are written with a final slash. With it, the link test
    // would follow the link and look at the folder behind it.
    while (semBarra.size() > 1 && semBarra.back() == '/')
        semBarra.pop_back();
    if (fs::is_symlink(semBarra, erro))
        return "link simbolico";
    const fs::path alvo = resolvido(semBarra);
    const fs::path base = resolvido(estreito(raiz));
    // Both sides are resolved, so a parent that is a link leading out of raiz is noticed too.
    // Equality is refused as well: otherwise an empty subfolder name would put the whole program
    // or data folder up for removal.
    if (!dentroDe(alvo, base) || alvo == base)
        return "fora da instalacao legada";
    // Tested in both directions. With /opt/kms/data protected, removing /opt/kms would take it
    // along, and removing /opt/kms/data/log would take part of it.
    for (const fs::path& protegida : protegidas.pastas)
        if (dentroDe(alvo, protegida) || dentroDe(protegida, alvo))
            return "contem ou pertence a instalacao ou aos dados atuais";
    return std::string();
}

// Falhou and Recusada come with a code. Abortada means that the deletion reported no error but the
// folder is still there.
enum class Remocao { Removida, Abortada, Falhou, Recusada };

// The shell's silent delete of a folder with everything below it: a link inside the folder is
// removed as a link, never followed.
Remocao removePasta(const std::wstring& pasta, const std::wstring& raiz, const Protegidas& protegidas, int& codigo)
{
    // Cleared first, so that the caller never logs a code left from an earlier call.
    codigo = 0;
    const std::string motivo = motivoRecusa(pasta, raiz, protegidas);
    if (!motivo.empty()) {
        poco_error(logger("desinstalarAppAntigo"),
                   "MigracaoPreV410: remocao recusada ('" + motivo + "'): '" + estreito(pasta) + "'");
        // A refusal has no system error of its own; EPERM gives the caller's message a code to
        // show.
        codigo = EPERM;
        return Remocao::Recusada;
    }
    try {
        Util::limpaDiretorio(estreito(pasta));
    } catch (const ExcecaoSO& e) {
        codigo = static_cast<int>(e.erro());
        return Remocao::Falhou;
    }
    // The folder is looked at again because a deletion without an exception does not prove that it
    // is gone.
    return ehPasta(pasta) ? Remocao::Abortada : Remocao::Removida;
}

// What the log says of each outcome of a folder removal.
struct MensagensRemocao {
    std::string falhou; // followed by the code
    std::string abortada;
    std::string removida;
};

void removePastaInformando(const std::wstring& pasta, const std::wstring& raiz, const Protegidas& protegidas,
                           const MensagensRemocao& mensagens)
{
    Poco::Logger& log = logger("desinstalarAppAntigo");
    int codigo = 0;
    switch (removePasta(pasta, raiz, protegidas, codigo)) {
    // A refusal uses the failure text as well; removePasta has already logged the reason for it.
    case Remocao::Falhou:
    case Remocao::Recusada:
        poco_error(log, mensagens.falhou + std::to_string(codigo));
        break;
    case Remocao::Abortada:
        poco_warning(log, mensagens.abortada);
        break;
    case Remocao::Removida:
        poco_information(log, mensagens.removida);
        break;
    }
}

// Deletes a shortcut unless it starts a program outside the old installation's folder.
void removeAtalho(const std::wstring& atalho, const std::wstring& pastaLegada, bool inicializacao)
{
    Poco::Logger& log = logger("desinstalarAppAntigo");
    const std::string nome = estreito(atalho);
    std::error_code erro;
    // symlink_status looks at the entry itself, so a shortcut that is a link to a missing file
    // still counts as present and can be deleted.
    if (!fs::exists(fs::symlink_status(nome, erro))) {
        // A missing startup shortcut is passed over silently; only the desktop one is mentioned in
        // the log.
        if (!inicializacao) {
            poco_information(log, "MigracaoPreV410: atalho nao encontrado em '" + nome + "' — ignorando");
        }
        return;
    }
    const std::wstring alvo = alvoDoAtalho(atalho);
    const std::string legado = estreito(pastaLegada);
    const std::string destino = estreito(alvo);
    // Compares only as many characters as the old folder's path has, ignoring case. For /opt/old/
    // a target of /opt/old/app matches and the shortcut goes, while /usr/bin/app keeps it. An
    // empty target, from an unreadable file or one without a usable Exec line, does not protect
    // the shortcut.
    if (!alvo.empty() && Poco::icompare(destino, 0, legado.size(), legado) != 0) {
        poco_information(log, "MigracaoPreV410: atalho aponta para instalacao atual ('" + destino +
                                  "') — preservando: '" + nome + "'");
        return;
    }
    try {
        Platform::FileOperations::system()->deleteFile(nome);
    } catch (const Platform::PlatformError& e) {
        // The shortcut went away between the test above and the deletion, so this is handled like
        // one that was never there.
        if (e.code() == ENOENT) {
            if (!inicializacao) {
                poco_information(log, "MigracaoPreV410: atalho nao encontrado em '" + nome + "' — ignorando");
            }
            return;
        }
        poco_warning(log, std::string("MigracaoPreV410: falha ao remover atalho ") +
                              (inicializacao ? "de inicializacao " : "") + "'" + nome +
                              "', codigo: " + std::to_string(e.code()));
        return;
    }
    poco_information(log, std::string("MigracaoPreV410: atalho ") +
                              (inicializacao ? "de inicializacao" : "de area de trabalho") + " removido: '" +
                              nome + "'");
}

// Appends the legacy log files, in name order, to one file of the current log folder; true
// only when every byte of every file reached it, so the folder may go.
bool consolidaLogs(const std::wstring& pastaLogs, const std::string& pastaDadosAtual)
{
    Poco::Logger& log = logger("desinstalarAppAntigo");
    const std::string pastaLogAtual = Platform::Locations::join(pastaDadosAtual, "log");
    std::vector<std::string> arquivos;
    try {
        for (const auto& entrada : Platform::FileOperations::system()->list(estreito(pastaLogs)))
            if (!entrada.folder)
                arquivos.push_back(Platform::Locations::join(estreito(pastaLogs), entrada.name));
    } catch (const Platform::PlatformError&) {
        // A folder that cannot be listed counts as not consolidated, so the caller keeps it.
        return false;
    }
    // The paths share one folder, so sorting them sorts by file name.
    std::sort(arquivos.begin(), arquivos.end());
    const std::string consolidado = Platform::Locations::join(pastaLogAtual, "legacy_pre410.log");
    poco_information(log, "MigracaoPreV410: consolidando " + std::to_string(arquivos.size()) +
                              " logs legados em '" + consolidado + "'");
    // Declared outside the try block: if preparing the folder or the file fails, the stream was
    // never opened and the test after the block ends the function.
    std::ofstream saida;
    try {
        // Closed to other users as every log of the user is; never written through a link.
        Platform::PrivateFiles::makeFolder(pastaLogAtual);
        // The order counts: the folder must exist before the file is secured, and the file is
        // secured before the first byte is written. Append mode keeps what an earlier run already
        // put there.
        Platform::PrivateFiles::secure(consolidado);
        saida.open(consolidado, std::ios::binary | std::ios::app);
    } catch (const Platform::PlatformError& e) {
        poco_warning(log, "MigracaoPreV410: " + std::string(e.what()));
    }
    if (!saida.is_open() || !saida) {
        poco_warning(log, "MigracaoPreV410: falha ao criar arquivo de logs consolidado: '" + consolidado + "'");
        return false;
    }
    bool completo = true;
    for (const std::string& arquivo : arquivos) {
        // Only the old logs themselves: a link (perhaps to another private file, which the
        // support report would send along) or a FIFO (which would never end) is left out.
        std::optional<std::string> conteudo;
        try {
            conteudo = Platform::PrivateFiles::readRegular(arquivo);
        } catch (const Platform::PlatformError& e) {
            poco_warning(log, "MigracaoPreV410: falha ao ler log legado '" + arquivo + "': " + e.what());
            // One unreadable log does not stop the others from being saved, but it makes the
            // result false, so the old folder stays.
            completo = false;
            continue;
        }
        if (!conteudo) {
            // Leaving out a link or a special file does not clear completo. Only regular files
            // have to be saved before the folder may go.
            poco_warning(log, "MigracaoPreV410: '" + arquivo + "' nao e um arquivo comum — ignorado");
            continue;
        }
        saida.write(conteudo->data(), static_cast<std::streamsize>(conteudo->size()));
        // Keeps the last line of a log without a final newline from running into the first line of
        // the next.
        saida.put('\n');
    }
    // Writes are buffered, so an error such as a full disk may show only here. The stream must be
    // flushed before its state decides whether the old logs can be deleted.
    saida.flush();
    if (!saida) {
        poco_warning(log, "MigracaoPreV410: falha ao criar arquivo de logs consolidado: '" + consolidado + "'");
        return false;
    }
    if (completo) {
        poco_information(log, "MigracaoPreV410: logs legados consolidados com sucesso");
    }
    return completo;
}

// Takes off one final slash of either kind, so that /opt/old/ and /opt/old compare as equal.
std::string semBarraFinal(std::string texto)
{
    if (!texto.empty() && (texto.back() == '/' || texto.back() == '\\'))
        texto.pop_back();
    return texto;
}

} // namespace

// ---- The migration ------------------------------------------------------------------------

const std::vector<VarianteLegada>& MigracaoPreV410::variantesLegadas()
{
    // The program folder is relative to the program files folder, the database and log paths to
    // the user's data folder, and the shortcut to the desktop. Order matters, since
    // detectaVarianteLegada takes the first match. NoDestructor keeps the list usable while the
    // process is shutting down.
    static const Platform::NoDestructor<std::vector<VarianteLegada>> variantes(std::vector<VarianteLegada>{
        {L"QOr Tecnologia/KMS/", L"Qor Tecnologia/QOr Cloud KMS/db.db", L"Qor Tecnologia/QOr Cloud KMS/log",
         L"Certificados QOr KMS.desktop", "QOr"},
        {L"VelmoraKMS/", L"Qor Tecnologia/QOr Cloud KMS/db.db", L"Qor Tecnologia/QOr Cloud KMS/log",
         L"Velmora App Desktop.desktop", "Velmora"},
    });
    return *variantes;
}

std::optional<VarianteLegada> MigracaoPreV410::detectaVarianteLegada(const std::wstring& programFiles)
{
    // The first variant whose folder exists wins, so one call deals with one variant even when
    // both are installed.
    for (const VarianteLegada& variante : variantesLegadas())
        if (ehPasta(junta(programFiles, variante.pastaPrograma)))
            return variante;
    return std::nullopt;
}

bool MigracaoPreV410::processoGerenciador()
{
    {
        // The inner block releases the lock before the process table is read, so other threads do
        // not wait for that lookup.
        std::lock_guard<std::mutex> trava(g_mutexGerenciador);
        if (g_gerenciador)
            return *g_gerenciador;
    }
    const auto tabela = Platform::ProcessTable::system();
    // Without an override the answer rests on the name of the running process alone.
    return tabela->find(Platform::ProcessTable::currentPid()).name == "keydesk";
}

// An empty value removes the override, and the process table decides again.
void MigracaoPreV410::defineProcessoGerenciador(std::optional<bool> gerenciador)
{
    std::lock_guard<std::mutex> trava(g_mutexGerenciador);
    g_gerenciador = gerenciador;
}

// Each step can end the migration early: no legacy folder, an empty one, data that could not be
// brought over, or a process that is not the manager. Callers see no difference between these; the
// log tells them apart.
void MigracaoPreV410::executarSeNecessario(const std::string& bancoAtual)
{
    Poco::Logger& log = loggerMigracao();
    try {
        std::wstring programFiles;
        if (!pastaDoSistema(Platform::Locations::programFilesDir, "CSIDL_PROGRAM_FILES", programFiles))
            return;
        const std::optional<VarianteLegada> variante = detectaVarianteLegada(programFiles);
        // On a machine without an old installation it ends here, before the current database is
        // opened.
        if (!variante)
            return;
        const std::wstring pastaLegada = junta(programFiles, variante->pastaPrograma);
        poco_information(log, "MigracaoPreV410: variante '" + variante->nomeVariante + "' detectada em '" +
                                  estreito(pastaLegada) + "'");
        // Starts as true so that a folder that cannot be listed is treated like an empty one and
        // left alone.
        bool vazia = true;
        try {
            vazia = Platform::FileOperations::system()->list(estreito(pastaLegada)).empty();
        } catch (const Platform::PlatformError&) {
        }
        if (vazia) {
            poco_information(log, "MigracaoPreV410: pasta legada existe mas esta vazia — nenhuma migracao necessaria");
            return;
        }
        poco_information(log, "MigracaoPreV410: pasta legada nao esta vazia — verificando flag de idempotencia");
        std::wstring localAppData;
        if (!pastaDoSistema(Platform::Locations::userDataDir, "CSIDL_LOCAL_APPDATA", localAppData))
            return;
        // After a failed copy nothing may be removed, as the old folders still hold the only data.
        if (!migraDados(localAppData, *variante, bancoAtual))
            return;
        if (!processoGerenciador()) {
            // The removal ends processes and asks for administrative rights: never inside an
            // application that loaded the module, only in the desktop manager.
            poco_information(log, "MigracaoPreV410: limpeza da instalacao legada adiada para o gerenciador");
            return;
        }
        limpaInstalacaoLegada(programFiles, localAppData, *variante, bancoAtual);
    } catch (const std::exception& e) {
        poco_error(log, "MigracaoPreV410: excecao inesperada em executarSeNecessario: " + textoDe(e));
    } catch (...) {
        poco_error(log, "MigracaoPreV410: excecao desconhecida em executarSeNecessario");
    }
}

// ---- The removal --------------------------------------------------------------------------

void desinstalarAppAntigo(const std::wstring& programFiles, const std::wstring& localAppData,
                          const VarianteLegada& variante, const std::string& bancoAtual)
{
    // Works from the outside in: shortcuts, running programs, the program folder, its uninstall
    // entries, then the logs and last the data folder. A failure in one step is logged, and the
    // later ones still run unless they depend on it.
    Poco::Logger& log = logger("desinstalarAppAntigo");
    const std::wstring pastaLegada = junta(programFiles, variante.pastaPrograma);
    poco_information(log, "MigracaoPreV410: [" + variante.nomeVariante + "] iniciando remocao de '" +
                              estreito(pastaLegada) + "'");

    const std::string pastaDadosAtual = fs::path(bancoAtual).parent_path().string();
    Protegidas protegidas;
    // Protects the folder of the current database and the current installation. Both are resolved
    // because motivoRecusa compares resolved paths.
    protegidas.pastas.push_back(resolvido(pastaDadosAtual));
    protegidas.pastas.push_back(resolvido(Conf::Util::diretorioInstalacao()));

    // A folder that is no longer the old installation's alone (the current one lives there)
    // keeps its shortcuts and programs as well.
    const std::string recusa = motivoRecusa(pastaLegada, programFiles, protegidas);
    if (!recusa.empty()) {
        poco_warning(log, "MigracaoPreV410: atalhos e processos preservados ('" + recusa + "'): '" +
                              estreito(pastaLegada) + "'");
    } else {
        try {
            removeAtalho(junta(largo(Platform::Locations::desktopDir()), variante.atalhoAreaDeTrabalho), pastaLegada,
                         false);
        } catch (const Platform::PlatformError&) {
            // No desktop folder: nothing to remove there.
        }
        // The old programs are ended before their folder is deleted, so that they do not go on
        // writing into it meanwhile.
        encerrarProcessosLegados(pastaLegada);
        try {
            removeAtalho(junta(largo(Platform::Locations::commonStartupDir()), ATALHO_INICIALIZACAO), pastaLegada,
                         true);
        } catch (const Platform::PlatformError&) {
        }
    }
    // Called even when the folder was refused above: removePasta applies the same test again,
    // refuses and logs it.
    removePastaInformando(pastaLegada, programFiles, protegidas,
                          {"MigracaoPreV410: SHFileOperationW falhou ao remover '" + estreito(pastaLegada) + "', codigo: ",
                           "MigracaoPreV410: remocao da pasta legada foi abortada pelo sistema",
                           "MigracaoPreV410: pasta do app antigo removida com sucesso"});

    // Runs whatever became of the folder, since the entries are matched by path text and do not
    // need it to exist.
    removeEntradasDesinstalacao(pastaLegada, variante.nomeVariante);

    const std::wstring pastaLogs = junta(localAppData, variante.pastaLogs);
    bool logsMantidos = false;
    int codigo = 0;
    if (!ehPasta(pastaLogs)) {
        // Missing logs do not set logsMantidos, so the data folder below may still go.
        poco_information(log, "MigracaoPreV410: pasta de logs legada nao encontrada — ignorando");
    } else if (!consolidaLogs(pastaLogs, pastaDadosAtual)) {
        // Their content is nowhere else: the old logs stay until a later start keeps them.
        poco_warning(log, "MigracaoPreV410: logs legados mantidos em '" + estreito(pastaLogs) + "'");
        logsMantidos = true;
    } else {
        // Reached only when consolidaLogs answered true, that is, when the readable content has
        // been written to the current log folder.
        const Remocao r = removePasta(pastaLogs, localAppData, protegidas, codigo);
        if (r == Remocao::Removida || r == Remocao::Abortada)
            poco_information(log, "MigracaoPreV410: pasta de logs legada removida");
        else
            poco_warning(log, "MigracaoPreV410: falha ao remover pasta de logs legada, codigo: " +
                                  std::to_string(codigo));
    }

    const std::wstring pastaDados = junta(localAppData, PASTA_DADOS_LEGADA);
    if (!ehPasta(pastaDados)) {
        poco_information(log, "MigracaoPreV410: pasta de dados legada nao encontrada — ignorando");
        return;
    }
    if (logsMantidos) {
        // The old logs were kept above and lie in this folder.
        poco_warning(log, "MigracaoPreV410: pasta de dados legada mantida com os logs legados: '" +
                              estreito(pastaDados) + "'");
        return;
    }
    // The last step, since it takes the old database along. Should the current data folder be the
    // same one, lie inside it or contain it, the protected list makes removePasta refuse.
    removePastaInformando(
        pastaDados, localAppData, protegidas,
        {"MigracaoPreV410: SHFileOperationW falhou ao remover pasta de dados '" + estreito(pastaDados) + "', codigo: ",
         "MigracaoPreV410: remocao da pasta de dados legada foi abortada pelo sistema",
         "MigracaoPreV410: pasta de dados legada removida: '" + estreito(pastaDados) + "'"});
}

void encerrarProcessosLegados(const std::wstring& pasta)
{
    Poco::Logger& log = logger("encerrarProcessosLegados");
    std::vector<Platform::ProcessEntry> processos;
    try {
        processos = Platform::ProcessTable::system()->snapshot();
    } catch (const Platform::PlatformError&) {
        // Without a process list nothing can be ended, but the removal still goes on after this
        // warning.
        poco_warning(log, "MigracaoPreV410: CreateToolhelp32Snapshot falhou — processos legados podem estar em execucao");
        return;
    }
    const std::string prefixo = estreito(pasta);
    const int proprio = Platform::ProcessTable::currentPid();
    bool algum = false;
    for (const Platform::ProcessEntry& processo : processos) {
        // Skips processes whose program path is unknown, this process itself, and programs outside
        // the folder. The path test covers only the length of the prefix and ignores case, so
        // programs in subfolders match too.
        if (processo.executable.empty() || processo.pid == proprio ||
            Poco::icompare(processo.executable, 0, prefixo.size(), prefixo) != 0)
            continue;
        algum = true;
        poco_information(log, "MigracaoPreV410: encerrando processo legado '" + processo.executable + "' (PID " +
                                  std::to_string(processo.pid) + ")");
        const int codigo = Platform::FileHolders::system()->terminate(Platform::FileHolder{processo.pid, processo.name, -1, processo.startTime, nullptr}, std::chrono::milliseconds(500));
        // A process that cannot be ended is logged and the loop goes on to the others.
        if (codigo != 0) {
            poco_warning(log, "MigracaoPreV410: TerminateProcess falhou para PID " + std::to_string(processo.pid) +
                                  ", codigo: " + std::to_string(codigo));
        }
    }
    // One pause for the whole group, not one for each process: three matches still wait 500 ms
    // here, and no match waits not at all.
    if (algum)
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

// Reads the program from the Exec line of a desktop entry file. An empty result stands for a file
// that cannot be opened, has no such line or has an unclosed quote; removeAtalho treats these
// alike.
std::wstring alvoDoAtalho(const std::wstring& atalho)
{
    std::ifstream arquivo(estreito(atalho));
    if (!arquivo)
        return std::wstring();
    std::string linha;
    bool entrada = false;
    while (std::getline(arquivo, linha)) {
        // Files with Windows line ends leave a carriage return on the line, which would make the
        // comparison with the group header fail.
        if (!linha.empty() && linha.back() == '\r')
            linha.pop_back();
        if (!linha.empty() && linha[0] == '[') {
            // Remembers whether the lines that follow belong to the main group, so that an Exec
            // line of another group, such as an extra action, is not taken.
            entrada = linha == "[Desktop Entry]";
            continue;
        }
        if (!entrada || linha.compare(0, 5, "Exec=") != 0)
            continue;
        std::string exec = Poco::trim(linha.substr(5));
        // A quoted program may contain spaces: "/opt/My App/run" %U gives /opt/My App/run. The
        // search starts at 1 to pass over the opening quote, and fim - 1 leaves out the closing
        // one.
        if (!exec.empty() && exec[0] == '"') {
            const std::size_t fim = exec.find('"', 1);
            return fim == std::string::npos ? std::wstring() : largo(exec.substr(1, fim - 1));
        }
        // Without quotes the program ends at the first space: for /opt/app/run %U that is position
        // 12, giving /opt/app/run. Without a space, find gives npos and the whole text is taken.
        return largo(exec.substr(0, exec.find(' ')));
    }
    return std::wstring();
}

void removeEntradasDesinstalacao(const std::wstring& pasta, const std::string& nomeVariante)
{
    using Platform::RegistryHive;
    // Both sides of the comparisons below lose their final slash, as the variant's folder is
    // written with one and a registry value may not be.
    const std::string local = semBarraFinal(estreito(pasta));
    auto registro = Platform::Registry::system();
    std::vector<std::string> subchaves;
    try {
        // If the listing fails the list stays empty, the loop does nothing and the fixed entry is
        // still tried.
        subchaves = registro->subKeys(RegistryHive::CurrentUser, CHAVE_DESINSTALACAO);
    } catch (const Platform::PlatformError&) {
    }
    for (const std::string& subchave : subchaves) {
        std::optional<std::string> instalada;
        try {
            instalada = registro->getString(RegistryHive::CurrentUser,
                                            std::string(CHAVE_DESINSTALACAO) + "\\" + subchave, "InstallLocation");
        } catch (const Platform::PlatformError&) {
            // An entry whose location cannot be read cannot be tied to the old folder, so it is
            // left alone.
            continue;
        }
        // Here the whole path must match, not just its beginning, so an entry for a subfolder
        // stays. The search ends at the first match.
        if (instalada && Poco::icompare(semBarraFinal(*instalada), local) == 0) {
            tentarDeletarChaveRegistro(RegistryHive::CurrentUser, CHAVE_DESINSTALACAO, subchave, nomeVariante);
            break;
        }
    }
    std::optional<std::string> desinstalador;
    try {
        desinstalador = registro->getString(RegistryHive::CurrentUser,
                                            std::string(CHAVE_DESINSTALACAO) + "\\" + ENTRADA_FIXA, "UninstallString");
    } catch (const Platform::PlatformError&) {
    }
    // An uninstall command goes on after the folder, so only its beginning is compared:
    // /opt/old/uninstall matches /opt/old. A command elsewhere leaves the entry in place, since a
    // newer installation may use the same name.
    if (desinstalador && Poco::icompare(*desinstalador, 0, local.size(), local) == 0)
        tentarDeletarChaveRegistro(RegistryHive::CurrentUser, CHAVE_DESINSTALACAO, ENTRADA_FIXA, nomeVariante);
}

void tentarDeletarChaveRegistro(Platform::RegistryHive raiz, const std::string& caminho, const std::string& subchave,
                                const std::string& nomeVariante)
{
    Poco::Logger& log = logger("tentarDeletarChaveRegistro");
    auto registro = Platform::Registry::system();
    try {
        // Without the parent key there can be no entry below it, so the function returns without a
        // message.
        if (!registro->keyExists(raiz, caminho))
            return;
    } catch (const Platform::PlatformError& e) {
        poco_warning(log, "MigracaoPreV410: [" + nomeVariante + "] sem permissao de escrita no registro, codigo: " +
                              std::to_string(e.code()));
        return;
    }
    try {
        registro->deleteKey(raiz, caminho + "\\" + subchave);
        poco_information(log, "MigracaoPreV410: [" + nomeVariante +
                                  "] entrada de desinstalacao removida do registro: " + subchave);
    } catch (const Platform::PlatformError& e) {
        // A key that is already gone is the result wanted, so only other errors are logged.
        if (e.code() != Platform::Registry::NotFound) {
            poco_warning(log, "MigracaoPreV410: [" + nomeVariante +
                                  "] falha ao remover entrada de desinstalacao, codigo: " + std::to_string(e.code()));
        }
    }
}

} // namespace Qor::KMS
