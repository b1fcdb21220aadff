/*
 * Checks that writeFileBytes replaces a file as a whole or leaves it untouched. One test
 * overwrites a file with shorter and then empty content and tries a missing folder; the other
 * makes the write run out of space. Both also list the folder, so a leftover temporary file would
 * fail them.
 */
#include "TestEnvironment.h"

#include <Qor/ExcecoesArquivo.h>
#include <Qor/Platform/FileOperations.h>
#include <Qor/Platform/PlatformError.h>

#include <gtest/gtest.h>

#include <cerrno>

namespace Qor::Test {
namespace {

std::vector<unsigned char> bytes(const std::string& texto)
{
    return std::vector<unsigned char>(texto.begin(), texto.end());
}

std::vector<std::string> nomes(const std::string& pasta)
{
    std::vector<std::string> r;
    for (const auto& e : Platform::FileOperations::system()->list(pasta))
        r.push_back(e.name);
    return r;
}

TEST(WriteFileBytes, ReplacesTheWholeFile)
{
    const std::string pasta = freshFolder("escrita");
    const std::string arquivo = pasta + "/manifesto.json";
    writeFileBytes(bytes("um texto bem mais longo que o próximo"), arquivo);
    // Shorter than the first text, so a write over the old bytes without truncation would leave a
    // tail after "curto".
    writeFileBytes(bytes("curto"), arquivo);
    EXPECT_EQ("curto", readFile(arquivo));
    writeFileBytes({}, arquivo);
    EXPECT_EQ("", readFile(arquivo));
    EXPECT_EQ(std::vector<std::string>{"manifesto.json"}, nomes(pasta));

    // The parent folder is missing: the exception's message carries the path, while what() stays a
    // fixed text.
    const std::string semPasta = pasta + "/nao-existe/arquivo.csv";
    try {
        writeFileBytes(bytes("x"), semPasta);
        ADD_FAILURE() << "no error";
    } catch (const Qor::WriteFileException& e) {
        EXPECT_EQ("Não foi possível salvar o arquivo em " + semPasta, e.message());
        EXPECT_STREQ("Cannot write file", e.what());
    }
}

// Writes that fail part of the way, as on a full disk.
class DiscoCheio : public Platform::FileOperations {
public:
    // Obtained while the object is built, before replace() installs it, so the forwarding calls
    // reach the earlier implementation.
    std::shared_ptr<FileOperations> real = FileOperations::system();
    void writeFile(const std::string& p, const std::string& b) override
    {
        // Half the content reaches the disk before the error: for the 262144 bytes of the test
        // below, 131072.
        real->writeFile(p + ".parcial", b.substr(0, b.size() / 2));
        real->deleteFile(p + ".parcial");
        throw Platform::PlatformError(ENOSPC, "No space left on device");
    }
    void copyFile(const std::string& o, const std::string& d) override { real->copyFile(o, d); }
    void deleteFile(const std::string& p) override { real->deleteFile(p); }
    void removeFolder(const std::string& p) override { real->removeFolder(p); }
    std::vector<Platform::FolderEntry> list(const std::string& p) const override { return real->list(p); }
    bool exists(const std::string& p) const override { return real->exists(p); }
};

TEST(WriteFileBytes, FullDiskLeavesTheOldFile)
{
    const std::string pasta = freshFolder("cheio");
    // A small file system of its own where mounts are allowed (root); else a full disk as the
    // file operations would report it.
    const bool montado = run("mount -t tmpfs -o size=64k keyhub-cheio '" + pasta + "' 2>/dev/null") == 0;
    if (!montado)
        Platform::FileOperations::replace(std::make_shared<DiscoCheio>());
    const std::string arquivo = pasta + "/lote.csv";
    const std::string antigo = "k1,a.p12,senha,IMPORTADO_COM_SUCESSO\n";
    // Written after the mount, which would hide anything already in the folder.
    writeFile(arquivo, antigo);

    // 256 KiB cannot fit in the 64 KiB mount, while the short old file does.
    EXPECT_THROW(writeFileBytes(std::vector<unsigned char>(256 * 1024, 'x'), arquivo), Qor::WriteFileException);
    EXPECT_EQ(antigo, readFile(arquivo));
    EXPECT_EQ(std::vector<std::string>{"lote.csv"}, nomes(pasta));

    // The checks above are EXPECT, not ASSERT, so a failed one still reaches this cleanup.
    if (montado)
        run("umount '" + pasta + "'");
    else
        Platform::FileOperations::replace(nullptr);
}

} // namespace
} // namespace Qor::Test
