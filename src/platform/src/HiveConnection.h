#pragma once

// The SQLite file of a registry hive, as one operation of the registry opens it: the machine's
// hive written through a copy in memory that a fresh file takes into the hive's place, the
// user's in place, and the journal a writer cut in its commit left judged before anything reads.

#include <Qor/Platform/Registry.h>

#include <sqlite3.h>

#include <string>

namespace Qor::Platform {

class OpenFolder;

namespace Hive {

// Another connection holds the lock the operation needs (SQLITE_BUSY, or a read's journal in the
// middle of a writer's rollback): the operation starts again from its beginning, on a new
// connection.
struct Busy {
    std::string text;
};

// A read-only connection met a journal no writer holds, which only a connection that may write
// plays back (or a writer's, deleted as the read looked at it).
struct HotJournal {
    std::string text;
};

class Statement;

class Connection {
public:
    // Opens the hive's file. For reading, a missing file (or one without tables yet) leaves
    // the connection closed: the hive is empty.
    //
    // The machine's hive is read by every user and written by root: a write there works on a copy
    // of the hive in memory, which a fresh file beside the hive, made at the commit when the write
    // changed anything, takes whole into the hive's place. A reader then never waits for the
    // writer nor the writer for a reader (one that keeps a read open, as any user may, keeps
    // reading the file it opened), and the hive's folder takes only files its writer made
    // (`machineFolder`: the writers' turn judged it).
    Connection(RegistryHive hive, bool write, OpenFolder* machineFolder = nullptr);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool open() const { return db_ != nullptr; }
    sqlite3* handle() const { return db_; }

    void exec(const char* sql) { exec(db_, sql); }

    void begin();
    void commit();

    [[noreturn]] void fail() const { fail(db_); }

    // The journal beside the hive's file judged (RollbackJournal): one written for another file is
    // set aside, and logged; one that belongs there is played back here with `play`.
    static void settleJournal(const std::string& file, bool play);

private:
    bool hasTables();
    void close();

    static void exec(sqlite3* db, const char* sql);

    [[noreturn]] static void fail(sqlite3* db);

    // A hive SQLite cannot read as a database (overwritten, zero-filled, cut short) fails every
    // call until someone restores or removes it: the message names the file and says so.
    [[noreturn]] static void damaged(sqlite3* db, const std::string& text);

    static sqlite3* openFile(const std::string& path, int flags);

    // The whole of one database into another: false when `from` is busy (a writer of the hive
    // in place, as older versions wrote it, is in its commit).
    static bool copy(sqlite3* from, sqlite3* to);

    // The hive as it is now, into memory; nothing when there is no hive yet. Whether there was
    // one.
    bool copyFrom(const std::string& file);

    // SQLite's refusal (a busy file among them) answered as any statement's.
    void identify();

    // Each file that takes the hive's place is a generation of it, marked in its header, where a
    // file SQLite writes in place shows its change counter (which every file made whole here starts
    // anew): the hive's identity (its application id, RollbackJournal::identify) and a random user
    // version for the generation, so that a journal an in-place writer left on one generation, or
    // on another machine's hive, is never taken for this one's (RollbackJournal compares the
    // file's header with the journal's image of it).
    void numberTheGeneration();

    // A fresh file, made by this writer alone and readable by every user as the hive is, gets
    // the hive in memory, reaches the disk and takes the hive's place; a failure leaves the hive
    // as it was and no file behind.
    void replaceTheHive();

    const std::string file_;
    OpenFolder* const folder_;
    sqlite3* db_ = nullptr;
    bool inTransaction_ = false;
    bool hadHive_ = false;
};


class Statement {
public:
    Statement(Connection& c, const char* sql);
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int i, int v);
    Statement& bind(int i, sqlite3_int64 v);
    Statement& bind(int i, const std::string& v);

    // True while there is a row.
    bool step();
    void run();

    int columnInt(int i) const { return sqlite3_column_int(stmt_, i); }
    sqlite3_int64 columnInt64(int i) const { return sqlite3_column_int64(stmt_, i); }
    std::string columnText(int i) const;

private:
    Connection& c_;
    sqlite3_stmt* stmt_ = nullptr;
};

} // namespace Hive

} // namespace Qor::Platform
