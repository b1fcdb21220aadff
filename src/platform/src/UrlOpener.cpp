/*
 * Accepts a link only if it has no ASCII control characters and begins with a listed scheme, and
 * gets or replaces the shared opener through Seam.
 */
#include <Qor/Platform/UrlOpener.h>

#include "Seam.h"

#include <cctype>
namespace Qor::Platform {

namespace {

struct Scheme {
    const char* prefix; // lower case, as it must begin the link
};

const Scheme kSchemes[] = {{"http://"}, {"https://"}, {"mailto:"}};

} // namespace

UrlOpener::~UrlOpener() = default;

bool UrlOpener::acceptable(const std::string& url)
{
    for (unsigned char c : url)
        if (c < 0x20 || c == 0x7F)
            return false;
    for (const Scheme& s : kSchemes) {
        const std::string prefix = s.prefix;
        if (url.size() <= prefix.size())
            continue;
        bool match = true;
        for (std::size_t i = 0; i < prefix.size() && match; ++i)
            match = std::tolower(static_cast<unsigned char>(url[i])) == prefix[i];
        if (match)
            return true;
    }
    return false;
}

std::shared_ptr<UrlOpener> UrlOpener::system()
{
    return Seam<UrlOpener>::get();
}

void UrlOpener::replace(std::shared_ptr<UrlOpener> opener)
{
    Seam<UrlOpener>::replace(std::move(opener));
}

} // namespace Qor::Platform
