/*
 * Pairs an error message with a numeric code: runtime_error holds the text, and errorCode_ keeps
 * the number beside it.
 */
#include <winreg/RegException.h>

namespace winreg {

RegException::RegException(const std::string& message, long errorCode)
    : std::runtime_error(message), errorCode_(errorCode)
{
}

RegException::RegException(const RegException& other) = default;
RegException& RegException::operator=(const RegException& other) = default;
RegException::~RegException() = default;

} // namespace winreg
