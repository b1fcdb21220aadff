#pragma once

#include <Qor/Exception.h>

#include <functional>
#include <memory>
#include <string>
#include <type_traits>

namespace Qor::Test {

// One class of an exception family as a test sees it: its qualified name, its direct base, its
// display name, a sample object (message "m", key "k"), and whether a thrown copy is caught by a
// handler for the class itself and for the base.
struct ExceptionRow {
    std::string className;
    std::string baseName;
    std::string displayName;
    std::function<std::unique_ptr<Exception>()> make;
    std::function<bool(const Exception&)> caughtAsSelf;
    std::function<bool(const Exception&)> caughtAsBase;

    template <class T>
    static std::unique_ptr<Exception> sample()
    {
        if constexpr (std::is_constructible_v<T, std::string, int, std::string, std::string>)
            return std::make_unique<T>("2026-01-02", 3, "m", "k"); // wrong PIN or PUK
        else if constexpr (std::is_constructible_v<T, std::string, std::string, std::string>)
            return std::make_unique<T>("extra", "m", "k"); // additional text
        else
            return std::make_unique<T>(std::string("m"), std::string("k"));
    }

    template <class H>
    static bool caughtAs(const Exception& e)
    {
        try {
            e.rethrow();
        } catch (const H&) {
            return true;
        } catch (...) {
        }
        return false;
    }

    template <class T, class Base>
    static ExceptionRow of(const char* cls, const char* base, const char* display)
    {
        static_assert(std::is_base_of_v<Base, T>);
        return ExceptionRow{cls, base, display, &sample<T>, &caughtAs<T>, &caughtAs<Base>};
    }
};

} // namespace Qor::Test

#define KEYHUB_EXCEPTION_ROW(CLS, BASE, NAME) ::Qor::Test::ExceptionRow::of<CLS, BASE>(#CLS, #BASE, NAME)
