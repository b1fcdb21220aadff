#pragma once

// How many threads this process has now, from its /proc task list; header-only, so that the
// module host, which links nothing of the test support, can use it too.

#include <dirent.h>

namespace Qor::Test {

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// The threads of the program and of what it loaded. ThreadSanitizer's runtime starts a thread of
// its own with the first thread a process starts, and keeps it to the end: it is not counted.
inline int threadCount()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        closedir(d);
    }
    return kThreadSanitizer && n > 1 ? n - 1 : n;
}

} // namespace Qor::Test
