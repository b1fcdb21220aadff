#pragma once

#include <Qor/Exception.h>

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace Qor::Test {

// One class of an exception family as a test sees it: its qualified name, its direct base, its
// display name, a sample object (message "m", key "k"), whether a thrown copy is caught by a
// handler for the class itself and for the base, and whether assignment copies every field.
struct ExceptionRow {
    std::string className;
    std::string baseName;
    std::string displayName;
    std::function<std::unique_ptr<Exception>()> make;
    std::function<bool(const Exception&)> caughtAsSelf;
    std::function<bool(const Exception&)> caughtAsBase;
    std::function<bool()> assignsEveryField;

    template <class T>
    static std::unique_ptr<T> made(const char* extra, int attempts, const char* message, const char* key)
    {
        if constexpr (std::is_constructible_v<T, std::string, int, std::string, std::string>)
            return std::make_unique<T>(extra, attempts, message, key); // wrong PIN or PUK
        else if constexpr (std::is_constructible_v<T, std::string, std::string, std::string>)
            return std::make_unique<T>(extra, message, key); // additional text
        else
            return std::make_unique<T>(std::string(message), std::string(key));
    }

    template <class T>
    static std::unique_ptr<Exception> sample()
    {
        return made<T>("2026-01-02", 3, "m", "k");
    }

    template <class T, class = void>
    struct HasAttempts : std::false_type {};
    template <class T>
    struct HasAttempts<T, std::void_t<decltype(std::declval<const T&>().tentativasRestantes())>>
        : std::true_type {};
    template <class T, class = void>
    struct HasText : std::false_type {};
    template <class T>
    struct HasText<T, std::void_t<decltype(std::declval<const T&>().textoAdicional())>>
        : std::true_type {};

    template <class T>
    static std::string fields(const T& e)
    {
        std::string out = e.message() + "|" + e.key();
        if constexpr (HasAttempts<T>::value)
            out += "|" + e.dataAlteracao() + "|" + std::to_string(e.tentativasRestantes());
        if constexpr (HasText<T>::value)
            out += "|" + e.textoAdicional();
        return out;
    }

    template <class T>
    static bool assigns()
    {
        const auto source = made<T>("2026-01-02", 3, "m", "k");
        auto target = made<T>("1999-09-09", 9, "o", "q");
        *target = *source;
        return fields(*target) == fields(*source);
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
        return ExceptionRow{cls,         base,           display, &sample<T>, &caughtAs<T>,
                            &caughtAs<Base>, &assigns<T>};
    }
};

} // namespace Qor::Test

#define KEYHUB_EXCEPTION_ROW(CLS, BASE, NAME) ::Qor::Test::ExceptionRow::of<CLS, BASE>(#CLS, #BASE, NAME)
