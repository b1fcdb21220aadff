#pragma once

#include <Qor/Export.h>

#include <memory>
#include <optional>
#include <string>

namespace Qor::Platform {

enum class ProcessorArchitecture { X86, Amd64, Arm64, Other };

// Facts about the machine, the user and the calling thread's last error. Answers are true for
// this machine; where Linux lacks a concept the answer is the neutral one (not virtualised).
class KEYHUB_API SystemInfo {
public:
    virtual ~SystemInfo();

    // The name of the effective user; empty when it cannot be found.
    virtual std::string userName() const = 0;
    // The host name; empty when it cannot be read.
    virtual std::string computerName() const = 0;
    // The processor as the kernel names it ("x86_64", "aarch64", ...).
    virtual std::string machine() const = 0;
    virtual ProcessorArchitecture architecture() const = 0;
    // The distribution's own name and version ("Debian GNU/Linux 12 (bookworm)"); empty when
    // the system does not say.
    virtual std::string osName() const = 0;
    // The kernel's name and release ("Linux 6.1.0-18-amd64").
    virtual std::string kernel() const = 0;
    // Whether the process runs as a virtualised installation: never on Linux, unless
    // KEYHUB_VIRTUALISED=1 asks for that mode (tests).
    virtual bool virtualised() const = 0;
    // The machine's serial number from the firmware tables; empty when it cannot be read
    // (reading it usually needs root).
    virtual std::string biosSerialNumber() const = 0;
    // Whether the process may change the machine (root here).
    virtual bool administrator() const;

    // The calling thread's last error code (errno) and the system's text for a code.
    static int lastErrorCode();
    static std::string errorText(int code);
    // The value of an environment variable of this process; nothing when it is unset.
    static std::optional<std::string> environment(const std::string& name);
    // The kernel's id of the calling thread (what a process listing shows), in decimal logs.
    static unsigned long currentThreadId();
    // Whether the calling thread is the process's first thread (the one main runs on).
    static bool isMainThread();
    // Sets an environment variable of this process; 0 or the error code.
    static int setEnvironment(const std::string& name, const std::string& value);
    // Reads an environment variable and removes it from this process: programs started later
    // do not inherit it, and its bytes are overwritten where the process keeps them (the block
    // that /proc/<pid>/environ shows). Nothing when it was unset.
    static std::optional<std::string> takeEnvironment(const std::string& name);

    // Keeps what this process holds in memory (PINs, passwords, tokens) inside it: no core
    // file is written when it crashes, and no other process of the user may trace it or read its
    // memory (only a privileged one). 0 or the error code.
    static int keepMemoryPrivate();

    // The process-wide facts, unless a test replaced them.
    static std::shared_ptr<SystemInfo> system();
    // Replaces the process-wide facts (tests); nullptr restores the real ones.
    static void replace(std::shared_ptr<SystemInfo> info);
};

} // namespace Qor::Platform
