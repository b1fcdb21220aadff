#include <Qor/Platform/DisplayServer.h>

#include "DisplayMudo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

using Qor::Platform::DisplayServer;
using Qor::Test::DisplayMudo;

// Each kind of server a display name may lead to, asked with a short bound: the test's own X
// server answers; one that takes the connection and never answers, locally or over TCP, is
// silent once the bound has passed; a number nobody serves is unreachable at once; a form
// not read here is left to the toolkit.
TEST(DisplayServerTest, EachKindOfServerIsToldByWhatItDoesWithTheOpening)
{
    const char* tela = std::getenv("DISPLAY");
    ASSERT_NE(tela, nullptr) << "the tests run on a private X server (scripts/with-display)";
    DisplayMudo local(DisplayMudo::Via::Local), tcp(DisplayMudo::Via::Tcp);
    ASSERT_FALSE(local.display().empty());
    ASSERT_FALSE(tcp.display().empty());
    std::string semNinguem;
    {
        DisplayMudo passado;
        semNinguem = passado.display();
    }
    const struct {
        std::string nome;
        DisplayServer::Outcome esperado;
    } casos[] = {
        {tela, DisplayServer::Outcome::Answered},
        {local.display(), DisplayServer::Outcome::Silent},
        {local.display() + ".0", DisplayServer::Outcome::Silent},
        {"unix" + local.display(), DisplayServer::Outcome::Silent},
        {tcp.display(), DisplayServer::Outcome::Silent},
        {"tcp/" + tcp.display(), DisplayServer::Outcome::Silent},
        {semNinguem, DisplayServer::Outcome::Unreachable},
        {"host::0", DisplayServer::Outcome::Unknown},
        {"sem-numero", DisplayServer::Outcome::Unknown},
        {":0x", DisplayServer::Outcome::Unknown},
        {"/private/tmp/launch-x/org.x:0", DisplayServer::Outcome::Unknown},
    };
    for (const auto& c : casos) {
        const DisplayServer::Check r = DisplayServer::check(c.nome, std::chrono::milliseconds(300));
        EXPECT_EQ(static_cast<int>(c.esperado), static_cast<int>(r.outcome)) << c.nome << ": " << r.detail;
        EXPECT_FALSE(r.detail.empty()) << c.nome;
    }
}
