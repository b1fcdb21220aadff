/*
 * Checks how access control lists are read from files and folders, and when an entry counts as
 * open to other users. Two tests build real entries in a fresh folder, change them with setfacl,
 * chmod and chown, and ask an OpenFolder about them; the other two give Acl entries built in
 * memory or raw attribute bytes. Running them needs the setfacl program and a file system that
 * keeps ACLs.
 */
#include <Qor/Platform/Acl.h>
#include <Qor/Platform/OpenFolder.h>

#include <PlatformErrorCode.h>
#include <TestEnvironment.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace Qor::Platform;
namespace fs = std::filesystem;

namespace {

// The entries as getfacl writes them, access then default.
std::vector<std::string> textos(const Acl& acl)
{
    std::vector<std::string> out;
    for (const AclEntry& e : acl.access)
        out.push_back(Acl::text(e));
    for (const AclEntry& e : acl.defaults)
        out.push_back(Acl::text(e, true));
    return out;
}

// The arguments stay unquoted so that they can hold several options. A failing command ends only
// this helper, since ASSERT_EQ returns from the function it stands in; the calling test goes on.
void setfacl(const std::string& argumentos, const std::string& caminho)
{
    const std::string comando = "setfacl " + argumentos + " '" + caminho + "'";
    ASSERT_EQ(0, std::system(comando.c_str())) << comando;
}

} // namespace

TEST(Acl, TheAclsAreReadFromTheObjectItselfAsTheKernelKeepsThem)
{
    const std::string dir = Qor::Test::freshFolder("acls");
    fs::create_directory(dir + "/pasta");
    std::ofstream(dir + "/arquivo") << "x";
    fs::create_symlink("arquivo", dir + "/link");
    // setfacl works out each mask as the union of the owning group and the named entries: r-x with
    // rwx gives rwx for access, r-x with r-- gives r-x for default. Default entries not given here
    // are copied from the access ones.
    setfacl("-m u:1000:rwx,g:5:r-x -d -m u:1001:r", dir + "/pasta");
    setfacl("-m g:7:r", dir + "/arquivo");

    const OpenFolder folder = OpenFolder::open(dir);
    EXPECT_EQ((std::vector<std::string>{"user::rwx", "user:1000:rwx", "group::r-x", "group:5:r-x", "mask::rwx",
                                        "other::r-x", "default:user::rwx", "default:user:1001:r--",
                                        "default:group::r-x", "default:mask::r-x", "default:other::r-x"}),
              textos(folder.acl("pasta")));
    EXPECT_EQ(textos(folder.acl("pasta")), textos(folder.child("pasta").acl()));
    EXPECT_EQ((std::vector<std::string>{"user::rw-", "group::r--", "group:7:r--", "mask::r--", "other::r--"}),
              textos(folder.acl("arquivo")));
    // Neither the mode bits alone nor a link carry an ACL; the link is not followed to its file.
    EXPECT_TRUE(textos(folder.acl()).empty());
    EXPECT_TRUE(textos(folder.acl("link")).empty());

    EXPECT_TRUE(folder.aclNamesOthers("pasta"));
    EXPECT_TRUE(folder.aclNamesOthers("arquivo"));
    EXPECT_FALSE(folder.aclNamesOthers());
    EXPECT_FALSE(folder.aclNamesOthers("link"));
    // A missing name is an error, so it can't be mistaken for an entry without an ACL.
    EXPECT_EQ(ENOENT, Qor::Test::platformErrorCode([&] { folder.acl("nada"); }));
}

TEST(Acl, OnlyRootAndTheProgramsOwnUserMayBeNamed)
{
    struct Caso {
        std::vector<AclEntry> access;
        bool outro;
    };
    using T = AclEntry::Tag;
    // The program's user is 42 here. Group 42 still counts as another, because the number is
    // exempt only as a user.
    const Caso casos[] = {
        {{{T::Owner, 0, 7}, {T::OwningGroup, 0, 5}, {T::Others, 0, 5}}, false},
        {{{T::Owner, 0, 7}, {T::User, 0, 7}, {T::Group, 0, 7}, {T::Mask, 0, 7}, {T::Others, 0, 5}}, false},
        {{{T::Owner, 0, 7}, {T::User, 42, 7}, {T::Mask, 0, 7}, {T::Others, 0, 5}}, false},
        // Named with no permission at all, or masked: the owner may widen the mask at any time.
        {{{T::Owner, 0, 7}, {T::User, 1000, 0}, {T::Mask, 0, 0}, {T::Others, 0, 5}}, true},
        {{{T::Owner, 0, 7}, {T::Group, 42, 5}, {T::Mask, 0, 5}, {T::Others, 0, 5}}, true},
    };
    for (const Caso& caso : casos) {
        Acl acl;
        acl.access = caso.access;
        EXPECT_EQ(caso.outro, acl.namedOther(42) != nullptr) << textos(acl).size();
    }
}

TEST(Acl, AValueTheKernelWouldNotWriteIsAnError)
{
    const std::string versao2("\x02\x00\x00\x00", 4);
    const std::string casos[] = {
        "",
        std::string("\x01\x00\x00\x00", 4),
        versao2 + std::string("\x01\x00\x07\x00", 4),
        versao2 + std::string("\x40\x00\x07\x00\xff\xff\xff\xff", 8),
    };
    for (const std::string& valor : casos)
        EXPECT_EQ(EINVAL, Qor::Test::platformErrorCode([&] { Acl::parse(valor); })) << valor.size();
    // After four version bytes, an entry takes eight: tag, permissions and id, low byte first. So
    // e8 03 is 0x03e8, user 1000, and 06 is rw-.
    EXPECT_EQ(1u, Acl::parse(versao2 + std::string("\x02\x00\x06\x00\xe8\x03\x00\x00", 8)).size());
    EXPECT_EQ("user:1000:rw-", Acl::text(Acl::parse(versao2 + std::string("\x02\x00\x06\x00\xe8\x03\x00\x00", 8))[0]));
}

TEST(Acl, AnEntryIsOpenToOthersByItsOwnerItsModeBitsOrItsAclAndALinkByItsOwnerAlone)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give files to another user";
    const std::string dir = Qor::Test::freshFolder("abertos");
    struct Caso {
        std::string nome;
        // Run on the new entry's path.
        std::string comando;
        bool link;
        bool aberto;
        bool deOutro;
    };
    // A foreign owning group that can only read leaves the entry closed, but a group named in the
    // ACL opens it even with read alone. Both links answer true to openToOthers, so ownedByOthers
    // is what tells them apart. "fechado" comes first because the links point to it.
    const Caso casos[] = {
        {"fechado", "chmod 0644", false, false, false},
        {"grupo", "chmod 0664", false, true, false},
        {"todos", "chmod 0646", false, true, false},
        {"dono", "chown 1000", false, true, true},
        {"grupo-do-dono", "chown 0:1000", false, false, false},
        // The mask closes the group bits: only the entry itself tells.
        {"acl-mascarada", "setfacl -n -m u:1000:rw-,m::r--", false, true, false},
        {"acl-grupo", "setfacl -n -m g:1000:r--,m::r--", false, true, false},
        {"link", "true", true, true, false},
        {"link-de-outro", "chown -h 1000", true, true, true},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        const std::string caminho = dir + "/" + c.nome;
        if (c.link)
            fs::create_symlink("fechado", caminho);
        else
            std::ofstream(caminho) << "x";
        const std::string comando = c.comando + " '" + caminho + "'";
        ASSERT_EQ(0, std::system(comando.c_str())) << comando;
        const OpenFolder folder = OpenFolder::open(dir);
        EXPECT_EQ(c.aberto, folder.openToOthers(c.nome));
        EXPECT_EQ(c.deOutro, folder.ownedByOthers(c.nome));
    }
    const OpenFolder folder = OpenFolder::open(dir);
    EXPECT_FALSE(folder.openToOthers());
    // With -n the mask stays as given, so group 1000 is granted rwx but gets only r-x. Being named
    // is enough for openToOthers, while writableByOthers goes by what the mask lets through.
    setfacl("-n -m g:1000:rwx,m::r-x", dir);
    EXPECT_TRUE(OpenFolder::open(dir).openToOthers());
    EXPECT_FALSE(OpenFolder::open(dir).writableByOthers());
}
