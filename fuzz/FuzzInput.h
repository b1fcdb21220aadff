#pragma once

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Qor/Exception.h>
#include <Qor/Platform/PlatformError.h>
#include <Qor/X509/QorException.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

// What every target shares: the input as text or bytes, and the failures outside input may
// cause (the system's errors and the libraries'): anything else, a crash or a sanitizer's
// finding, is a fault.
namespace Qor::Fuzz {

inline std::string text(const std::uint8_t* data, std::size_t size)
{
    return std::string(reinterpret_cast<const char*>(data), size);
}

inline std::vector<unsigned char> bytes(const std::uint8_t* data, std::size_t size)
{
    return std::vector<unsigned char>(data, data + size);
}

// Splits the input at the first occurrences of a separator line, for targets that take several
// texts; missing parts are empty.
inline std::vector<std::string> parts(const std::string& input, std::size_t count)
{
    static const std::string separator = "\n--\n";
    std::vector<std::string> out;
    std::size_t start = 0;
    while (out.size() + 1 < count) {
        const std::size_t at = input.find(separator, start);
        if (at == std::string::npos)
            break;
        out.push_back(input.substr(start, at - start));
        start = at + separator.size();
    }
    out.push_back(start <= input.size() ? input.substr(start) : std::string());
    out.resize(count);
    return out;
}

// Parsers that log every refusal would spend the run writing to the console.
inline void quietLogs()
{
    static const bool done = [] {
        Poco::Logger::root().setLevel(Poco::Message::PRIO_FATAL);
        return true;
    }();
    (void)done;
}

template <typename Call>
void expectedFailuresOnly(Call&& call)
{
    try {
        call();
    } catch (const Qor::Exception&) {
    } catch (const Qor::Platform::PlatformError&) {
    } catch (const Qor::X509::QorException&) {
    } catch (const Poco::Exception&) {
    }
}

} // namespace Qor::Fuzz
