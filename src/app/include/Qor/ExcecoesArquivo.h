#pragma once

#include <Qor/Exception.h>

#include <string>
#include <vector>

namespace Qor {

// The desktop manager's own file helpers. X(class, base, display name).
#define QOR_APP_FILE_EXCEPTIONS(X)                                                               \
    X(RuntimeException, ::Qor::Exception, "Runtime exception")                                   \
    X(IOException, RuntimeException, "I/O error")                                                \
    X(FileException, IOException, "File access error")                                           \
    X(WriteFileException, FileException, "Cannot write file")

QOR_APP_FILE_EXCEPTIONS(QOR_EXCEPTION_DECLARE_ROW)

// Writes the bytes as the whole file, or throws WriteFileException ("Não foi possível salvar o
// arquivo em " and the path) and leaves the old file as it was: the bytes go to a new file in
// the same folder, which replaces the old one only once it was written and closed.
void writeFileBytes(const std::vector<unsigned char>& bytes, const std::string& caminho);

} // namespace Qor
