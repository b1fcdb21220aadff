/*
 * Checks how user-visible texts are prepared: `i18n` replaces placeholders with installation
 * properties, and `i18n_args` also fills in printf-like arguments. Expanded texts live in a cache
 * shared by the whole process, so callers may hold the returned pointers. The fixture writes the
 * properties first, and the tests then look at the content, at the identity of the pointers, also
 * across threads, and at argument formatting.
 */
#include <Qor/KMS/Internacionalizacao.h>

#include <Qor/Platform/Registry.h>

#include <TestStore.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>

using Qor::KMS::Internacionalizacao;
using Qor::Test::TestStore;

namespace {

// The installation properties are read once per process: set them before the first text.
class Internacionalizacao_ : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        TestStore::install();
        TestStore::setHome(TestStore::installFolder());
        TestStore::setProperty("SISTEMA_KMS_NOME", "Gerenciador Teste");
        TestStore::setProperty("LINK_AJUDA_FAQ", "https://ajuda.exemplo.test/faq?a=1&b=2");
        TestStore::setProperty("COM_MARCADOR", "!{SISTEMA_KMS_NOME}");
        // Expands to nothing, which leaves two spaces in the "O seu  já" row of the placeholder
        // cases.
        TestStore::setProperty("NAO_EXISTE", "", true);
    }
    // Other suites of this program expect a machine without an installation.
    static void TearDownTestSuite()
    {
        Qor::Platform::Registry::system()->deleteValue(Qor::Platform::RegistryHive::LocalMachine,
                                                       "SOFTWARE\\\\Velmora\\\\Velmora PSC", "Home");
    }
};

// Copies the result into a string, so this helper suits comparisons of content; tests on pointer
// identity call `Internacionalizacao::i18n` directly.
std::string i18n(const std::string& text)
{
    return Internacionalizacao::i18n(text.c_str());
}

} // namespace

TEST_F(Internacionalizacao_, Placeholders)
{
    struct Case {
        std::string text, expanded;
    };
    // The nested row fits `${` being resolved before `!{`: "${!{SISTEMA_KMS_NOME}}" loses its
    // outer part up to the first closing brace, which leaves "!{SISTEMA_KMS_NOME}", and that
    // becomes "Gerenciador Teste". A marker that is never closed stays in the text as written.
    const Case cases[] = {
        {"O seu !{SISTEMA_KMS_NOME} já está atualizado.", "O seu Gerenciador Teste já está atualizado."},
        {"O seu !{NAO_EXISTE} já está atualizado.", "O seu  já está atualizado."},
        {"Bem-vindo ao !{SISTEMA_KMS_NOME}!", "Bem-vindo ao Gerenciador Teste!"},
        {"! $ { } !{SISTEMA_KMS_NOME} e !{LINK_AJUDA_FAQ}", "! $ { } Gerenciador Teste e https://ajuda.exemplo.test/faq?a=1&b=2"},
        {"!{SISTEMA_KMS_NOME}/!{SISTEMA_KMS_NOME}", "Gerenciador Teste/Gerenciador Teste"},
        // A value is not scanned again.
        {"Valor: !{COM_MARCADOR}", "Valor: !{SISTEMA_KMS_NOME}"},
        // "${NAME}" is the expansion of the name itself.
        {"${SISTEMA_KMS_NOME}", "SISTEMA_KMS_NOME"},
        {"${!{SISTEMA_KMS_NOME}}", "Gerenciador Teste"},
        {"Texto !{SEM_FIM", "Texto !{SEM_FIM"},
        // A name runs to the first closing brace, whatever opened it.
        {"Texto ${SEM_FIM e !{SISTEMA_KMS_NOME}", "Texto SEM_FIM e !{SISTEMA_KMS_NOME"},
        {"Sem marcador: ! { $ }", "Sem marcador: ! { $ }"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expanded, i18n(c.text)) << c.text;
}

TEST_F(Internacionalizacao_, TextsAreKeptAndStable)
{
    const char* plain = "Nada a trocar.";
    // Compares addresses: a text with nothing to replace comes back as the caller's own pointer,
    // so it lives only as long as the caller's buffer.
    EXPECT_EQ(plain, Internacionalizacao::i18n(plain));
    EXPECT_EQ(nullptr, Internacionalizacao::i18n(nullptr));

    // Equal texts at different addresses give the same pointer, and it does not move while
    // the cache grows.
    const std::string a = "Sobre o !{SISTEMA_KMS_NOME}.";
    const std::string b = a;
    const char* first = Internacionalizacao::i18n(a.c_str());
    // Taken before the cache grows, to show later that the characters behind `first` did not
    // change either.
    const std::string copy = first;
    for (int i = 0; i < 2000; ++i)
        i18n("Texto " + std::to_string(i) + " !{SISTEMA_KMS_NOME}");
    EXPECT_EQ(first, Internacionalizacao::i18n(b.c_str()));
    EXPECT_EQ(copy, first);
    EXPECT_NE(static_cast<const void*>(a.c_str()), static_cast<const void*>(first));
}

TEST_F(Internacionalizacao_, ThreadsShareOneExpansion)
{
    constexpr int kThreads = 8;
    // Sized before the threads start; each thread writes only to its own set, so no lock is
    // needed.
    std::vector<std::set<const char*>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &seen] {
            // `i % 30` gives 30 different texts, each requested ten times per thread. The argument
            // is a temporary that is gone after the call, so the returned pointer cannot refer to
            // it.
            for (int i = 0; i < 300; ++i)
                seen[t].insert(Internacionalizacao::i18n(("Linha " + std::to_string(i % 30) + " do !{SISTEMA_KMS_NOME}").c_str()));
        });
    for (std::thread& t : threads)
        t.join();
    // A text expanded twice would add a second address, making the sets differ or grow beyond 30.
    for (int t = 1; t < kThreads; ++t)
        EXPECT_EQ(seen[0], seen[t]);
    EXPECT_EQ(30u, seen[0].size());
}

TEST_F(Internacionalizacao_, Arguments)
{
    const char* nulo = nullptr;
    struct Case {
        std::string made, expected;
    };
    // The argument's type decides the output, not the letter: `%d` prints 4000000000u unsigned and
    // 'A' as 65. Unsupported letters such as `%x` vanish without using up an argument, so "a" goes
    // to the following `%s`. Conversions left without an argument stay in the text, surplus
    // arguments are ignored, and an inserted value is not scanned for conversions.
    const Case cases[] = {
        {Internacionalizacao::i18n_args("%d%%", 42), "42%"},
        {Internacionalizacao::i18n_args("%x%s", "a"), "a"},
        {Internacionalizacao::i18n_args("[%n]", 1), "[]"},
        {Internacionalizacao::i18n_args("%s e %s e %d", "um"), "um e %s e %d"},
        {Internacionalizacao::i18n_args("%s %s", std::string("a"), "b", "sobra"), "a b"},
        {Internacionalizacao::i18n_args("%d|%d|%d", -7, 4000000000u, 'A'), "-7|4000000000|65"},
        {Internacionalizacao::i18n_args("<%s>", nulo), "<>"},
        {Internacionalizacao::i18n_args("%s", "%d %s"), "%d %s"},
        {Internacionalizacao::i18n_args("fim %"), "fim "},
        {Internacionalizacao::i18n_args("100%%"), "100%"},
        {Internacionalizacao::i18n_args(
             "O seu !{SISTEMA_KMS_NOME} está desatualizado:\nVersão atual: %s\nVersão mais recente: %s", "4.10.2",
             std::string("4.10.10")),
         "O seu Gerenciador Teste está desatualizado:\nVersão atual: 4.10.2\nVersão mais recente: 4.10.10"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, c.made);
}
