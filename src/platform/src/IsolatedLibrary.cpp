/*
 * Hands the opening of a library beside its caller to DeepBindLibrary, the implementation used
 * here.
 */
#include <Qor/Platform/IsolatedLibrary.h>

#include "DeepBindLibrary.h"

namespace Qor::Platform {

IsolatedLibrary::~IsolatedLibrary() = default;

std::unique_ptr<IsolatedLibrary> IsolatedLibrary::openBeside(const void* caller, const std::string& fileName)
{
    return DeepBindLibrary::openBeside(caller, fileName);
}

} // namespace Qor::Platform
