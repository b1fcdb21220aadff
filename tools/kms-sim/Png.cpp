/*
 * Draws a QR-like picture from a text and encodes it as PNG. patternPng hashes the text into a bit
 * string, maps pixels to cells, and hands the finished greyscale buffer to encodeGrey, which
 * writes the signature and the chunks; the same text gives the same image.
 */
#include "Png.h"

#include "Crypto.h"

#include <Poco/Checksum.h>
#include <Poco/DeflatingStream.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace KmsSim {

namespace {

// Big-endian, as PNG requires: 148 becomes 00 00 00 94 in hex.
void put32(std::string& out, unsigned long v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((v >> shift) & 0xFF);
}

void chunk(std::string& png, const char* type, const std::string& data)
{
    put32(png, data.size());
    // The length written above counts the data alone, while the CRC covers type and data; type
    // must have four characters.
    std::string body = std::string(type, 4) + data;
    Poco::Checksum crc(Poco::Checksum::TYPE_CRC32);
    crc.update(body.data(), static_cast<unsigned>(body.size()));
    png += body;
    put32(png, crc.checksum());
}

std::string encodeGrey(int width, int height, const std::string& pixels)
{
    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string ihdr;
    put32(ihdr, width);
    put32(ihdr, height);
    // The explicit length keeps the zero bytes, which would otherwise end the string after the
    // first byte.
    ihdr += std::string("\x08\x00\x00\x00\x00", 5); // depth 8, greyscale, deflate, no filter, no interlace
    chunk(png, "IHDR", ihdr);

    std::ostringstream compressed;
    {
        Poco::DeflatingOutputStream deflate(compressed, Poco::DeflatingStreamBuf::STREAM_ZLIB);
        for (int y = 0; y < height; ++y) {
            deflate.put('\0'); // filter type none
            deflate.write(pixels.data() + static_cast<size_t>(y) * width, width);
        }
        // Closing flushes the end of the zlib stream, so it must happen before compressed is read.
        deflate.close();
    }
    chunk(png, "IDAT", compressed.str());
    chunk(png, "IEND", {});
    return png;
}

} // namespace

std::string patternPng(const std::string& text)
{
    const int modules = 29, scale = 4, quiet = 4;
    const int side = (modules + 2 * quiet) * scale;
    std::string bits;
    // Each hex digit yields four bits. At 64 digits a round, four rounds give 1024 bits for the
    // 841 cells.
    for (int round = 0; static_cast<int>(bits.size()) * 4 < modules * modules; ++round)
        bits += sha256Hex(text + std::to_string(round));
    auto dark = [&](int x, int y) {
        auto finder = [](int fx, int fy) {
            // Distance in rings from the centre of a 7x7 corner mark: 0 and 1 are the dark core, 2
            // the light ring, 3 the dark border.
            int d = std::max(std::abs(fx - 3), std::abs(fy - 3));
            return d != 2 && d <= 3;
        };
        if (x < 7 && y < 7)
            return finder(x, y);
        if (x >= modules - 7 && y < 7)
            return finder(x - (modules - 7), y);
        if (x < 7 && y >= modules - 7)
            return finder(x, y - (modules - 7));
        int i = y * modules + x;
        // Cell (10, 0) has i = 10, so it takes bit 2 of digit 2.
        int nibble = std::stoi(bits.substr(static_cast<size_t>(i / 4), 1), nullptr, 16);
        return ((nibble >> (i % 4)) & 1) != 0;
    };
    std::string pixels(static_cast<size_t>(side) * side, '\xFF');
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            // With scale 4 and a margin of 4 cells, pixels 16 to 131 map to cells 0 to 28; those
            // outside stay white. The range test must come before dark, which indexes bits by
            // cell.
            int mx = x / scale - quiet, my = y / scale - quiet;
            if (mx >= 0 && my >= 0 && mx < modules && my < modules && dark(mx, my))
                pixels[static_cast<size_t>(y) * side + x] = '\0';
        }
    return encodeGrey(side, side, pixels);
}

} // namespace KmsSim
