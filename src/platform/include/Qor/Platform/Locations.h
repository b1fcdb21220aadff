#pragma once

#include <Qor/Export.h>

#include <string>
#include <vector>

namespace Qor::Platform {

// An account of the password database.
struct Account {
    int uid = -1;
    std::string name;
    std::string home;
};

// The user ids of people's accounts, from the first to the last.
struct UidRange {
    int first = 0;
    int last = 0;
};

// A user and the folders of that user.
struct UserFolders {
    int uid = -1;
    std::string home;
    // Per-user local application data.
    std::string dataDir;
};

// Where machine-wide and per-user things live. Every answer comes from the environment at the
// time of the call, so a test that points HOME, XDG_*, TMPDIR and KEYHUB_SYSROOT at a temporary
// folder never touches the real machine.
class KEYHUB_API Locations {
public:
    // Prefix of every machine-wide path: KEYHUB_SYSROOT, or "/" (never ends with a slash
    // except for "/" itself).
    static std::string machineRoot();
    // A machine-wide path: machineRoot() joined with an absolute path such as "/etc/keyhub".
    static std::string machinePath(const std::string& absolutePath);

    // The user's home folder: HOME, else the password database.
    static std::string homeDir();
    // Per-user local application data: XDG_DATA_HOME, else ~/.local/share.
    static std::string userDataDir();
    // Per-user roaming data and configuration: XDG_CONFIG_HOME, else ~/.config.
    static std::string userConfigDir();
    // Where programs are installed (Program Files): <machine root>/opt.
    static std::string programFilesDir();
    // The user's desktop folder: XDG_DESKTOP_DIR, else ~/Desktop.
    static std::string desktopDir();
    // The machine-wide start-up folder (shortcuts started at every login):
    // <machine root>/etc/xdg/autostart.
    static std::string commonStartupDir();
    // Temporary folder: TMPDIR, else /tmp.
    static std::string tempDir();
    // Per-user runtime objects (locks, instance sockets): XDG_RUNTIME_DIR, else a 0700 folder
    // "keyhub/run-<machine>" in the user's cache folder (XDG_CACHE_HOME, else ~/.cache), or for
    // a user with no home folder "keyhub-<uid>" in the temporary folder; created on first use and
    // refused when it belongs to another user or is open to others.
    static std::string runtimeDir();

    // The user a program that runs with administrative rights acts for. As root: the user who
    // asked for those rights through pkexec (PKEXEC_UID) or sudo (SUDO_UID), whose folders come
    // from the password database. Otherwise, or when neither names a user other than root, the
    // effective user with homeDir() and userDataDir(). Throws PlatformError (ENOENT) when the
    // named user does not exist, EINVAL when the variable holds no user id.
    static UserFolders invokingUser();

    // Every account of the password database, in its order.
    static std::vector<Account> accounts();
    // The first and the last user id of a person's account: UID_MIN and UID_MAX of
    // /etc/login.defs. Every id outside them belongs to the system (root, services, nobody).
    // The file is read only when it is a plain file of at most a few MiB, without waiting on
    // it; otherwise it says nothing.
    static UidRange regularUids();
    // The same from the text of such a file: numbers in decimal, octal (a leading 0) or
    // hexadecimal (0x), a key's last line counting. 1000 for a UID_MIN and 60000 for a UID_MAX
    // that it does not give or whose value is no number from 1 to 2^31-1, each key on its own;
    // both when UID_MIN then comes above UID_MAX.
    static UidRange regularUids(const std::string& loginDefs);
    static int firstRegularUid();
    static int lastRegularUid();
    // Whether the user id is a person's account.
    static bool regularUid(int uid);

    // Joins two path pieces with exactly one "/" between them.
    static std::string join(const std::string& a, const std::string& b);
    // The names a path is made of, in order, without the empty and "." ones (".." stays).
    static std::vector<std::string> components(const std::string& path);
    // A name read from the disk as a message or a log shows it: each control byte (a line break,
    // an escape sequence's ESC, DEL, and the C1 controls as UTF-8 writes them) and each byte that
    // is not part of a valid UTF-8 sequence (a lone 0x9b is a terminal's 8-bit CSI) as \xNN, so
    // that it can neither forge a line nor drive the terminal.
    static std::string printable(const std::string& name);
};

} // namespace Qor::Platform
