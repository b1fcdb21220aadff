#pragma once

#include <Qor/Export.h>

#include <cstddef>
#include <string>
#include <vector>

namespace Qor {

// The system's byte buffer: QR-code images, data-protection and cipher input and output, file
// contents. It holds its bytes by value.
class KEYHUB_API ByteArray {
public:
    ByteArray() = default;
    explicit ByteArray(std::vector<unsigned char> bytes);
    explicit ByteArray(const std::string& bytes);
    ByteArray(const unsigned char* data, std::size_t size);

    // The whole content of a file, read in binary mode. A file that cannot be opened gives no
    // bytes; that is not an error.
    static std::vector<unsigned char> readFileBytes(const std::string& path);

    // Two hexadecimal digits per byte, in byte order, without separators.
    std::string bytesToHex(bool upper) const;
    // The same bytes as a text, zero bytes included.
    std::string bytesToString() const;

    const std::vector<unsigned char>& getBytes() const noexcept { return bytes_; }
    std::vector<unsigned char>& getBytes() noexcept { return bytes_; }
    const unsigned char* data() const noexcept { return bytes_.data(); }
    std::size_t size() const noexcept { return bytes_.size(); }
    bool empty() const noexcept { return bytes_.empty(); }

    bool operator==(const ByteArray& other) const { return bytes_ == other.bytes_; }
    bool operator!=(const ByteArray& other) const { return bytes_ != other.bytes_; }

private:
    std::vector<unsigned char> bytes_;
};

} // namespace Qor
