#pragma once

#include <Qor/Export.h>

#include <string>
#include <vector>

namespace Qor::Platform {

// One entry of a POSIX ACL, as the kernel keeps it.
struct AclEntry {
    enum class Tag { Owner, User, OwningGroup, Group, Mask, Others };
    Tag tag = Tag::Others;
    // The user of a User entry, the group of a Group entry; 0 otherwise.
    unsigned id = 0;
    // 4 read, 2 write, 1 execute (search for a folder).
    unsigned permissions = 0;
};

// The ACLs of a file or folder. An empty access ACL means the mode bits alone decide; an
// empty default ACL means what is created in a folder takes the creator's umask.
struct KEYHUB_API Acl {
    std::vector<AclEntry> access;
    std::vector<AclEntry> defaults;

    // The first entry of the access ACL that names a user other than root and `self`, or a group
    // other than root's: such a user or group is let in whatever the mode bits show (its
    // permissions are only masked by the group bits, which the owner may widen at any time).
    // Nothing when there is none.
    const AclEntry* namedOther(unsigned self) const;
    // The entry as getfacl writes it ("user:1000:rwx", "default:mask::r-x").
    static std::string text(const AclEntry& entry, bool isDefault = false);
    // Parses an ACL as the kernel stores it in its extended attribute; EINVAL for a value the
    // kernel would not have written.
    static std::vector<AclEntry> parse(const std::string& value);
};

} // namespace Qor::Platform
