#pragma once

#include <string>
#include <utility>
#include <vector>

namespace Qor::InstallStep {

// What the generated rules (following their include lines) name below DESTDIR and the prefix:
// the names CMake reads where an earlier file may be before it replaces it (a program's or a
// library's RPATH), those the rules spell out; the files `file(INSTALL)` puts in place and the
// folders it puts them in, with every name of a folder it copies whole. Every other installed
// file is unlinked and written anew.
struct InstallRules {
    std::vector<std::string> read;
    std::vector<std::string> files;
    std::vector<std::string> folders;
    // The folders the copies go into, the links they put (a link copied stays a link, with its
    // text) and each file's run path as the rules give it (the loader reads it from $ORIGIN).
    std::vector<std::string> copiedInto;
    std::vector<std::pair<std::string, std::string>> links;
    std::vector<std::pair<std::string, std::string>> runPaths;
    // How deep the scripts are included (1 the top one), the shallowest one that copies (0: none):
    // each strips one more trailing '/' from the prefix, which the ones run after it keep.
    int deepest = 1;
    int firstCopyDepth = 0;
    // The programs and libraries the rules copy (install(TARGETS)), each as it is installed
    // (relative to the prefix) and as the build made it: each keeps the prefix it was built for.
    std::vector<std::pair<std::string, std::string>> programs;
};

// The rules of the generated script and of every script it includes.
InstallRules rulesOf(const std::string& top);

} // namespace Qor::InstallStep
