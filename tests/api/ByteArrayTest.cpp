/*
 * Checks how a ByteArray turns into hexadecimal and text, and that readFileBytes gives back a
 * file's exact contents.
 */
#include "TestEnvironment.h"

#include <Qor/ByteArray.h>

#include <gtest/gtest.h>

using Qor::ByteArray;

TEST(ByteArrayTest, HexAndText)
{
    const ByteArray bytes(std::vector<unsigned char>{0x00, 0xAB});
    EXPECT_EQ(bytes.bytesToHex(true), "00AB");
    EXPECT_EQ(bytes.bytesToHex(false), "00ab");
    // The length is given because the first byte is zero, and a plain C string would end there.
    EXPECT_EQ(bytes.bytesToString(), std::string("\0\xAB", 2));
    EXPECT_EQ(ByteArray().bytesToHex(true), "");
    EXPECT_EQ(ByteArray().bytesToString(), "");
}

TEST(ByteArrayTest, ReadsWholeFilesAroundTheBlockSize)
{
    const std::string dir = Qor::Test::TestEnvironment::current().tmp();
    // Empty, one byte, one less and one more than 4096, and three blocks with 5 bytes left over.
    for (std::size_t tamanho : {0u, 1u, 4095u, 4096u, 4097u, 3 * 4096u + 5}) {
        SCOPED_TRACE(tamanho);
        std::string conteudo(tamanho, '\0');
        // The pattern runs through all 256 byte values, zeros included, so a reader that stops at
        // a NUL is caught.
        for (std::size_t i = 0; i < tamanho; ++i)
            conteudo[i] = static_cast<char>(i * 7);
        Qor::Test::writeFile(dir + "/bytes.bin", conteudo);
        EXPECT_EQ(ByteArray(ByteArray::readFileBytes(dir + "/bytes.bin")).bytesToString(),
                  conteudo);
    }
    // A missing file and a directory give the same empty result as an empty file; the caller
    // cannot tell them apart.
    EXPECT_TRUE(ByteArray::readFileBytes(dir + "/nao-existe.bin").empty());
    EXPECT_TRUE(ByteArray::readFileBytes(dir).empty());
}
