#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Qor::Test {

// Sets environment variables (std::nullopt: unsets them) for one scope and puts the previous
// values back when the scope ends, also when an assertion leaves it early.
//   ScopedEnv env("TZ", "America/Sao_Paulo");
//   ScopedEnv env({{"XDG_DATA_HOME", dir}, {"KEYHUB_SYSROOT", std::nullopt}});
class ScopedEnv {
public:
    using Valor = std::optional<std::string>;

    ScopedEnv(const char* name, Valor value);
    ScopedEnv(std::initializer_list<std::pair<const char*, Valor>> vars);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void set(const char* name, const Valor& value);

    std::vector<std::pair<std::string, Valor>> saved_;
};

} // namespace Qor::Test
