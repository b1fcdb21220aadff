#pragma once

#include <Qor/Export.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace Qor::Platform {

// The standard output of a program that answers its caller there (the dialog process behind
// "/gui"). Taking it keeps a private copy of the descriptor for the answer and points standard
// output at standard error, so nothing else the process prints (a library's warning, a stray
// printf) can reach the caller in the middle of the answer.
class KEYHUB_API AnswerPipe {
public:
    // Takes standard output as described above. Throws PlatformError.
    static std::unique_ptr<AnswerPipe> takeStandardOutput();
    // Takes standard output as takeStandardOutput does, once it has shown itself the channel the
    // process's starter made (ProcessRunner::startDetachedAnswering): a Unix stream socket of this
    // user on which the starter left, before anything else, the token standard input (a socket
    // too) starts with. That line of standard input is read, and nothing past it. Anything else (a terminal, a
    // file, /dev/null, a pipe, a socket to another process) is refused with PlatformError (EPERM),
    // standard output left as it was, so that a program run by hand answers nobody.
    static std::unique_ptr<AnswerPipe> takeStartersChannel();
    ~AnswerPipe();
    AnswerPipe(const AnswerPipe&) = delete;
    AnswerPipe& operator=(const AnswerPipe&) = delete;

    // Writes all the bytes, exactly as given. Throws PlatformError (the reader has gone, say).
    void write(const std::string& bytes);
    // Closes the answer's descriptor, so the caller sees its end; also stops the watch.
    // Throws PlatformError when the close reports an error.
    void close();

    // When the answer goes to a pipe, ties this process's life to its caller: the process ends
    // (SIGTERM) when the thread that started it ends, and `readerGone` runs on a watch thread
    // when the caller's end of the pipe closes (a caller that crashed). Returns false, and
    // sets nothing up, when the caller has already gone. Without a pipe (a terminal, a file,
    // /dev/null for a detached start) nothing is tied and the answer is true.
    bool tieToCaller(std::function<void()> readerGone);

private:
    explicit AnswerPipe(int fd);
    struct Watch;

    int fd_;
    std::unique_ptr<Watch> watch_;
};

// Standard input up to its end; PlatformError when it cannot be read or holds more than `limit`
// bytes (what was read is wiped first).
KEYHUB_API std::string readStandardInput(std::size_t limit);

} // namespace Qor::Platform
