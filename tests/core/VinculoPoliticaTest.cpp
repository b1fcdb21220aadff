/*
 * Checks the rules that turn a certificate's validity and the current time into a day count, a
 * warning window, notice texts and a log line. Times are UTC seconds, and an offset in seconds
 * moves them to local time before days are counted. Two tests run tables through one loop each,
 * the others call the functions directly. The current time is passed in as an argument, so the
 * expected dates stay fixed whatever day the tests run.
 */
#include <Qor/KMS/VinculoPolitica.h>

#include <gtest/gtest.h>

namespace VP = Qor::KMS::VinculoPolitica;

namespace {

constexpr std::int64_t DIA = 86400;
// 2026-03-10 00:00:00 UTC
constexpr std::int64_t MEIA_NOITE = 1773100800;
// Seconds added to UTC to get local time: three hours behind, so 00:00 UTC is 21:00 of the day
// before.
constexpr std::int32_t BRASILIA = -10800;

} // namespace

TEST(VinculoPolitica, LocalDaysAndTheWindow)
{
    struct Caso {
        const char* nome;
        std::int64_t validade;
        std::int64_t agora;
        std::int32_t offset;
        std::int32_t dias;
        bool janela;
    };
    // The count is a difference of local day numbers, not of elapsed time divided by 24 hours: two
    // seconds across midnight make 1 day. Day numbers round down, so second -1 falls on day -1,
    // where plain integer division would give 0. The window has no lower limit (-400 is inside)
    // and closes after day 7. A validity of 0 means unknown: it still yields -20522 days, but
    // stays outside the window.
    const Caso casos[] = {
        {"one second after midnight against one second before", MEIA_NOITE + 1, MEIA_NOITE - 1, 0, 1, true},
        {"01:00 UTC counts on the previous local day three hours behind", MEIA_NOITE + 3600, MEIA_NOITE - 3600 * 5,
         BRASILIA, 0, true},
        {"same instant", MEIA_NOITE, MEIA_NOITE, 0, 0, true},
        {"7 days ahead", MEIA_NOITE + 7 * DIA, MEIA_NOITE, 0, 7, true},
        {"8 days ahead", MEIA_NOITE + 8 * DIA, MEIA_NOITE, 0, 8, false},
        {"long past", MEIA_NOITE - 400 * DIA, MEIA_NOITE, 0, -400, true},
        {"before 1970: -1 second is day -1", -1, 0, 0, -1, true},
        {"before 1970 with an offset", -DIA, 3600, BRASILIA, -1, true},
        {"unknown validity never warns", 0, MEIA_NOITE, 0, -20522, false},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        EXPECT_EQ(c.dias, VP::diasAteVencer(c.validade, c.agora, c.offset));
        EXPECT_EQ(c.janela, VP::naJanela(c.validade, c.agora, c.offset));
    }
    EXPECT_EQ("2026-03-10", VP::diaLocal(MEIA_NOITE, 0));
    EXPECT_EQ("2026-03-09", VP::diaLocal(MEIA_NOITE, BRASILIA));
    // Instant 0 less three hours is 21:00 of the previous day, so the date must also be right for
    // negative local seconds.
    EXPECT_EQ("1969-12-31", VP::diaLocal(0, BRASILIA));
}

TEST(VinculoPolitica, SingleCertificateNotices)
{
    struct Caso {
        std::int64_t validade;
        bool link;
        const char* email;
        const char* titulo;
        const char* texto;
    };
    // Noon, so that adding or subtracting whole days lands on the middle of the neighbouring dates
    // at offset 0.
    const std::int64_t agora = MEIA_NOITE + 12 * 3600;
    // The day count picks the title: past, 0, 1 or more. The renewal advice depends on the link
    // first: with it the e-mail is left out, without it the text names support, adding the address
    // only when there is one.
    const Caso casos[] = {
        {agora - DIA, true, "s@x.br", "O plano do seu certificado venceu.",
         "Certificado: Ana\nPlano válido até: 09/03/2026\n\nVocê não pode mais usar este certificado. Renove o "
         "plano para voltar a usá-lo."},
        {agora, false, "", "O plano do seu certificado vence hoje.",
         "Certificado: Ana\nPlano válido até: 10/03/2026\n\nDepois dessa data, você não poderá mais usar este "
         "certificado. Para renovar, entre em contato com o suporte."},
        {agora + DIA, false, "s@x.br", "O plano do seu certificado vence amanhã.",
         "Certificado: Ana\nPlano válido até: 11/03/2026\n\nDepois dessa data, você não poderá mais usar este "
         "certificado. Para renovar, entre em contato com o suporte pelo e-mail s@x.br."},
        {agora + 5 * DIA, true, "", "O plano do seu certificado vence em 5 dias.",
         "Certificado: Ana\nPlano válido até: 15/03/2026\n\nDepois dessa data, você não poderá mais usar este "
         "certificado. Renove o plano para continuar usando."},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.titulo);
        const VP::Aviso aviso = VP::montaAviso({{"Ana", c.validade}}, agora, 0, c.link, c.email);
        EXPECT_EQ(c.titulo, aviso.titulo);
        EXPECT_EQ(c.texto, aviso.texto);
    }
    // With no certificates there is nothing to announce, so both strings come back empty.
    const VP::Aviso vazio = VP::montaAviso({}, agora, 0, true, "");
    EXPECT_EQ("", vazio.titulo);
    EXPECT_EQ("", vazio.texto);
}

TEST(VinculoPolitica, ListsOfCertificates)
{
    const std::int64_t agora = MEIA_NOITE + 12 * 3600;
    // Out of order, with two equal validities that keep their given order.
    std::vector<VP::ItemAviso> itens = {
        {"C", agora + 3 * DIA}, {"A", agora - 2 * DIA}, {"B1", agora}, {"B2", agora}, {"D", agora + DIA},
        {"E", agora + 6 * DIA},
    };
    VP::Aviso aviso = VP::montaAviso(itens, agora, 0, false, "");
    // The title counts all six items, while the text lists the five earliest by validity and sums
    // up the rest, here E, in its last line.
    EXPECT_EQ("Há 6 certificados com o plano vencido ou perto de vencer.", aviso.titulo);
    EXPECT_EQ("A: venceu em 08/03/2026\n"
              "B1: vence hoje (10/03/2026)\n"
              "B2: vence hoje (10/03/2026)\n"
              "D: vence amanhã (11/03/2026)\n"
              "C: vence em 3 dias (13/03/2026)\n"
              "e mais 1 certificado.\n"
              "\nDepois do vencimento, você não poderá mais usar esses certificados. Para renovar, entre em contato "
              "com o suporte.",
              aviso.texto);

    // A seventh item leaves two beyond the five listed, which needs the plural form.
    itens.push_back({"F", agora + 7 * DIA});
    aviso = VP::montaAviso(itens, agora, 0, true, "s@x.br");
    EXPECT_NE(std::string::npos, aviso.texto.find("e mais 2 certificados.\n\nDepois do vencimento"));
    // The link is on in this call, so the address given is not shown.
    EXPECT_EQ(std::string::npos, aviso.texto.find("s@x.br"));

    // Drops E and F, leaving exactly five: the limit itself must not produce a remainder line.
    itens.resize(5);
    aviso = VP::montaAviso(itens, agora, 0, true, "");
    EXPECT_EQ(std::string::npos, aviso.texto.find("e mais"));
    EXPECT_EQ("Há 5 certificados com o plano vencido ou perto de vencer.", aviso.titulo);
}

TEST(VinculoPolitica, CheckLine)
{
    EXPECT_EQ("VinculoPolitica: evento=abertura conta=ana@x.br resultado=aviso chaves=3",
              VP::linhaChecagem("abertura", "ana@x.br", "aviso", 3));
    // A key count of 0 leaves the whole field out instead of printing a zero.
    EXPECT_EQ("VinculoPolitica: evento=assinatura conta=ana@x.br resultado=checagem_disparada",
              VP::linhaChecagem("assinatura", "ana@x.br", "checagem_disparada", 0));
    // A CPF is masked.
    const std::string linha = VP::linhaChecagem("assinatura", "12345678901", "x", 0);
    EXPECT_EQ(std::string::npos, linha.find("12345678901"));
}
