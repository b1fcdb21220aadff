/*
 * Carries an error's text, key, code and source location, and renders them with the chain of
 * causes as one string.
 */
#include <Qor/X509/QorException.h>


namespace Qor::X509 {

QorException::QorException(const Location& location, const std::string& key, int code,
                           const std::string& text)
    : text_(text), key_(key), code_(code), file_(location.file), function_(location.function),
      line_(location.line)
{
}

QorException::QorException(const QorException& other) = default;
QorException& QorException::operator=(const QorException& other) = default;
QorException::~QorException() = default;

const char* QorException::what() const noexcept { return text_.c_str(); }

std::string QorException::fullMessage() const
{
    // Text A raised at a.cpp, f, 3 with cause B gives " A File: a.cpp Function: f Line: 3 --> B
    // File: ..."; the recursion ends at an exception without a cause.
    std::string out = " " + text_ + detail_ + " ";
    out += "File: " + file_ + " Function: " + function_ + " Line: " + std::to_string(line_);
    if (cause_)
        out += " -->" + cause_->fullMessage();
    return out;
}

std::string QorException::baseName(const char* path)
{
    if (!path)
        return std::string();
    const std::string full(path);
    // Both separators count: "/src/Store.cpp" gives "Store.cpp", and a path without one comes back
    // whole.
    const std::size_t last = full.find_last_of("/\\");
    return last == std::string::npos ? full : full.substr(last + 1);
}

} // namespace Qor::X509
