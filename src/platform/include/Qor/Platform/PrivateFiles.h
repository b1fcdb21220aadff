#pragma once

#include <Qor/Export.h>

#include <optional>
#include <string>

// The files of a user's own data that no other user of the machine may read or replace: folders
// open to their owner only (0700) and files readable and writable by their owner only (0600),
// whatever the process's umask and whatever mode the files they were copied from had.
// Failures throw PlatformError with the errno value.
namespace Qor::Platform::PrivateFiles {

// Creates the folder with the missing ones above it; the folder itself, new or found, is closed
// to other users. A folder of another user is refused (EACCES).
KEYHUB_API void makeFolder(const std::string& path);

// Copies the file to the destination, created or replaced whole in one step.
KEYHUB_API void copy(const std::string& source, const std::string& destination);

// Creates the file empty when it does not exist, and closes it to other users either way. A
// link is refused (ELOOP), never followed.
KEYHUB_API void secure(const std::string& path);

// The content of a regular file, read without following a link at the path and without waiting
// for the writer of a FIFO; nothing when the path is not a regular file.
KEYHUB_API std::optional<std::string> readRegular(const std::string& path);

} // namespace Qor::Platform::PrivateFiles
