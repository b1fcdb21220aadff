#include "HiveConnection.h"

#include "Files.h"
#include "SqliteRegistry.h"

#include <Qor/Platform/ForkHandlers.h>
#include <Qor/Platform/Locations.h>
#include <Qor/Platform/OpenFolder.h>
#include <Qor/Platform/PlatformError.h>
#include <Qor/Platform/RollbackJournal.h>

#include <Poco/Logger.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Qor::Platform::Hive {

namespace {

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS registry_keys ("
    " view INTEGER NOT NULL, path TEXT NOT NULL, parent TEXT NOT NULL, name TEXT NOT NULL,"
    " PRIMARY KEY (view, path));"
    "CREATE INDEX IF NOT EXISTS registry_keys_parent ON registry_keys (view, parent);"
    "CREATE TABLE IF NOT EXISTS registry_values ("
    " view INTEGER NOT NULL, path TEXT NOT NULL, folded TEXT NOT NULL, name TEXT NOT NULL,"
    " type INTEGER NOT NULL, data,"
    " PRIMARY KEY (view, path, folded));";

} // namespace

Connection::Connection(RegistryHive hive, bool write, OpenFolder* machineFolder)
    : file_(SqliteRegistry::hiveFile(hive)), folder_(write ? machineFolder : nullptr)
{
    if (!write && !Files::exists(file_))
        return;
    if (write && folder_ == nullptr)
        Files::makeDirectories(Files::parentOf(file_), 0700);
    // A writer plays back a journal its file's last writer left in its commit before anything
    // reads the file: root's, which otherwise never writes the hive in place, here only.
    if (write)
        settleJournal(file_, folder_ != nullptr);
    const std::string target = folder_ != nullptr ? std::string(":memory:") : file_;
    const int flags = write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
    db_ = openFile(target, flags);
    try {
        if (folder_ != nullptr)
            hadHive_ = copyFrom(file_);
        else if (write)
            RollbackJournal::prepareWriter(db_);
        if (write)
            exec(kSchema);
        else if (!hasTables())
            close();
        // A hive written in place carries its identity from its first write on.
        if (write && folder_ == nullptr)
            identify();
    } catch (...) {
        // No connection outlives its operation, the one that found the file busy included.
        close();
        throw;
    }
}

Connection::~Connection()
{
    if (db_ && inTransaction_)
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    close();
}

void Connection::begin()
{
    exec("BEGIN IMMEDIATE");
    inTransaction_ = true;
}

void Connection::commit()
{
    exec("COMMIT");
    inTransaction_ = false;
    // A write of the machine's hive that changed nothing leaves it as it is.
    if (folder_ != nullptr && (!hadHive_ || sqlite3_total_changes(db_) > 0))
        replaceTheHive();
}

// The journal beside the hive's file judged (RollbackJournal): one written for another file is
// set aside, and logged; one that belongs there is played back here with `play`.
void Connection::settleJournal(const std::string& file, bool play)
{
    // Its connections, and the registry of loggers, are not met by a fork.
    const ForkHandlers::Section section;
    const RollbackJournal::Outcome judged = RollbackJournal::settle(file);
    if (judged.state == RollbackJournal::State::SetAside)
        Poco::Logger::get("Qor::Platform::SqliteRegistry")
            .warning("The journal beside the registry " + file + " was not written for it: kept as " +
                     judged.keptAs);
    if (judged.state != RollbackJournal::State::Belongs || !play)
        return;
    sqlite3* db = openFile(file, SQLITE_OPEN_READWRITE);
    // The first read takes the file's lock, and SQLite plays the journal back under it.
    const int rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        try {
            fail(db);
        } catch (...) {
            sqlite3_close(db);
            throw;
        }
    }
    sqlite3_close(db);
}

void Connection::close()
{
    if (db_)
        sqlite3_close(db_);
    db_ = nullptr;
}

void Connection::exec(sqlite3* db, const char* sql)
{
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        fail(db);
}

void Connection::fail(sqlite3* db)
{
    const std::string text = sqlite3_errmsg(db);
    // As for a busy file, the operation starts again where a statement whose schema another
    // connection changed (the hive's first tables) answers that change, not the busy file
    // its reading of the new schema met.
    const int code = sqlite3_extended_errcode(db);
    if (code == SQLITE_READONLY_ROLLBACK)
        throw HotJournal{text};
    if ((code & 0xff) == SQLITE_BUSY || code == SQLITE_SCHEMA)
        throw Busy{text};
    if ((code & 0xff) == SQLITE_NOTADB || (code & 0xff) == SQLITE_CORRUPT)
        damaged(db, text);
    throw PlatformError(EIO, "registry: " + text);
}

// A hive SQLite cannot read as a database (overwritten, zero-filled, cut short) fails every
// call until someone restores or removes it: the message names the file and says so.
void Connection::damaged(sqlite3* db, const std::string& text)
{
    const char* const file = sqlite3_db_filename(db, "main");
    throw PlatformError(EIO, "registry: the hive " + std::string(file != nullptr ? file : "") + " is damaged (" +
                                 text + "): restore it from a copy, or remove it, and install again what "
                                 "wrote its values");
}

sqlite3* Connection::openFile(const std::string& path, int flags)
{
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite's text names no cause of the system's ("unable to open database file"): no
        // descriptor left, no access, no folder.
        const int cause = db ? sqlite3_system_errno(db) : 0;
        const std::string text = (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)) +
                                 (cause != 0 ? std::string(": ") + std::strerror(cause) : std::string());
        sqlite3_close(db);
        throw PlatformError(EIO, "cannot open registry " + path + ": " + text);
    }
    return db;
}

// The whole of one database into another: false when `from` is busy (a writer of the hive
// in place, as older versions wrote it, is in its commit).
bool Connection::copy(sqlite3* from, sqlite3* to)
{
    sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
    if (backup == nullptr)
        fail(to);
    const int step = sqlite3_backup_step(backup, -1);
    const int finish = sqlite3_backup_finish(backup);
    if ((step & 0xff) == SQLITE_BUSY || (step & 0xff) == SQLITE_LOCKED || step == SQLITE_READONLY_ROLLBACK)
        return false;
    if ((step & 0xff) == SQLITE_NOTADB || (step & 0xff) == SQLITE_CORRUPT)
        damaged(from, sqlite3_errstr(step));
    if (step != SQLITE_DONE || finish != SQLITE_OK)
        fail(to);
    return true;
}

// The hive as it is now, into memory; nothing when there is no hive yet. Whether there was
// one.
bool Connection::copyFrom(const std::string& file)
{
    if (!Files::exists(file))
        return false;
    sqlite3* hive = openFile(file, SQLITE_OPEN_READONLY);
    bool copied = false;
    try {
        copied = copy(hive, db_);
    } catch (...) {
        sqlite3_close(hive);
        throw;
    }
    sqlite3_close(hive);
    if (!copied)
        throw Busy{"the machine's hive is in another writer's commit, or keeps its journal"};
    return true;
}

// SQLite's refusal (a busy file among them) answered as any statement's.
void Connection::identify()
{
    try {
        RollbackJournal::identify(db_);
    } catch (const PlatformError&) {
        fail();
    }
}

// Each file that takes the hive's place is a generation of it, marked in its header, where a
// file SQLite writes in place shows its change counter (which every file made whole here starts
// anew): the hive's identity (its application id, RollbackJournal::identify) and a random user
// version for the generation, so that a journal an in-place writer left on one generation, or
// on another machine's hive, is never taken for this one's (RollbackJournal compares the
// file's header with the journal's image of it).
void Connection::numberTheGeneration()
{
    identify();
    sqlite3_stmt* read = nullptr;
    if (sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &read, nullptr) != SQLITE_OK)
        fail();
    const int generation = sqlite3_step(read) == SQLITE_ROW ? sqlite3_column_int(read, 0) : 0;
    sqlite3_finalize(read);
    int next = RollbackJournal::randomIdentity();
    while (next == generation)
        next = RollbackJournal::randomIdentity();
    exec(("PRAGMA user_version = " + std::to_string(next)).c_str());
}

// A fresh file, made by this writer alone and readable by every user as the hive is, gets
// the hive in memory, reaches the disk and takes the hive's place; a failure leaves the hive
// as it was and no file behind.
void Connection::replaceTheHive()
{
    numberTheGeneration();
    const std::string name = file_.substr(file_.rfind('/') + 1);
    const std::string freshName =
        name + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(::gettid());
    const std::string fresh = Locations::join(Files::parentOf(file_), freshName);
    const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int error = errno;
        throw PlatformError(error, "cannot create registry " + fresh + ": " + std::strerror(error));
    }
    const int opened = ::fchmod(fd, 0644);
    const int error = errno;
    ::close(fd);
    try {
        if (opened != 0)
            throw PlatformError(error, "cannot open registry " + fresh + " to all users: " + std::strerror(error));
        sqlite3* out = openFile(fresh, SQLITE_OPEN_READWRITE);
        try {
            // No one else opens it, and it is flushed whole below: SQLite needs neither its
            // journal nor its flushes there.
            exec(out, "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF");
            if (!copy(db_, out))
                fail(out);
        } catch (...) {
            sqlite3_close(out);
            throw;
        }
        sqlite3_close(out);
        folder_->flushEntry(freshName);
        folder_->renameEntry(freshName, *folder_, name);
    } catch (...) {
        try {
            folder_->removeEntry(freshName);
        } catch (const PlatformError&) {
            // Gone already.
        }
        throw;
    }
    folder_->flush();
}

bool Connection::hasTables()
{
    Statement s(*this, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'registry_values'");
    return s.step() && s.columnInt(0) > 0;
}

Statement::Statement(Connection& c, const char* sql) : c_(c)
{
    if (sqlite3_prepare_v2(c.handle(), sql, -1, &stmt_, nullptr) != SQLITE_OK)
        c.fail();
}

Statement& Statement::bind(int i, int v)
{
    sqlite3_bind_int(stmt_, i, v);
    return *this;
}

Statement& Statement::bind(int i, sqlite3_int64 v)
{
    sqlite3_bind_int64(stmt_, i, v);
    return *this;
}

Statement& Statement::bind(int i, const std::string& v)
{
    sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
}

// True while there is a row.
bool Statement::step()
{
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    c_.fail();
}

void Statement::run()
{
    while (step()) {
    }
}

std::string Statement::columnText(int i) const
{
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))) : std::string();
}

} // namespace Qor::Platform::Hive
