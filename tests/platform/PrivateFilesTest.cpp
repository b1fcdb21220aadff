/*
 * Checks on the real file system that PrivateFiles leaves folders at 0700 and files at 0600,
 * whatever the umask or their earlier mode, and keeps their content. It also checks what is turned
 * away: readRegular answers empty for a link, a FIFO or a folder, while a missing source and an
 * unsuitable target of secure raise an error with an errno code.
 */
#include <Qor/Platform/PrivateFiles.h>

#include <PlatformErrorCode.h>
#include <TestEnvironment.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include <sys/stat.h>

using namespace Qor::Platform;
namespace fs = std::filesystem;

namespace {

const fs::perms kArquivo = fs::perms::owner_read | fs::perms::owner_write;

// Everything open to everyone while it lives, as a umask of 000 leaves it.
class SemMascara {
public:
    // umask returns the mask it replaces, which the destructor puts back. The mask belongs to the
    // whole process, not to this thread.
    SemMascara() : anterior_(::umask(0)) {}
    ~SemMascara() { ::umask(anterior_); }

private:
    mode_t anterior_;
};

} // namespace

TEST(PrivateFiles, FoldersAndFilesAreTheOwnersAloneWhateverTheUmask)
{
    // With no mask, a file created with the usual 0666 would stay open to everyone, so the modes
    // below must come from PrivateFiles itself.
    const SemMascara mascara;
    const std::string dir = Qor::Test::freshFolder("privados");

    PrivateFiles::makeFolder(dir + "/a/b");
    EXPECT_EQ(fs::perms::owner_all, fs::status(dir + "/a/b").permissions());
    fs::permissions(dir + "/a/b", fs::perms::all);
    PrivateFiles::makeFolder(dir + "/a/b");
    EXPECT_EQ(fs::perms::owner_all, fs::status(dir + "/a/b").permissions()) << "an open folder is closed";

    // The length is explicit because of the NUL inside: 3 + 1 + 4 = 8 bytes. Without it the string
    // would end after "com".
    Qor::Test::writeFile(dir + "/origem", std::string("com\0zero", 8));
    fs::permissions(dir + "/origem", fs::perms::all);
    PrivateFiles::copy(dir + "/origem", dir + "/a/b/copia");
    EXPECT_EQ(std::string("com\0zero", 8), Qor::Test::readFile(dir + "/a/b/copia"));
    EXPECT_EQ(kArquivo, fs::status(dir + "/a/b/copia").permissions());
    EXPECT_EQ(ENOENT, Qor::Test::platformErrorCode([&] { PrivateFiles::copy(dir + "/nada", dir + "/a/b/copia"); }));

    // Nothing exists at this path yet: secure creates the file, empty and already private.
    PrivateFiles::secure(dir + "/novo");
    EXPECT_EQ(kArquivo, fs::status(dir + "/novo").permissions());
    EXPECT_EQ("", Qor::Test::readFile(dir + "/novo"));
    PrivateFiles::secure(dir + "/origem");
    EXPECT_EQ(kArquivo, fs::status(dir + "/origem").permissions());
    EXPECT_EQ(std::string("com\0zero", 8), Qor::Test::readFile(dir + "/origem")) << "content kept";
}

TEST(PrivateFiles, OnlyRegularFilesAreReadOrSecured)
{
    const std::string dir = Qor::Test::freshFolder("comuns");
    Qor::Test::writeFile(dir + "/comum", "linhas");
    fs::create_symlink(dir + "/comum", dir + "/link");
    ASSERT_EQ(0, ::mkfifo((dir + "/fifo").c_str(), 0600));

    EXPECT_EQ("linhas", PrivateFiles::readRegular(dir + "/comum").value_or("<nada>"));
    EXPECT_FALSE(PrivateFiles::readRegular(dir + "/link")) << "a link is not followed";
    EXPECT_FALSE(PrivateFiles::readRegular(dir + "/fifo")) << "a FIFO without a writer is not waited for";
    EXPECT_FALSE(PrivateFiles::readRegular(dir));
    EXPECT_EQ(ENOENT, Qor::Test::platformErrorCode([&] { PrivateFiles::readRegular(dir + "/nada"); }));

    // The link leads to a regular file, so following it would succeed; ELOOP shows that the link
    // itself was refused.
    EXPECT_EQ(ELOOP, Qor::Test::platformErrorCode([&] { PrivateFiles::secure(dir + "/link"); }));
    EXPECT_EQ(EINVAL, Qor::Test::platformErrorCode([&] { PrivateFiles::secure(dir + "/fifo"); }));
}
