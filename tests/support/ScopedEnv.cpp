#include "ScopedEnv.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace Qor::Test {

ScopedEnv::ScopedEnv(const char* name, Valor value)
{
    set(name, value);
}

ScopedEnv::ScopedEnv(std::initializer_list<std::pair<const char*, Valor>> vars)
{
    for (const auto& [name, value] : vars)
        set(name, value);
}

ScopedEnv::~ScopedEnv()
{
    // Newest first, so a name given twice ends with its oldest value.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second)
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else
            ::unsetenv(it->first.c_str());
        if (it->first == "TZ")
            ::tzset();
    }
}

void ScopedEnv::set(const char* name, const Valor& value)
{
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? Valor(old) : std::nullopt);
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
    // The C library reads TZ once until told to read it again.
    if (std::strcmp(name, "TZ") == 0)
        ::tzset();
}

} // namespace Qor::Test
