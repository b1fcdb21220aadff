/*
 * Declares a FileOperations implementation that takes its paths as strings; list and exists are
 * const, so they also work through a const reference.
 */
#pragma once

#include <Qor/Platform/FileOperations.h>

namespace Qor::Platform {

class PosixFileOperations : public FileOperations {
public:
    // A signature changed here must change in FileOperations too, or override stops the build.
    void copyFile(const std::string& source, const std::string& destination) override;
    void writeFile(const std::string& path, const std::string& bytes) override;
    void deleteFile(const std::string& path) override;
    void removeFolder(const std::string& path) override;
    std::vector<FolderEntry> list(const std::string& folder) const override;
    bool exists(const std::string& path) const override;
};

} // namespace Qor::Platform
