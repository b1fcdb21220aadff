#pragma once

#include <string>
#include <vector>

namespace Qor {

// Standard Base64, "=" padded, on one line.
std::string base64Encoder(const std::string& bytes);
std::string base64Encoder(const std::vector<unsigned char>& bytes);

// Lenient Base64 decoding: blanks, tabs and line ends between characters are skipped, and
// decoding stops silently at the first group that is cut short or holds a character outside the
// alphabet, giving the bytes of the groups before it.
std::string base64Decoder(const std::string& text);

// Strict Base64 decoding for callers that must not act on part of a value: false (and bytes left
// empty) unless the whole text is well-formed Base64; blanks and line ends between characters are
// still allowed.
bool base64DecoderChecked(const std::string& text, std::string& bytes);

} // namespace Qor
