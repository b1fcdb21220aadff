#pragma once

#include <Qor/Platform/FileOperations.h>
#include <Qor/Platform/Locations.h>
#include <Qor/Platform/OpenFolder.h>

#include <memory>
#include <string>
#include <vector>

namespace Qor::Test {

// File operations that pass every call on to the system's own; a test overrides the calls it
// wants to fail or count.
class ForwardingFileOperations : public Qor::Platform::FileOperations {
public:
    std::shared_ptr<Qor::Platform::FileOperations> real = Qor::Platform::FileOperations::system();

    void copyFile(const std::string& s, const std::string& d) override { real->copyFile(s, d); }
    void rename(const std::string& s, const std::string& d) override { real->rename(s, d); }
    void renameEntry(const Qor::Platform::OpenFolder& f, const std::string& n, const Qor::Platform::OpenFolder& t,
                     const std::string& tn) override
    {
        real->renameEntry(f, n, t, tn);
    }
    void copyEntry(const Qor::Platform::OpenFolder& f, const std::string& n, const Qor::Platform::OpenFolder& t,
                   const std::string& tn) override
    {
        real->copyEntry(f, n, t, tn);
    }
    void placeEntry(const Qor::Platform::OpenFolder& f, const std::string& n, const Qor::Platform::OpenFolder& t,
                    const std::string& tn) override
    {
        real->placeEntry(f, n, t, tn);
    }
    void writeFile(const std::string& p, const std::string& b) override { real->writeFile(p, b); }
    void deleteFile(const std::string& p) override { real->deleteFile(p); }
    // An entry's deletion reaches a stand-in as the deletion of the entry's path, so that one
    // that fails or counts deleteFile sees both.
    void deleteEntry(Qor::Platform::OpenFolder& f, const std::string& n) override
    {
        deleteFile(Qor::Platform::Locations::join(f.realPath(), n));
    }
    void removeFolder(const std::string& p) override { real->removeFolder(p); }
    std::vector<Qor::Platform::FolderEntry> list(const std::string& p) const override { return real->list(p); }
    bool exists(const std::string& p) const override { return real->exists(p); }
};

// Puts a stand-in in the place of a platform service for one scope, and the system's own back
// when the scope ends.
template <class Service>
class ReplacedService {
public:
    explicit ReplacedService(std::shared_ptr<Service> stand_in) { Service::replace(std::move(stand_in)); }
    ~ReplacedService() { Service::replace(nullptr); }
    ReplacedService(const ReplacedService&) = delete;
    ReplacedService& operator=(const ReplacedService&) = delete;
};

} // namespace Qor::Test
