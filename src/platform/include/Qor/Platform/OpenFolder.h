#pragma once

#include <Qor/Export.h>
#include <Qor/Platform/Acl.h>
#include <Qor/Platform/FileOperations.h>
#include <Qor/Platform/PlatformError.h>

#include <optional>
#include <string>
#include <vector>

namespace Qor::Platform {

// What a name reaches on its file system: two names with the same identity are the same file or
// folder (a bind mount shows a folder under another name with its own identity).
struct FileIdentity {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    bool operator==(const FileIdentity& other) const { return device == other.device && inode == other.inode; }
};

// What an entry is, read from the entry itself (a link as the link, a mount point as what is
// mounted there).
struct EntryStatus {
    enum class Type { Folder, Link, File, Fifo, Socket, CharDevice, BlockDevice, Other };
    Type type = Type::Other;
    unsigned owner = 0;
    unsigned group = 0;
    // The permission bits with the set-id and sticky bits.
    unsigned mode = 0;
    unsigned long long links = 0;
    unsigned long long size = 0;
    FileIdentity identity;
    // Whether it lies on another mount than the folder it was read in (a mount point).
    bool otherMount = false;
};

// What a judged walk (OpenFolder::walkJudged) meets, in the order the kernel meets it.
struct WayStep {
    enum class What { Folder, Link, NotFolder, Missing };
    What what = What::Missing;
    // As the walk names it: the names walked from "/", a link's text put in the link's place.
    std::string path;
    // Of the folder, the link or what is no folder; nothing for a missing name.
    EntryStatus status;
    // A folder's ACLs, read from the folder the walk holds.
    Acl acl;
    // A link's way: where its text leads, named from the link's folder when it is relative, and
    // whether what it names depends on the process that reads it (a link of /proc).
    std::string leadsTo;
    bool readerDependent = false;
    // The link whose text the walk is following at this step, and where it leads; empty outside
    // a link's text (a missing name there is one the link leads to).
    std::string inLink;
    std::string inLinkLeadsTo;
    // Whether the walk followed a link before this step.
    bool afterLink = false;
};

// Judges each step of a walk; throws to stop it.
class KEYHUB_API WayJudge {
public:
    virtual ~WayJudge();
    virtual void judge(const WayStep& step) = 0;
};

// A link that a walk does not follow (see OpenFolder::open): a user other than root may change
// it, and it leads to a folder that user does not own (or a ".." met past it leads out of that
// user's folders). Its code is EACCES.
class KEYHUB_API LinkNotFollowed : public PlatformError {
public:
    explicit LinkNotFollowed(const std::string& link);
    ~LinkNotFollowed() override;
    // The link, by the real path of the folder that holds it.
    const std::string& link() const { return link_; }

private:
    std::string link_;
};

// A folder held open and worked on through its handle: a name inside it is looked up in that
// folder and no other, and a link is never followed. A folder that is swapped for a link after
// it was opened, or a link put in the way of a path walked from here, leads nowhere else.
// Failures throw PlatformError with the errno value.
class KEYHUB_API OpenFolder {
public:
    enum class Kind { Missing, Folder, Link, File, Other };

    // Opens the folder at `path`. The part of the path up to and including `trusted` is walked
    // from "/" one component at a time, each link followed only when root alone may have put it
    // there, or when it leads to a folder owned by the one user who may have (the owner of the
    // folder that holds it, or of the link in a shared sticky folder such as /tmp); a link any
    // user may have put (a folder writable by its group or by all, not sticky) is not followed:
    // LinkNotFollowed otherwise. Once a link that a user other than root may change has been
    // followed, a ".." that a link met later leads by must stay in that user's folders
    // (LinkNotFollowed for that link otherwise). Every component after `trusted` is opened
    // without following a link: ELOOP when one is a link, ENOTDIR when one is no folder. A path
    // with a ".." component anywhere is refused (EINVAL) before anything is opened. With an
    // empty `trusted`, or one that is no prefix of the path, only the last component is opened
    // that way; with "/" no component at all is followed.
    static OpenFolder open(const std::string& path, const std::string& trusted = std::string());
    // Walks the absolute path from "/" as the kernel walks it, with the one walk open() takes: "."
    // and ".." as they stand, each link read and shown to the judge as itself, then followed by
    // hand by open()'s rule (ELOOP past 40 links). The judge sees every folder reached ("/"
    // first), every link, and what stops the walk: a name that is no folder (ENOTDIR unless the
    // judge throws) or the first name that is missing. Returns the deepest folder reached.
    static OpenFolder walkJudged(const std::string& path, WayJudge& judge);
    // The identity of what the path names (its last component as it is, or where a link leads
    // with `follow`); nothing when it cannot be examined.
    static std::optional<FileIdentity> identityOf(const std::string& path, bool follow);
    // What the path names, the last component as it is.
    static Kind kindOf(const std::string& path);

    OpenFolder(OpenFolder&& other) noexcept;
    OpenFolder& operator=(OpenFolder&& other) noexcept;
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;
    ~OpenFolder();

    // Another handle on this same folder, held apart from this one.
    OpenFolder again() const;
    // Where the folder is now, every link resolved; the path it was opened by otherwise.
    std::string realPath() const;
    // What the name inside the folder is, the name itself (never what a link points to).
    Kind kind(const std::string& name) const;
    // The identity of the entry of that name (a link as the link; ".." the folder above), or of
    // the folder itself for an empty name; nothing when it is missing.
    std::optional<FileIdentity> identity(const std::string& name = std::string()) const;
    // What the entry of that name is (a link as the link), or the folder itself for an empty name;
    // ENOENT when it is missing.
    EntryStatus status(const std::string& name = std::string()) const;
    // Gives the folder itself to the owner and group, and the mode (with the set-id and sticky bits).
    void setOwner(unsigned owner, unsigned group);
    void setMode(unsigned mode);
    // Removes the ACLs (access and default) of the folder itself (an empty name) or of the entry of
    // that name, through a descriptor of that very object; a link has none.
    void removeAcl(const std::string& name = std::string());
    // The entries, without "." and ".."; a link is never a folder.
    std::vector<FolderEntry> list() const;
    // The subfolder; ELOOP when the name is a link, ENOTDIR when it is no folder.
    OpenFolder child(const std::string& name) const;
    // Whether the other folder lies on another mount than this one (another file system, or a
    // bind mount of this same one).
    bool otherMount(const OpenFolder& other) const;
    // Whether this folder is the root of a mount (a mount point).
    bool mountRoot() const;
    // Whether a user other than root and the one this program runs as may change the folder
    // itself (an empty name), or the entry of that name (a link as the link): one who owns it,
    // or any user when it is writable by its group or by all.
    bool writableByOthers(const std::string& name = std::string()) const;
    // The ACLs of the folder itself (an empty name) or of the entry of that name, read from that
    // very object (a link has none).
    Acl acl(const std::string& name = std::string()) const;
    // Whether the access ACL of the folder itself or of the entry names a user other than root and
    // the one this program runs as, or a group other than root's (see Acl::namedOther).
    bool aclNamesOthers(const std::string& name = std::string()) const;
    // Whether a user other than root and the one this program runs as may change the folder
    // itself (an empty name) or the entry of that name: writableByOthers, or an access ACL that
    // lets such a user or group in (aclNamesOthers). A link always is, by its mode bits: what
    // tells about a link is who owns it (ownedByOthers).
    bool openToOthers(const std::string& name = std::string()) const;
    // Whether the folder itself (an empty name) or the entry of that name (a link as the link)
    // belongs to a user other than root and the one this program runs as.
    bool ownedByOthers(const std::string& name = std::string()) const;
    // The whole content of the plain file of that name, opened without blocking; ELOOP when the
    // name is a link, EINVAL when it is no plain file (a FIFO), EFBIG when it holds more than
    // `limit` bytes.
    std::string readFile(const std::string& name, std::size_t limit) const;
    // The text of the link of that name (EINVAL when it is no link).
    std::string linkText(const std::string& name) const;
    // Deletes the name when it is no folder: a link goes as a link.
    void removeEntry(const std::string& name);
    // Removes the empty subfolder.
    void removeFolder(const std::string& name);
    // Gives the entry (a link as a link) the name `toName` in the folder `to`, replacing what is
    // there; EXDEV when the two folders lie on different file systems.
    void renameEntry(const std::string& name, const OpenFolder& to, const std::string& toName) const;
    // Copies the plain file over `toName` in the folder `to` (ELOOP for a link, EISDIR for a
    // folder, EINVAL for anything else), keeping what a rename keeps (owner and group where this
    // process may give them, the mode, set-id bits only with both, the access and modification
    // times): written beside it under a temporary name that a later copy over the same name
    // recognises and removes when this one was cut short, and renamed over it, the copy and
    // then the rename on the disk when it returns.
    void copyEntry(const std::string& name, const OpenFolder& to, const std::string& toName) const;
    // Puts over `toName` in the folder `to` a fresh entry of this process's own that nothing opened
    // before reaches: for a plain file a copy (the mode and the access and modification times
    // kept, each set-id bit only where the copy has the source's user or group, no ACL beyond
    // the mode bits whatever the folder's default ACL gives a new file), for a link a
    // link with the same text; EISDIR for a folder, EINVAL for anything else. Made beside the
    // target under the temporary name copyEntry uses and renamed over it, on the disk when it
    // returns. The source stays as it is.
    void placeEntry(const std::string& name, const OpenFolder& to, const std::string& toName) const;
    // Whether a process holds the plain file of that name open for writing, or mapped for
    // writing (ELOOP for a link, EINVAL for no plain file; a PlatformError where the file system
    // cannot tell).
    bool openForWriting(const std::string& name) const;
    // Makes what the folder holds (a rename into it, a new file) last through a power cut.
    void flush() const;
    // Makes the content of the plain file of that name last through a power cut (ELOOP for a
    // link).
    void flushEntry(const std::string& name) const;

private:
    OpenFolder(int fd, std::string path);

    int fd_;
    std::string path_;
};

} // namespace Qor::Platform
