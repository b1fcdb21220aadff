#include "SqliteRegistry.h"

#include "Files.h"
#include "HiveConnection.h"
#include "ProcessNamedLock.h"

#include <Qor/Platform/ForkHandlers.h>
#include <Qor/Platform/Locations.h>
#include <Qor/Platform/OpenFolder.h>
#include <Qor/Platform/PlatformError.h>

#include <Poco/UTF8Encoding.h>
#include <Poco/UTF8String.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sqlite3.h>
#include <thread>
#include <unistd.h>

namespace Qor::Platform {

namespace {

using Hive::Busy;
using Hive::Connection;
using Hive::HotJournal;
using Hive::Statement;

// Long enough for any writer of this system to finish its transaction: an operation that has not
// had its turn, or still finds the file busy, 15 s from its start fails.
constexpr std::chrono::seconds kBusyBound(15);

const char* const kMachineHiveName = "HKLM.db";

// The case-folded spelling of a name, used for lookups. Only UTF-8 text can be folded without
// merging names: the library folds every broken sequence to the same "?".
std::string folded(const std::string& name)
{
    Poco::UTF8Encoding utf8;
    const auto* p = reinterpret_cast<const unsigned char*>(name.data());
    const auto* end = p + name.size();
    while (p < end) {
        const int length = utf8.sequenceLength(p, static_cast<int>(end - p));
        if (length <= 0 || !Poco::UTF8Encoding::isLegal(p, length))
            throw PlatformError(Registry::InvalidName, "registry name is not UTF-8 text");
        p += length;
    }
    return Poco::UTF8::toLower(name);
}

// A key path split into its names, with the case-folded spelling used for lookups.
struct KeyPath {
    std::vector<std::string> names;
    std::vector<std::string> foldedNames;

    explicit KeyPath(const std::string& path)
    {
        std::size_t start = 0;
        while (start <= path.size()) {
            std::size_t end = path.find('\\', start);
            if (end == std::string::npos)
                end = path.size();
            if (end > start) {
                names.push_back(path.substr(start, end - start));
                foldedNames.push_back(folded(names.back()));
            }
            start = end + 1;
        }
    }

    std::size_t depth() const { return names.size(); }

    // The folded path of the first n names.
    std::string prefix(std::size_t n) const
    {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) {
            if (i)
                out += '\\';
            out += foldedNames[i];
        }
        return out;
    }

    std::string key() const { return prefix(depth()); }
};

// Keys below the machine's SOFTWARE key exist once per view; all others are shared (0).
int storedView(RegistryHive hive, const KeyPath& path, std::size_t depth, RegistryView view)
{
    if (hive == RegistryHive::LocalMachine && depth >= 2 && path.foldedNames[0] == "software")
        return view == RegistryView::Bits32 ? 32 : 64;
    return 0;
}

int storedView(RegistryHive hive, const KeyPath& path, RegistryView view)
{
    return storedView(hive, path, path.depth(), view);
}

// The view in which the sub-keys of a key are stored.
int childView(RegistryHive hive, const KeyPath& path, RegistryView view)
{
    if (hive == RegistryHive::LocalMachine && path.depth() >= 1 && path.foldedNames[0] == "software")
        return view == RegistryView::Bits32 ? 32 : 64;
    return 0;
}


bool keyExistsIn(Connection& c, RegistryHive hive, const KeyPath& path, RegistryView view)
{
    if (path.depth() == 0)
        return true;
    if (!c.open())
        return false;
    Statement s(c, "SELECT 1 FROM registry_keys WHERE view = ?1 AND path = ?2");
    s.bind(1, storedView(hive, path, view)).bind(2, path.key());
    return s.step();
}

void createKeyIn(Connection& c, RegistryHive hive, const KeyPath& path, RegistryView view)
{
    for (std::size_t n = 1; n <= path.depth(); ++n) {
        Statement s(c, "INSERT OR IGNORE INTO registry_keys (view, path, parent, name) "
                       "VALUES (?1, ?2, ?3, ?4)");
        s.bind(1, storedView(hive, path, n, view))
            .bind(2, path.prefix(n))
            .bind(3, path.prefix(n - 1))
            .bind(4, path.names[n - 1]);
        s.run();
    }
}

std::optional<RegistryValue> readValueIn(Connection& c, RegistryHive hive, const KeyPath& p,
                                         const std::string& name, RegistryView view)
{
    Statement s(c, "SELECT type, data FROM registry_values WHERE view = ?1 AND path = ?2 AND folded = ?3");
    s.bind(1, storedView(hive, p, view)).bind(2, p.key()).bind(3, folded(name));
    if (!s.step())
        return std::nullopt;
    if (s.columnInt(0) == static_cast<int>(RegistryValue::Type::Dword))
        return RegistryValue::dword(static_cast<std::uint32_t>(s.columnInt64(1)));
    return RegistryValue::string(s.columnText(1));
}

void writeValueIn(Connection& c, RegistryHive hive, const KeyPath& p, const std::string& name,
                  const RegistryValue& value, RegistryView view)
{
    createKeyIn(c, hive, p, view);
    // A value keeps the spelling of its name from when it was first written.
    Statement s(c, "INSERT INTO registry_values (view, path, folded, name, type, data) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
                   "ON CONFLICT (view, path, folded) DO UPDATE SET type = excluded.type, data = excluded.data");
    s.bind(1, storedView(hive, p, view))
        .bind(2, p.key())
        .bind(3, folded(name))
        .bind(4, name)
        .bind(5, static_cast<int>(value.type));
    if (value.type == RegistryValue::Type::Dword)
        s.bind(6, static_cast<sqlite3_int64>(value.number));
    else
        s.bind(6, value.text);
    s.run();
}

[[noreturn]] void keyNotFound(const std::string& path)
{
    throw PlatformError(Registry::NotFound, "registry key not found: " + path);
}

// Waits a few milliseconds with some jitter before an operation that found the file busy starts
// again. Only a connection that takes no turn makes it busy (another program's, or another
// user's on the machine's hive), and SQLite tells no one when it lets go.
void waitBeforeAgain()
{
    thread_local std::minstd_rand draw(
        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    const ForkHandlers::Outside outside;
    std::this_thread::sleep_for(std::chrono::microseconds(500 + draw() % 3000));
}

// The hive's turn: the operations of the hive of every thread and process of the user queue on
// it, served in the order they came, each asleep until its turn, so that none keeps losing the
// file to others that come after it (as it would trying again and again) and none meets another
// of ours on the file. The queue is the platform's process lock, one object a queue that the
// threads of the process share (its files stay open across holds); a forked child queues as a
// process of its own, behind a parent thread that holds the turn. The user's hive queues in the
// user's runtime folder; the machine's hive queues its writers in its own folder (its readers
// meet no writer: see Connection). Where no queue can be opened (no usable runtime folder,
// files of another owner), the operation goes without a turn: SQLite's locks still exclude, and
// a busy file is tried again.
class Turn {
public:
    // `queue`: the path of the queue's lock file; none for no turn.
    Turn(const std::string& queue, std::chrono::steady_clock::time_point deadline) : lock_(of(queue, own_))
    {
        if (lock_ == nullptr)
            return;
        // Every hold of the turn is one operation of the registry, which ends by itself: the wait
        // is not ended by the module's end, and a fork never waits for it.
        const ForkHandlers::Outside outside;
        bool taken = false;
        try {
            taken = lock_->lockUntil(deadline);
        } catch (const PlatformError&) {
            // Its files cannot be opened (another owner's, or not files): no turn, as above.
            lock_ = nullptr;
            return;
        }
        if (!taken)
            throw PlatformError(EIO, "registry: the hive stayed busy");
    }
    ~Turn()
    {
        if (lock_ != nullptr)
            lock_->unlock();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

    bool held() const { return lock_ != nullptr; }

    // The queue of the user's hive, in the runtime folder as it names it now; none where that
    // folder is not the user's alone.
    static std::string ofTheUsersHive()
    {
        try {
            const std::string folder = Locations::runtimeDir();
            Files::usersOwnFolder(folder);
            return Locations::join(folder, "registry-HKCU.lock");
        } catch (const PlatformError&) {
            return std::string();
        }
    }

private:
    // The process's lock object for the queue; never destroyed, as a thread may queue while the
    // process ends. Past a few queues (a process whose environment names many runtime folders),
    // each operation opens a lock object of its own (`own`).
    static ProcessNamedLock* of(const std::string& path, std::unique_ptr<ProcessNamedLock>& own)
    {
        if (path.empty())
            return nullptr;
        struct Kept {
            std::mutex mutex;
            std::map<std::string, ProcessNamedLock*> byPath;
        };
        static Kept& kept = *new Kept;
        {
            // The map's mutex is never held at a fork.
            const ForkHandlers::Section section;
            std::lock_guard<std::mutex> l(kept.mutex);
            if (const auto found = kept.byPath.find(path); found != kept.byPath.end())
                return found->second;
        }
        auto fresh = std::make_unique<ProcessNamedLock>(path);
        const ForkHandlers::Section section;
        std::lock_guard<std::mutex> l(kept.mutex);
        if (const auto found = kept.byPath.find(path); found != kept.byPath.end())
            return found->second;
        if (kept.byPath.size() >= 8) {
            own = std::move(fresh);
            return own.get();
        }
        return kept.byPath.emplace(path, fresh.release()).first->second;
    }

    std::unique_ptr<ProcessNamedLock> own_;
    ProcessNamedLock* lock_;
};

// Runs one operation of the registry (its connection's open, statements and close: one
// transaction or one read) inside a fork's section, so that a child never inherits SQLite's
// record of a lock a connection of another thread holds (the child would find the file busy for
// good, read without a lock, or keep a lock it never releases). The operation first waits for
// its hive's turn, outside the section; a file that a connection without a turn holds is not
// waited for inside the section: the operation rolls back, closes and starts again from its
// beginning outside it, up to the bound.
//
// A write of the machine's hive is made in the hive's folder (see Connection), which must then be
// a folder no user but root and the writer's may change: elsewhere the write is refused, with the
// reason. The operation is given that folder, open; none for any other.
enum class Access { Read, Write };

template <typename Operation>
auto inSection(RegistryHive hive, Access access, Operation operation) -> decltype(operation(nullptr));

// A fresh file of the machine's hive that its writer left behind, killed before its rename: the
// next writer under the turn removes it, or a later writer of the same process and thread ids (a
// container's) would find its name taken.
void removeDeadWritersFiles(OpenFolder& folder, const std::string& hiveName)
{
    const std::string fresh = hiveName + ".new-";
    for (const FolderEntry& entry : folder.list()) {
        if (entry.folder || entry.name.compare(0, fresh.size(), fresh) != 0)
            continue;
        const std::string ids = entry.name.substr(fresh.size());
        const std::size_t dash = ids.find('-');
        const auto digits = [](const std::string& t) {
            return !t.empty() && t.find_first_not_of("0123456789") == std::string::npos;
        };
        if (dash == std::string::npos || !digits(ids.substr(0, dash)) || !digits(ids.substr(dash + 1)))
            continue;
        try {
            folder.removeEntry(entry.name);
        } catch (const PlatformError&) {
            // Gone already; one that stays is met by its name's writer.
        }
    }
}

// A read of the hive met a journal its last writer left in its commit, which SQLite plays back
// only through a connection that may write the file. The user's own hive is settled here (its
// turn is held); root settles the machine's as its writer does, under the writers' turn. Any
// other user is told at once: root's next write plays it back.
void settleForReader(RegistryHive hive)
{
    const std::string file = SqliteRegistry::hiveFile(hive);
    if (hive == RegistryHive::CurrentUser) {
        try {
            Connection::settleJournal(file, true);
        } catch (const Busy&) {
            // Another connection has the file: the read starts again, as for a busy file.
        }
    } else if (::geteuid() == 0) {
        inSection(hive, Access::Write, [&](OpenFolder* machine) { Connection settled(hive, true, machine); });
    } else if (Files::exists(file + "-journal")) {
        throw PlatformError(EIO, "registry: the machine's hive " + file + " keeps the journal of a write cut in its "
                                 "commit, which root's next write of the hive plays back");
    }
}

template <typename Operation>
auto inSection(RegistryHive hive, Access access, Operation operation) -> decltype(operation(nullptr))
{
    const auto start = std::chrono::steady_clock::now();
    std::optional<OpenFolder> machine;
    std::string queue;
    if (hive == RegistryHive::CurrentUser) {
        queue = Turn::ofTheUsersHive();
    } else if (access == Access::Write) {
        const std::string folder = Files::parentOf(SqliteRegistry::hiveFile(hive));
        try {
            // Folders still missing on the way are made only below one judged first.
            std::string made = folder;
            while (!made.empty() && made != "/" && !Files::exists(made))
                made = Files::parentOf(made);
            machine.emplace(Files::usersOwnFolder(made));
            if (made != folder) {
                Files::makeDirectories(folder, 0755);
                machine.emplace(Files::usersOwnFolder(folder));
            }
        } catch (const PlatformError& e) {
            throw PlatformError(EACCES, std::string("registry: the machine's hive is not written in a folder that "
                                                    "others may change: ")
                                            + e.what());
        }
        queue = Locations::join(folder, "HKLM.lock");
    }
    const Turn turn(queue, start + kBusyBound);
    if (machine && turn.held())
        removeDeadWritersFiles(*machine, kMachineHiveName);
    for (;;) {
        std::string busy;
        bool hot = false;
        {
            const ForkHandlers::Section section;
            try {
                return operation(machine ? &*machine : nullptr);
            } catch (const Busy& e) {
                busy = e.text;
            } catch (const HotJournal& e) {
                busy = e.text;
                hot = true;
            }
        }
        if (hot && access == Access::Read)
            settleForReader(hive);
        if (std::chrono::steady_clock::now() - start >= kBusyBound)
            throw PlatformError(EIO, "registry: " + busy);
        waitBeforeAgain();
    }
}

// The names a query finds under an existing key: the query binds the view that viewOf gives
// as ?1 and the key as ?2.
std::vector<std::string> namesUnder(RegistryHive hive, const std::string& path, RegistryView view,
                                    int (*viewOf)(RegistryHive, const KeyPath&, RegistryView),
                                    const char* sql)
{
    KeyPath p(path);
    return inSection(hive, Access::Read, [&](OpenFolder*) {
        Connection c(hive, false);
        if (!keyExistsIn(c, hive, p, view))
            keyNotFound(path);
        std::vector<std::string> out;
        if (!c.open())
            return out;
        Statement s(c, sql);
        s.bind(1, viewOf(hive, p, view)).bind(2, p.key());
        while (s.step())
            out.push_back(s.columnText(0));
        return out;
    });
}

} // namespace

std::string SqliteRegistry::hiveFile(RegistryHive hive)
{
    if (hive == RegistryHive::LocalMachine)
        return Locations::machinePath("/var/lib/keyhub/registry/" + std::string(kMachineHiveName));
    return Locations::join(Locations::userConfigDir(), "keyhub/registry/HKCU.db");
}

bool SqliteRegistry::keyExists(RegistryHive hive, const std::string& path, RegistryView view) const
{
    KeyPath p(path);
    if (p.depth() == 0)
        return true;
    return inSection(hive, Access::Read, [&](OpenFolder*) {
        Connection c(hive, false);
        return keyExistsIn(c, hive, p, view);
    });
}

void SqliteRegistry::createKey(RegistryHive hive, const std::string& path, RegistryView view)
{
    KeyPath p(path);
    inSection(hive, Access::Write, [&](OpenFolder* machine) {
        Connection c(hive, true, machine);
        c.begin();
        createKeyIn(c, hive, p, view);
        c.commit();
    });
}

std::optional<RegistryValue> SqliteRegistry::getValue(RegistryHive hive, const std::string& path,
                                                      const std::string& name, RegistryView view) const
{
    KeyPath p(path);
    return inSection(hive, Access::Read, [&](OpenFolder*) -> std::optional<RegistryValue> {
        Connection c(hive, false);
        if (!c.open())
            return std::nullopt;
        return readValueIn(c, hive, p, name, view);
    });
}

void SqliteRegistry::setValue(RegistryHive hive, const std::string& path, const std::string& name,
                              const RegistryValue& value, RegistryView view)
{
    KeyPath p(path);
    inSection(hive, Access::Write, [&](OpenFolder* machine) {
        Connection c(hive, true, machine);
        c.begin();
        writeValueIn(c, hive, p, name, value, view);
        c.commit();
    });
}

void SqliteRegistry::updateValue(RegistryHive hive, const std::string& path, const std::string& name,
                                 const ValueChange& change, RegistryView view)
{
    KeyPath p(path);
    inSection(hive, Access::Write, [&](OpenFolder* machine) {
        Connection c(hive, true, machine);
        // An immediate transaction holds the write lock from the read on: no writer comes between.
        c.begin();
        if (std::optional<RegistryValue> changed = change(readValueIn(c, hive, p, name, view)))
            writeValueIn(c, hive, p, name, *changed, view);
        c.commit();
    });
}

void SqliteRegistry::deleteValue(RegistryHive hive, const std::string& path, const std::string& name,
                                 RegistryView view)
{
    KeyPath p(path);
    const bool deleted = inSection(hive, Access::Write, [&](OpenFolder* machine) {
        if (!Files::exists(hiveFile(hive)))
            return false;
        Connection c(hive, true, machine);
        c.begin();
        Statement s(c, "DELETE FROM registry_values WHERE view = ?1 AND path = ?2 AND folded = ?3");
        s.bind(1, storedView(hive, p, view)).bind(2, p.key()).bind(3, folded(name));
        s.run();
        const bool found = sqlite3_changes(c.handle()) > 0;
        c.commit();
        return found;
    });
    if (!deleted)
        throw PlatformError(NotFound, "registry value not found: " + path + " \"" + name + "\"");
}

void SqliteRegistry::deleteKey(RegistryHive hive, const std::string& path, RegistryView view)
{
    KeyPath p(path);
    if (p.depth() == 0)
        throw PlatformError(KeyHasSubKeys, "the root of a hive cannot be deleted");
    inSection(hive, Access::Write, [&](OpenFolder* machine) {
        if (!Files::exists(hiveFile(hive)))
            keyNotFound(path);
        Connection c(hive, true, machine);
        c.begin();
        if (!keyExistsIn(c, hive, p, view))
            keyNotFound(path);
        const int stored = storedView(hive, p, view);
        {
            // A key both views share has sub-keys in either view.
            Statement s(c, stored == 0
                               ? "SELECT 1 FROM registry_keys WHERE parent = ?2 LIMIT 1"
                               : "SELECT 1 FROM registry_keys WHERE view = ?1 AND parent = ?2 LIMIT 1");
            s.bind(1, childView(hive, p, view)).bind(2, p.key());
            if (s.step())
                throw PlatformError(KeyHasSubKeys, "registry key has sub-keys: " + path);
        }
        Statement values(c, "DELETE FROM registry_values WHERE view = ?1 AND path = ?2");
        values.bind(1, stored).bind(2, p.key()).run();
        Statement key(c, "DELETE FROM registry_keys WHERE view = ?1 AND path = ?2");
        key.bind(1, stored).bind(2, p.key()).run();
        c.commit();
    });
}

std::vector<std::string> SqliteRegistry::subKeys(RegistryHive hive, const std::string& path,
                                                 RegistryView view) const
{
    return namesUnder(hive, path, view, childView,
                      "SELECT name FROM registry_keys WHERE view = ?1 AND parent = ?2 ORDER BY path");
}

std::vector<std::string> SqliteRegistry::valueNames(RegistryHive hive, const std::string& path,
                                                    RegistryView view) const
{
    return namesUnder(hive, path, view, storedView,
                      "SELECT name FROM registry_values WHERE view = ?1 AND path = ?2 ORDER BY folded");
}

} // namespace Qor::Platform
