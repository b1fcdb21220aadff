#pragma once

#include <string>

namespace KmsSim {

// A valid 8-bit greyscale PNG of a square pattern derived from the text: the look of a
// QR code, not a readable one.
std::string patternPng(const std::string& text);

} // namespace KmsSim
