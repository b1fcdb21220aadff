#pragma once

#include <Qor/Export.h>

#include <cstdint>
#include <string>

struct sqlite3;

namespace Qor::Platform {

// The rollback journal beside an SQLite database (`<database>-journal`), as SQLite would find it
// at the next connection's first read: a journal no writer holds is "hot", and SQLite plays its
// pages into whatever file is at the database's name. A journal whose writer stopped in its
// commit belongs there; one beside another file (a copy put in the crashed file's place, a file
// made anew where the database was missing or empty) would mix the pages of the crashed file into
// it, and is kept aside instead.
class KEYHUB_API RollbackJournal {
public:
    enum class State {
        // No journal SQLite would play: none, or a writer's that still holds the database.
        None,
        // Left by a writer of this very file: the first connection that may write the file plays it
        // back (a read-only one cannot, and fails).
        Belongs,
        // Kept under another name (`keptAs`): the database's name holds a file the journal was not
        // written for.
        SetAside,
    };
    struct Outcome {
        State state = State::None;
        std::string keptAs;
    };

    // Judges the journal beside the database under SQLite's own locks, taken as SQLite takes them
    // to play a journal back: a writer's journal is left to it, and no connection plays the
    // journal or writes the file while it is judged and moved. A journal set aside is kept as
    // `<database>-journal.bak`, or the next free `.N.bak`. Throws PlatformError where the files
    // cannot be read or the journal not moved, ELOOP where the journal is a symbolic link (SQLite
    // would follow it; it is neither judged nor moved).
    static Outcome settle(const std::string& database);

    // Whether the journal (its bytes) was written for the database whose first page is
    // `firstPage` (as much of the file's start as a page holds); one SQLite plays nothing of (its
    // header not a journal's, or no page counted and the file's page count as the journal found
    // it) is, for any file. The journal keeps the first page as the commit found it: SQLite
    // journals that page in every commit, for its change counter, and a writer made ready with
    // `prepareWriter` before any page of the commit reaches the file. The file's first page is
    // then that image itself (the commit had not reached it) or the image's successor (the change
    // counter one past the image's, as the commit wrote it), with the same identity (`identify`).
    // A journal that would play pages without that image cannot be shown to be the file's.
    static bool writtenFor(const std::string& journal, const std::string& firstPage);

    // Readies a connection that writes the database in place: no page of a transaction reaches
    // the file before its commit (SQLite otherwise spills pages of a large one from its cache
    // first), so every journal it leaves that plays a page carries the first page's image.
    static void prepareWriter(sqlite3* db);

    // Gives the database an identity where it has none yet: its header's application id and user
    // version, 64 random bits, which the image of the first page in each of its journals carries,
    // so that stores made alike (whose headers otherwise agree byte for byte) never take each
    // other's journals. Done in a transaction of its own that changes the first page alone;
    // nothing where the database has one. Throws PlatformError where SQLite refuses.
    static void identify(sqlite3* db);

    // A random value for a header field of the identity: never 0, which stands for none.
    static std::int32_t randomIdentity();
};

} // namespace Qor::Platform
