#pragma once

#include <Qor/Exception.h>

namespace Qor {

// The desktop manager's own file helpers. X(class, base, display name).
#define QOR_APP_FILE_EXCEPTIONS(X)                                                               \
    X(RuntimeException, ::Qor::Exception, "Runtime exception")                                   \
    X(IOException, RuntimeException, "I/O error")                                                \
    X(FileException, IOException, "File access error")                                           \
    X(WriteFileException, FileException, "Cannot write file")

QOR_APP_FILE_EXCEPTIONS(QOR_EXCEPTION_DECLARE_ROW)

} // namespace Qor
