#pragma once

// How many threads this process has now, from its /proc task list; header-only, so that the
// module host, which links nothing of the test support, can use it too.

#include <dirent.h>

namespace Qor::Test {

inline int threadCount()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        closedir(d);
    }
    return n;
}

} // namespace Qor::Test
