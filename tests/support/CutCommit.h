#pragma once

#include <string>

namespace Qor::Test {

// An SQLite database and its rollback journal as a writer cut in its commit leaves them (a crash,
// a power cut): the file with part of the transaction written into it, the journal whole and hot.
// The writer keeps one page in its cache, so its pages reach the file before its commit, and
// changes the first page first (its header as it was), so that the journal holds that page's
// image as a commit's does.
struct CutCommit {
    std::string file;
    std::string journal;
};

// The transaction `change` (SQL statements) on the database, cut as above; the database itself is
// left as it was. Fails the test where SQLite refuses a step.
// Where `firstPageFirst` is false, the writer leaves the first page to its commit, as SQLite does
// by itself: a large write is then cut with pages in the file and none of the first page's image
// in the journal.
CutCommit cutInItsCommit(const std::string& database, const std::string& change, bool firstPageFirst = true);

// Puts the cut commit back at the database's name: the crashed file and its journal.
void putCutCommit(const std::string& database, const CutCommit& cut);

} // namespace Qor::Test
