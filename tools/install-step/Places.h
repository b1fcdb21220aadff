// How the step names the places the install writes into: one normal form for each path, as the
// kernel and CMake read it.
#pragma once

#include <string>

namespace Qor::InstallStep {

// The path's folders joined again without an empty name or a ".", as the walks name them.
std::string tidy(const std::string& path);
// A name below a folder as the walks name it.
std::string under(const std::string& folder, const std::string& relative);
// The prefix as the next folder's rules have it: each strips one trailing '/' more.
std::string stripped(const std::string& prefix);
// What each rule puts before its folder, as CMake spells it (DESTDIR, the prefix and a '/').
std::string writtenBefore(const std::string& destdir, const std::string& prefix);
// The place every rule writes into, in the one form the first step judges.
std::string placeOf(const std::string& destdir, const std::string& prefix);
// Refuses a path CMake reads otherwise than the system (';', '[', ']', '\').
void judgeable(const std::string& path);
// Refuses a path CMake would read from a home folder ('~').
void refuseHome(const std::string& given);
// The absolute path with each ".." taking away the name before it: the plain spelling a
// configure accepts.
std::string withoutUps(const std::string& path);
// The word as a shell reads it back, quoted when it needs to be.
std::string shellWord(const std::string& word);

} // namespace Qor::InstallStep
