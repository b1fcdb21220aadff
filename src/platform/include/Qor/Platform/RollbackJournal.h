#pragma once

#include <Qor/Export.h>

#include <string>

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
    // cannot be read or the journal not moved.
    static Outcome settle(const std::string& database);

    // Whether the journal (its bytes) was written for the database whose first page is
    // `firstPage` (as much of the file's start as a page holds); one SQLite plays nothing of (its
    // header not a journal's) is, for any file. The journal keeps the first page as the commit
    // found it: SQLite journals that page in every commit, for its change counter. The file's
    // first page is then that image itself (the commit had not reached it) or the image's
    // successor (the change counter one past the image's, as the commit wrote it); a commit cut
    // before it journalled the first page left that page as the transaction began, with the page
    // count the journal names.
    static bool writtenFor(const std::string& journal, const std::string& firstPage);
};

} // namespace Qor::Platform
