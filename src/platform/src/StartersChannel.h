#pragma once

#include <cstddef>

namespace Qor::Platform {

// The token by which a program started on a channel of its own (ProcessRunner::
// startDetachedAnswering) tells that channel from any other standard output
// (AnswerPipe::takeStartersChannel): this many hexadecimal digits and a line feed, left on the
// program's end of the channel and sent first on its standard input.
inline constexpr std::size_t kStartersTokenDigits = 64;

} // namespace Qor::Platform
