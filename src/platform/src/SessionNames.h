#pragma once

#include <cctype>
#include <string>

namespace Qor::Platform {

// A name of a session-wide object (lock, instance channel) becomes a file name in the runtime
// folder: nothing that could leave that folder or hide the file.
inline bool sessionNameOk(const std::string& name)
{
    if (name.empty() || name[0] == '.' || name.size() > 200)
        return false;
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != '.' && c != '_' && c != '-')
            return false;
    return true;
}

} // namespace Qor::Platform
