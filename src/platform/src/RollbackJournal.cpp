#include <Qor/Platform/RollbackJournal.h>

#include "Files.h"

#include <Qor/Platform/FileMoves.h>
#include <Qor/Platform/PlatformError.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <fcntl.h>
#include <sys/stat.h>
#include <sqlite3.h>

namespace Qor::Platform {

namespace {

// Journals are read whole into memory to be judged, up to this size: one holds the pages its
// transaction changed, a few MB for the store and the hives; a larger one is refused with its
// name (PlatformError), never judged in part.
constexpr std::size_t kJournalLimit = std::size_t{1} << 30;

const unsigned char kMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
const char kDatabaseMagic[] = "SQLite format 3";

std::uint32_t bigEndian(const std::string& bytes, std::size_t at)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

bool powerOfTwoWithin(std::uint32_t n, std::uint32_t low, std::uint32_t high)
{
    return n >= low && n <= high && (n & (n - 1)) == 0;
}

bool headerAt(const std::string& journal, std::size_t at)
{
    return at + 28 <= journal.size() && std::memcmp(journal.data() + at, kMagic, sizeof kMagic) == 0;
}

// The database's page size, as its header keeps it (1 stands for 65536).
std::uint32_t pageSizeOf(const std::string& firstPage)
{
    const std::uint32_t size = std::uint32_t{static_cast<unsigned char>(firstPage[16])} << 8 |
                               static_cast<unsigned char>(firstPage[17]);
    return size == 1 ? 65536 : size;
}

struct FirstPageImage {
    bool found = false;
    std::string bytes;
    // Whether SQLite would play a page back: a record counted by a segment before any segment
    // that counts none (SQLite ends its playback there).
    bool playsAPage = false;
};

// The first page's image among the records SQLite would play back, read as SQLite reads them: a
// record ends the playback where its page number is 0 or its checksum (the header's nonce and
// every 200th byte of the page) does not hold; a segment counts its records (all those to the
// file's end when it says -1); the next segment starts at the next sector. Records a segment
// does not count yet (0: its writer was cut before it flushed them, and they are not played)
// are looked at as well: they show the file the journal was written for just as well.
FirstPageImage firstPageImage(const std::string& journal, std::uint32_t pageSize, std::uint32_t sectorSize)
{
    FirstPageImage image;
    const std::size_t record = std::size_t{pageSize} + 8;
    std::size_t header = 0;
    bool played = true;
    while (headerAt(journal, header)) {
        std::uint32_t count = bigEndian(journal, header + 8);
        const std::uint32_t nonce = bigEndian(journal, header + 12);
        std::size_t at = header + sectorSize;
        if (at > journal.size())
            break;
        played = played && count != 0;
        if (count == 0 || count == 0xffffffffu)
            count = static_cast<std::uint32_t>((journal.size() - at) / record);
        for (std::uint32_t i = 0; i < count && at + record <= journal.size(); ++i, at += record) {
            const std::uint32_t page = bigEndian(journal, at);
            const std::string data = journal.substr(at + 4, pageSize);
            std::uint32_t sum = nonce;
            for (std::size_t b = pageSize - 200; b > 0 && b < pageSize; b -= 200)
                sum += static_cast<unsigned char>(data[b]);
            if (page == 0 || sum != bigEndian(journal, at + 4 + pageSize))
                return {false, std::string(), image.playsAPage};
            image.playsAPage = image.playsAPage || played;
            if (page == 1)
                return {true, data, image.playsAPage};
        }
        header = (at + sectorSize - 1) / sectorSize * sectorSize;
    }
    return image;
}

// Bytes 60 to 63 and 68 to 71 of the header: the user version and the application id, which
// hold the database's identity (RollbackJournal::identify).
bool sameIdentity(const std::string& a, const std::string& b)
{
    return a.compare(60, 4, b, 60, 4) == 0 && a.compare(68, 4, b, 68, 4) == 0;
}

void exec(sqlite3* db, const char* sql)
{
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        throw PlatformError(EIO, std::string("database: ") + sqlite3_errmsg(db));
}

std::int64_t pragmaValue(sqlite3* db, const char* sql)
{
    sqlite3_stmt* read = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &read, nullptr) != SQLITE_OK)
        throw PlatformError(EIO, std::string("database: ") + sqlite3_errmsg(db));
    const int rc = sqlite3_step(read);
    const std::int64_t value = rc == SQLITE_ROW ? sqlite3_column_int64(read, 0) : 0;
    sqlite3_finalize(read);
    if (rc != SQLITE_ROW)
        throw PlatformError(EIO, std::string("database: ") + sqlite3_errmsg(db));
    return value;
}

bool present(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// SQLite follows a link at the journal's name and plays whatever file it names; no one here
// judges that file, or moves the link for it.
void refuseALink(const std::string& journal)
{
    struct stat st {};
    if (::lstat(journal.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        throw PlatformError(ELOOP, "the journal " + journal + " is a symbolic link, never followed: remove it, or "
                                   "put the file it names in its place");
}

std::string keptAside(const std::string& journal)
{
    for (int n = 1; n <= 100; ++n) {
        const std::string kept = journal + (n == 1 ? std::string() : "." + std::to_string(n)) + ".bak";
        if (moveIfAbsent(journal, kept))
            return kept;
    }
    throw PlatformError(EEXIST, "no free name to keep the journal " + journal + " aside");
}

// SQLite's shared lock on the database, taken through a connection's own file as a connection
// takes it before it looks for a hot journal: while it is held no connection plays the journal
// back nor starts a commit (each first takes that lock, finds the journal hot and needs the
// file to itself), and a writer that still holds the file shows by its reserved lock.
class SharedLock {
public:
    explicit SharedLock(const std::string& database)
    {
        if (sqlite3_open_v2(database.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
            sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file_) != SQLITE_OK || file_ == nullptr ||
            file_->pMethods == nullptr) {
            const std::string text = db_ ? sqlite3_errmsg(db_) : "out of memory";
            sqlite3_close(db_);
            throw PlatformError(EIO, "cannot open the database " + database + ": " + text);
        }
        const int rc = file_->pMethods->xLock(file_, SQLITE_LOCK_SHARED);
        if (rc != SQLITE_OK && (rc & 0xff) != SQLITE_BUSY) {
            sqlite3_close(db_);
            throw PlatformError(EIO, "cannot lock the database " + database + ": " + sqlite3_errstr(rc));
        }
        held_ = rc == SQLITE_OK;
    }
    ~SharedLock()
    {
        if (held_)
            file_->pMethods->xUnlock(file_, SQLITE_LOCK_NONE);
        sqlite3_close(db_);
    }
    SharedLock(const SharedLock&) = delete;
    SharedLock& operator=(const SharedLock&) = delete;

    // Taken, and no connection writes the file: its journal, when there is one, is hot.
    bool aloneWithJournal() const
    {
        int reserved = 1;
        return held_ && file_->pMethods->xCheckReservedLock(file_, &reserved) == SQLITE_OK && reserved == 0;
    }
    std::uint64_t size() const
    {
        sqlite3_int64 size = 0;
        if (file_->pMethods->xFileSize(file_, &size) != SQLITE_OK)
            throw PlatformError(EIO, "cannot read the database's size");
        return static_cast<std::uint64_t>(size);
    }
    std::string read(std::size_t bytes) const
    {
        std::string out(bytes, '\0');
        // A file shorter than that reads as zeros past its end.
        const int rc = file_->pMethods->xRead(file_, out.data(), static_cast<int>(bytes), 0);
        if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ)
            throw PlatformError(EIO, "cannot read the database's first page");
        return out;
    }

private:
    sqlite3* db_ = nullptr;
    sqlite3_file* file_ = nullptr;
    bool held_ = false;
};

} // namespace

RollbackJournal::Outcome RollbackJournal::settle(const std::string& database)
{
    const std::string journal = database + "-journal";
    if (!present(journal))
        return {};
    refuseALink(journal);
    // SQLite would delete it beside a file made anew: the file it belongs to is elsewhere.
    if (!present(database))
        return {State::SetAside, keptAside(journal)};
    const SharedLock lock(database);
    if (!lock.aloneWithJournal() || !present(journal))
        return {};
    const std::uint64_t size = lock.size();
    if (size == 0)
        return {State::SetAside, keptAside(journal)};
    const std::string bytes = Files::readPlainFile(AT_FDCWD, journal, journal, kJournalLimit);
    // SQLite takes a journal that starts with a zero byte for none.
    if (bytes.empty() || bytes[0] == 0)
        return {};
    const std::string head = lock.read(100);
    const std::size_t page = std::memcmp(head.data(), kDatabaseMagic, sizeof kDatabaseMagic) == 0 ? pageSizeOf(head) : 100;
    if (writtenFor(bytes, lock.read(page)))
        return {State::Belongs, std::string()};
    return {State::SetAside, keptAside(journal)};
}

bool RollbackJournal::writtenFor(const std::string& journal, const std::string& firstPage)
{
    // A journal whose first header SQLite does not take plays nothing back: SQLite deletes it.
    if (!headerAt(journal, 0))
        return true;
    const std::uint32_t originalPages = bigEndian(journal, 16);
    const std::uint32_t sectorSize = bigEndian(journal, 20);
    std::uint32_t pageSize = bigEndian(journal, 24);
    const bool database =
        firstPage.size() >= 100 && std::memcmp(firstPage.data(), kDatabaseMagic, sizeof kDatabaseMagic) == 0;
    // SQLite plays a journal that names no page size (0) at the file's own, even into a file that
    // is no database.
    if (pageSize == 0) {
        if (!database)
            return false;
        pageSize = pageSizeOf(firstPage);
    }
    if (!powerOfTwoWithin(pageSize, 512, 65536) || !powerOfTwoWithin(sectorSize, 32, 65536))
        return true;
    if (!database || pageSizeOf(firstPage) != pageSize)
        return false;
    // Bytes 24 to 27 of the header: the change counter; 28 to 31: the page count, which holds while
    // bytes 92 to 95 repeat the counter.
    const std::uint32_t counter = bigEndian(firstPage, 24);
    const bool countHolds = bigEndian(firstPage, 92) == counter;
    const FirstPageImage image = firstPageImage(journal, pageSize, sectorSize);
    // Without the first page's image nothing shows whose pages the journal holds (a writer cut in
    // a large commit before it journalled that page, one not made ready as prepareWriter does):
    // it is the file's only where its playback changes nothing there (no page, and the file
    // truncated to the page count it already has).
    if (!image.found)
        return !image.playsAPage && countHolds && bigEndian(firstPage, 28) == originalPages;
    // The header (a page's first sector) as the commit found it, or as it wrote it.
    if (firstPage.compare(0, 100, image.bytes, 0, 100) == 0)
        return true;
    return countHolds && counter == bigEndian(image.bytes, 24) + 1 &&
           firstPage.compare(0, 18, image.bytes, 0, 18) == 0 && sameIdentity(firstPage, image.bytes);
}

void RollbackJournal::prepareWriter(sqlite3* db)
{
    exec(db, "PRAGMA cache_spill = OFF");
}

void RollbackJournal::identify(sqlite3* db)
{
    if (pragmaValue(db, "PRAGMA application_id") != 0)
        return;
    exec(db, "BEGIN IMMEDIATE");
    try {
        // Another connection may have given it one meanwhile.
        if (pragmaValue(db, "PRAGMA application_id") == 0) {
            exec(db, ("PRAGMA application_id = " + std::to_string(randomIdentity())).c_str());
            exec(db, ("PRAGMA user_version = " + std::to_string(randomIdentity())).c_str());
        }
        exec(db, "COMMIT");
    } catch (...) {
        // SQLite's error stays the caller's to read where no transaction was begun.
        if (!sqlite3_get_autocommit(db))
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

std::int32_t RollbackJournal::randomIdentity()
{
    // The kernel's randomness, fresh in a forked child too (SQLite's own generator is not).
    std::random_device device;
    std::int32_t value = 0;
    while (value == 0)
        value = static_cast<std::int32_t>(device());
    return value;
}

} // namespace Qor::Platform
