#pragma once

#include <functional>
#include <optional>
#include <utility>

namespace Qor::Test {

// What the exception of class E that a call throws says through `read` (its code, its kind),
// or nothing when the call throws nothing. Other exceptions go on.
//   codeOf<PlatformError>([&] { reg.deleteKey(...); })  -> its code(), or -1
template <class E, class Read>
auto raised(const std::function<void()>& call, Read read)
    -> std::optional<decltype(read(std::declval<const E&>()))>
{
    try {
        call();
    } catch (const E& e) {
        return read(e);
    }
    return std::nullopt;
}

// The code() of the exception of class E the call throws; -1 when it throws nothing.
template <class E>
int codeOf(const std::function<void()>& call)
{
    return raised<E>(call, [](const E& e) { return e.code(); }).value_or(-1);
}

} // namespace Qor::Test
