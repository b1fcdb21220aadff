/*
 * Converts a stored ACL value into typed entries and renders an entry as text such as
 * user:1000:rw-. Parsing and rendering share the kTags table, which ties a stored code to its tag,
 * its printed name and whether an id belongs to it. A separate check scans the access entries
 * already held for one that names somebody else.
 */
#include <Qor/Platform/Acl.h>

#include <Qor/Platform/PlatformError.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace Qor::Platform {

namespace {

// The layout of system.posix_acl_access and system.posix_acl_default: a version word, then one
// record of tag, permissions and id per entry, little-endian.
const std::uint32_t kVersion = 2;
const std::size_t kHeader = 4;
const std::size_t kRecord = 8;

struct TagCode {
    std::uint16_t code;
    AclEntry::Tag tag;
    const char* name;
    bool named;
};

// codeOf falls back on index 5, so Others has to stay the sixth row.
const TagCode kTags[] = {
    {0x01, AclEntry::Tag::Owner, "user", false},      {0x02, AclEntry::Tag::User, "user", true},
    {0x04, AclEntry::Tag::OwningGroup, "group", false}, {0x08, AclEntry::Tag::Group, "group", true},
    {0x10, AclEntry::Tag::Mask, "mask", false},       {0x20, AclEntry::Tag::Others, "other", false},
};

// Walks from the last byte down, so the first byte ends up lowest: 02 00 00 00 gives 2.
std::uint32_t little(const unsigned char* p, std::size_t bytes)
{
    std::uint32_t v = 0;
    for (std::size_t i = bytes; i-- > 0;)
        v = (v << 8) | p[i];
    return v;
}

const TagCode& codeOf(AclEntry::Tag tag)
{
    for (const TagCode& t : kTags)
        if (t.tag == tag)
            return t;
    return kTags[5];
}

} // namespace

std::vector<AclEntry> Acl::parse(const std::string& value)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
    // The size test comes first, so little() never reads past a short value. A bare 4-byte header
    // passes and yields no entries, 28 bytes yield (28 - 4) / 8 = 3, and 30 bytes are refused.
    if (value.size() < kHeader || (value.size() - kHeader) % kRecord != 0 || little(bytes, 4) != kVersion)
        throw PlatformError(EINVAL, "not an ACL as the kernel stores it");
    std::vector<AclEntry> entries;
    for (std::size_t at = kHeader; at < value.size(); at += kRecord) {
        const std::uint16_t code = static_cast<std::uint16_t>(little(bytes + at, 2));
        const TagCode* found = nullptr;
        for (const TagCode& t : kTags)
            if (t.code == code)
                found = &t;
        if (!found)
            throw PlatformError(EINVAL, "an ACL entry of an unknown kind: " + std::to_string(code));
        AclEntry entry;
        entry.tag = found->tag;
        entry.permissions = little(bytes + at + 2, 2) & 7u;
        // Kinds without a name get id 0, whatever the record holds in that field.
        entry.id = found->named ? little(bytes + at + 4, 4) : 0;
        entries.push_back(entry);
    }
    return entries;
}

// An entry with id 0 is passed over, and self is compared with user entries but not with group
// ones. The result points into access, so it lasts only while that list is unchanged.
const AclEntry* Acl::namedOther(unsigned self) const
{
    for (const AclEntry& e : access) {
        if (e.tag == AclEntry::Tag::User && e.id != 0 && e.id != self)
            return &e;
        if (e.tag == AclEntry::Tag::Group && e.id != 0)
            return &e;
    }
    return nullptr;
}

std::string Acl::text(const AclEntry& entry, bool isDefault)
{
    const TagCode& t = codeOf(entry.tag);
    std::string out = isDefault ? "default:" : "";
    out += t.name;
    out += ':';
    if (t.named)
        out += std::to_string(entry.id);
    out += ':';
    out += (entry.permissions & 4) ? 'r' : '-';
    out += (entry.permissions & 2) ? 'w' : '-';
    out += (entry.permissions & 1) ? 'x' : '-';
    return out;
}

} // namespace Qor::Platform
