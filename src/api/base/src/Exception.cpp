#include <Qor/Exception.h>

#include <cxxabi.h>
#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace Qor {

namespace detail {

std::string demangle(const char* mangled)
{
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> spelled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    return status == 0 && spelled ? std::string(spelled.get()) : std::string(mangled);
}

} // namespace detail

Exception::Exception(int code) : code_(code) {}

Exception::Exception(const std::string& message, int code) : message_(message), code_(code) {}

Exception::Exception(const std::string& message, const std::string& key, int code)
    : message_(message), key_(key), code_(code)
{
}

Exception::Exception(const std::string& message, const Exception& nested, int code)
    : message_(message), nested_(nested.clone()), code_(code)
{
}

Exception::Exception(const Exception& other)
    : std::exception(), message_(other.message_), key_(other.key_),
      nested_(other.nested_ ? other.nested_->clone() : nullptr), code_(other.code_)
{
}

Exception& Exception::operator=(const Exception& other)
{
    if (this == &other)
        return *this;
    // Clone first: a failed clone leaves this object as it was.
    Exception* nested = other.nested_ ? other.nested_->clone() : nullptr;
    std::string message = other.message_;
    std::string key = other.key_;
    delete nested_;
    nested_ = nested;
    message_.swap(message);
    key_.swap(key);
    code_ = other.code_;
    return *this;
}

Exception::~Exception() { delete nested_; }

const char* Exception::what() const noexcept { return name(); }

const char* Exception::name() const noexcept { return "Exception"; }

const char* Exception::className() const noexcept
{
    // Never destroyed, as every class's: an exception may be named while the process exits.
    static const std::string* const spelled = new std::string(detail::demangle(typeid(Exception).name()));
    return spelled->c_str();
}

Exception* Exception::clone() const { return new Exception(*this); }

void Exception::rethrow() const { throw *this; }

std::string Exception::fullText() const
{
    // Many errors are raised with their class's own name as the message, and a few classes have
    // no name: each part is said once, with no separator around a missing one.
    const std::string text = name();
    if (message_.empty() || message_ == text)
        return text;
    return text.empty() ? message_ : text + ": " + message_;
}

} // namespace Qor
