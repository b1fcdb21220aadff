/*
 * Checks how two snapshots of an account are compared, when the result leads to a message, and how
 * both are written as report lines with personal documents masked. Small builders make key and
 * compartment snapshots, comparaConta turns a before list and an after list into modifications,
 * and most of its results are checked as the text linhaModificacao gives them. The later tests
 * cover the start, key and end lines, the two text helpers that hide documents, and estadoDe,
 * which builds snapshots from the model objects. Only the time zone test parses a real
 * certificate.
 */
#include "ScopedEnv.h"
#include "TestPki.h"

#include <Qor/KMS/API/Certificado.h>
#include <Qor/KMS/API/Chave.h>
#include <Qor/KMS/API/Compartimento.h>
#include <Qor/KMS/AtualizacaoCertificados.h>

#include <gtest/gtest.h>

#include <functional>

using namespace Qor::KMS::AtualizacaoCertificados;
using Qor::KMS::API::Certificado;
using Qor::KMS::API::Chave;
using Qor::KMS::API::Compartimento;
using Qor::KMS::API::Credenciais::Credencial;
using Qor::Test::CertSpec;
using Qor::Test::ScopedEnv;
using Qor::Test::TestKey;
using Qor::Test::TestPki;

namespace {

// CERT_A and CERT_B only need to be non-empty and different: the comparison cases use them to tell
// a kept certificate from a replaced one. The holder, serial and validity shown in key lines come
// from snapshot fields set by hand, not from these bytes.
const std::vector<unsigned char> CERT_A{0x30, 0x01, 0xAA};
const std::vector<unsigned char> CERT_B{0x30, 0x01, 0xBB};

// Builds a key snapshot whose defaults are no certificate, no restriction and no link validity, so
// a case states only what matters to it. The holder, serial and certificate validity are not set
// here; ReportLines fills them in afterwards.
EstadoChave chave(const std::string& uuid, const std::vector<unsigned char>& der = {}, bool restrita = false,
                  const std::string& produto = "", std::int64_t vinculo = 0, const std::string& id = "id")
{
    EstadoChave c;
    c.uuid = uuid;
    c.identificador = id;
    // Derived from the bytes so that the flag and certificateDer cannot disagree: chave("k2") has
    // no certificate, chave("k2", CERT_B) has one.
    c.possuiCertificado = !der.empty();
    c.certificadoDer = der;
    c.possuiRestricaoUso = restrita;
    c.produtoRestricaoUso = produto;
    c.validadeVinculo = vinculo;
    return c;
}

// Holder and link are the same for every compartment built here, so a reported difference comes
// from what the case itself changed. Keys count as read unless obtidas is false, which is how a
// case describes an after list whose keys could not be obtained.
EstadoCompartimento compartimento(const std::string& uuid, std::list<EstadoChave> chaves = {},
                                  Credencial::Tipo tipo = Credencial::PIN, bool obtidas = true)
{
    EstadoCompartimento c;
    c.uuid = uuid;
    c.identificador = "comp " + uuid;
    c.tipo = tipo;
    c.titularNome = "Ana";
    c.titularCpfCnpj = "12345678901";
    c.vinculoRazaoSocial = "Empresa";
    c.vinculoCnpj = "11222333000181";
    c.chavesObtidas = obtidas;
    c.chaves = std::move(chaves);
    return c;
}

// Works on its own copy and returns it, so a one-field variation fits inside the case table. The
// callable has to take its argument by reference, as the auto& lambdas do, or its change would be
// lost.
template <typename F>
EstadoCompartimento com(EstadoCompartimento c, F muda)
{
    muda(c);
    return c;
}

// Turns modifications into text, keeping their order, so a case checks kind, uuids, detail and
// sequence in one comparison. The account is always 123.456.789-01 and the first synchronization
// mark is always off.
std::vector<std::string> linhas(const std::list<Modificacao>& modificacoes)
{
    std::vector<std::string> out;
    for (const Modificacao& m : modificacoes)
        out.push_back(linhaModificacao("123.456.789-01", m, false));
    return out;
}

// Start of each line produced by linhas, with the account in masked form: 123.456.789-01 loses its
// first three and last two digits. It must change together with the account literal used there.
const std::string P = "AtualizaCertificados: conta=***.456.789-** modificacao=";

} // namespace

// Compartments are reported in the order of the after list, and those that vanished come last:
// going from c1 to C1 gives the inclusion of C1, then the removal of c1. Keys follow the same
// pattern inside a compartment. A key that moves from c1 to c2 is therefore a removal in c1
// followed by an inclusion in c2, not a move.
TEST(AtualizacaoCertificadosTest, ComparisonOfOneAccount)
{
    // 2030-01-15 and 2031-06-30, 00:30 UTC.
    const std::int64_t jan2030 = 1894667400;
    // Both instants are half past midnight UTC, so formatting them in a zone west of Greenwich
    // would give the previous day, for example 14/01/2030, and break the expected details.
    const std::int64_t jun2031 = 1940545800;
    struct Caso {
        const char* nome;
        std::list<EstadoCompartimento> antes;
        std::list<EstadoCompartimento> depois;
        // Empty means that the comparison must report nothing; otherwise the lines must match in
        // number and order.
        std::vector<std::string> esperado;
    };
    // Several cases fix which change wins. A restriction gained or lifted replaces the certificate
    // line for that key, with the detail 'certificado bloqueado' only if a certificate went away
    // with it; a mere change of product leaves certificado_trocado reported too. Unknown values
    // are not changes: a kind that becomes INDEFINIDO or a link validity that was 0 before yields
    // nothing, while a validity that drops to 0 is reported as 'sem validade'.
    const std::vector<Caso> casos = {
        {"identical lists", {compartimento("c1", {chave("k1", CERT_A)})}, {compartimento("c1", {chave("k1", CERT_A)})}, {}},
        {"empty lists", {}, {}, {}},
        {"compartment added", {}, {compartimento("c1")}, {P + "compartimento_incluido compartimento=c1"}},
        {"compartment gone", {compartimento("c1")}, {}, {P + "compartimento_removido compartimento=c1"}},
        {"after marked removed gives only kind 7",
         {compartimento("c1", {chave("k1", CERT_A)})},
         {com(compartimento("c1", {chave("k2", CERT_B)}, Credencial::OTP), [](auto& c) { c.removido = true; })},
         {P + "compartimento_removido compartimento=c1"}},
        {"removed and unknown before yields nothing",
         {},
         {com(compartimento("c1"), [](auto& c) { c.removido = true; })},
         {}},
        {"keys not read: only compartment kinds",
         {compartimento("c1", {chave("k1", CERT_A)})},
         {com(compartimento("c1", {chave("k2", CERT_B)}, Credencial::OTP, false),
              [](auto& c) { c.titularNome = "Bia: 98765432100"; c.vinculoCnpj = "99"; })},
         {P + "tipo_credencial_alterado compartimento=c1 detalhe='OTP'",
          P + "titular_alterado compartimento=c1 detalhe='Bia'",
          P + "vinculo_alterado compartimento=c1 detalhe='Empresa'"}},
        {"kind becomes undefined: no change", {compartimento("c1")}, {compartimento("c1", {}, Credencial::INDEFINIDO)}, {}},
        {"kind from undefined to OTP",
         {compartimento("c1", {}, Credencial::INDEFINIDO)},
         {compartimento("c1", {}, Credencial::OTP)},
         {P + "tipo_credencial_alterado compartimento=c1 detalhe='OTP'"}},
        {"holder document only",
         {compartimento("c1")},
         {com(compartimento("c1"), [](auto& c) { c.titularCpfCnpj = "10987654321"; })},
         {P + "titular_alterado compartimento=c1 detalhe='Ana'"}},
        {"key added and key removed",
         {compartimento("c1", {chave("k1", CERT_A)})},
         {compartimento("c1", {chave("k2")})},
         {P + "certificado_incluido compartimento=c1 chave=k2", P + "certificado_removido compartimento=c1 chave=k1"}},
        {"certificate issued", {compartimento("c1", {chave("k1")})}, {compartimento("c1", {chave("k1", CERT_A)})},
         {P + "certificado_incluido compartimento=c1 chave=k1"}},
        {"certificate withdrawn", {compartimento("c1", {chave("k1", CERT_A)})}, {compartimento("c1", {chave("k1")})},
         {P + "certificado_removido compartimento=c1 chave=k1"}},
        {"certificate renewed", {compartimento("c1", {chave("k1", CERT_A)})}, {compartimento("c1", {chave("k1", CERT_B)})},
         {P + "certificado_trocado compartimento=c1 chave=k1"}},
        {"restricted while losing its certificate",
         {compartimento("c1", {chave("k1", CERT_A)})},
         {compartimento("c1", {chave("k1", {}, true, "X")})},
         {P + "politica_incluida compartimento=c1 chave=k1 detalhe='certificado bloqueado'"}},
        {"restricted without certificate before",
         {compartimento("c1", {chave("k1")})},
         {compartimento("c1", {chave("k1", CERT_A, true, "X")})},
         {P + "politica_incluida compartimento=c1 chave=k1"}},
        {"restriction lifted",
         {compartimento("c1", {chave("k1", {}, true, "X")})},
         {compartimento("c1", {chave("k1", CERT_A)})},
         {P + "politica_removida compartimento=c1 chave=k1"}},
        {"product changes and certificate replaced",
         {compartimento("c1", {chave("k1", CERT_A, true, "X")})},
         {compartimento("c1", {chave("k1", CERT_B, true, "Y")})},
         {P + "politica_alterada compartimento=c1 chave=k1", P + "certificado_trocado compartimento=c1 chave=k1"}},
        {"identifier changes",
         {compartimento("c1", {chave("k1", CERT_A, false, "", 0, "velho")})},
         {compartimento("c1", {chave("k1", CERT_A, false, "", 0, "novo")})},
         {P + "identificador_chave_alterado compartimento=c1 chave=k1"}},
        {"link validity moves",
         {compartimento("c1", {chave("k1", CERT_A, false, "", jan2030)})},
         {compartimento("c1", {chave("k1", CERT_A, false, "", jun2031)})},
         {P + "validade_vinculo_alterada compartimento=c1 chave=k1 detalhe='15/01/2030 -> 30/06/2031'"}},
        {"link validity lost",
         {compartimento("c1", {chave("k1", CERT_A, false, "", jan2030)})},
         {compartimento("c1", {chave("k1", CERT_A)})},
         {P + "validade_vinculo_alterada compartimento=c1 chave=k1 detalhe='15/01/2030 -> sem validade'"}},
        {"link validity known for the first time",
         {compartimento("c1", {chave("k1", CERT_A)})},
         {compartimento("c1", {chave("k1", CERT_A, false, "", jan2030)})},
         {}},
        {"key moved between compartments",
         {compartimento("c1", {chave("k1", CERT_A)}), compartimento("c2")},
         {compartimento("c1"), compartimento("c2", {chave("k1", CERT_A)})},
         {P + "certificado_removido compartimento=c1 chave=k1", P + "certificado_incluido compartimento=c2 chave=k1"}},
        {"two snapshots before with one uuid: the first is compared",
         {compartimento("c1", {chave("k1", CERT_A)}), compartimento("c1", {chave("k1", CERT_B)})},
         {compartimento("c1", {chave("k1", CERT_B)})},
         {P + "certificado_trocado compartimento=c1 chave=k1"}},
        {"uuids compare exactly", {compartimento("c1")}, {compartimento("C1")},
         {P + "compartimento_incluido compartimento=C1", P + "compartimento_removido compartimento=c1"}},
    };
    for (const Caso& caso : casos)
        EXPECT_EQ(linhas(comparaConta(caso.antes, caso.depois)), caso.esperado) << caso.nome;
}

// The order of the checks shows in the cases where several conditions hold. The reason for the
// update comes first: importacao with all three flags set still gives motivo_sem_mensagem, and so
// does remocao_conta with no modifications. Then cancellation wins over a read-only database, and
// that wins over an unavailable restriction.
TEST(AtualizacaoCertificadosTest, MessageDecision)
{
    struct Caso {
        Motivo motivo;
        bool cancelada, somenteLeitura, restricaoIndisponivel;
        std::uint64_t modificacoes;
        bool exibir;
        // Expected explanation for not showing the message; it is empty exactly in the cases where
        // exibir is true.
        const char* motivoTexto;
    };
    const Caso casos[] = {
        {abertura, false, false, false, 3, true, ""},
        {checagem_vinculo, false, false, false, 1, true, ""},
        {abertura, false, false, false, 0, false, "sem_modificacao"},
        {botao_atualizar, false, false, false, 5, false, "motivo_sem_mensagem"},
        {importacao, true, true, true, 5, false, "motivo_sem_mensagem"},
        {remocao_conta, false, false, false, 0, false, "motivo_sem_mensagem"},
        {abertura, true, true, true, 5, false, "cancelada"},
        {abertura, false, true, true, 5, false, "banco_somente_leitura"},
        {checagem_vinculo, false, false, true, 5, false, "restricao_indisponivel"},
        {static_cast<Motivo>(9), false, false, false, 5, false, "motivo_sem_mensagem"},
    };
    for (const Caso& c : casos) {
        const DecisaoMensagem d = decideMensagem(c.motivo, c.cancelada, c.somenteLeitura, c.restricaoIndisponivel,
                                                 c.modificacoes);
        EXPECT_EQ(d.exibir, c.exibir) << c.motivo << " " << c.motivoTexto;
        EXPECT_EQ(d.motivo, c.motivoTexto) << c.motivo;
    }
}

// Three keys cover the forms of the key line: with certificate, without one because of a
// restriction (bloqueado_pela_politica), and without one or a restriction (emissao_pendente).
TEST(AtualizacaoCertificadosTest, ReportLines)
{
    EstadoCompartimento comp = compartimento("c1");
    // A compartment identifier that is itself a document must come out masked, here as
    // **.222.333/0001-**.
    comp.identificador = "11.222.333/0001-81";
    EstadoChave comCert = chave("k1", CERT_A, false, "", 0, "98765432100");
    // The trailing space is deliberate input: the document after the colon has to be dropped even
    // when blanks follow it, leaving 'ANA SILVA'.
    comCert.titular = "ANA SILVA:12345678901 ";
    comCert.serie = "00A1";
    comCert.validade = 1894667400; // 2030-01-15 00:30 UTC
    const EstadoChave restrita = chave("k2", {}, true, "Assinador X");
    const EstadoChave pendente = chave("k3");
    // The fields are kind, compartment, key and detail. An empty key or detail leaves its field
    // out of the line altogether, as the expected lines for incluido and titular show.
    const Modificacao trocado{certificado_trocado, "c1", "k1", ""};
    const Modificacao incluido{compartimento_incluido, "c2", "", ""};
    const Modificacao titular{titular_alterado, "c1", "", "Bia"};

    struct Caso {
        std::string obtido;
        std::string esperado;
    };
    // Unlike P, this stops before the account, because the start and end lines carry none and the
    // others vary it.
    const std::string p = "AtualizaCertificados: ";
    const Caso casos[] = {
        {linhaInicio(abertura, 2), p + "inicio motivo=abertura contas=2"},
        {linhaInicio(checagem_vinculo, 0), p + "inicio motivo=checagem_vinculo contas=0"},
        {linhaInicio(static_cast<Motivo>(5), 1), p + "inicio motivo= contas=1"},
        {linhaModificacao("ana@example.com", incluido, false),
         p + "conta=ana@example.com modificacao=compartimento_incluido compartimento=c2"},
        {linhaModificacao("ana", incluido, true),
         p + "conta=ana modificacao=compartimento_incluido compartimento=c2 primeira_sincronizacao=1"},
        {linhaModificacao("ana", trocado, false), p + "conta=ana modificacao=certificado_trocado compartimento=c1 chave=k1"},
        {linhaModificacao("ana", titular, true),
         p + "conta=ana modificacao=titular_alterado compartimento=c1 detalhe='Bia' primeira_sincronizacao=1"},
        {linhaModificacao("ana", Modificacao{static_cast<TipoModificacao>(13), "c1", "", ""}, false),
         p + "conta=ana modificacao= compartimento=c1"},
        {linhaChave("12345678901", comp, comCert),
         p + "conta=***.456.789-** compartimento=c1 identificador='**.222.333/0001-**' chave=k1 "
             "id_chave='***.654.321-**' titular='ANA SILVA' serie=00A1 validade=2030-01-15 politica=sem_restricao"},
        {linhaChave("ana", comp, restrita),
         p + "conta=ana compartimento=c1 identificador='**.222.333/0001-**' chave=k2 id_chave='id' "
             "certificado=ausente motivo=bloqueado_pela_politica politica=com_restricao produto='Assinador X'"},
        {linhaChave("ana", comp, pendente),
         p + "conta=ana compartimento=c1 identificador='**.222.333/0001-**' chave=k3 id_chave='id' "
             "certificado=ausente motivo=emissao_pendente politica=sem_restricao"},
        {linhaContaNaoAtualizada("123.456.789-01", "erro"), p + "conta=***.456.789-** nao_atualizada motivo=erro"},
        {linhaFim("concluida", 3, 2, 2, DecisaoMensagem{true, ""}, false),
         p + "fim resultado=concluida modificacoes=3 contas_atualizadas=2/2 mensagem=agendada"},
        {linhaFim("cancelada", 0, 1, 2, DecisaoMensagem{false, "cancelada"}, true),
         p + "fim resultado=cancelada modificacoes=0 contas_atualizadas=1/2 mensagem=nao motivo=cancelada nada_gravado=1"},
    };
    for (const Caso& c : casos)
        EXPECT_EQ(c.obtido, c.esperado);
}

// Dots, hyphens and slashes are ignored wherever they stand, and exactly 11 or 14 digits must
// remain: 123/456.78901 is masked, while 12 digits, a letter or spaces leave the text untouched.
// Eleven digits lose the first three and last two; fourteen lose the first two and last two.
TEST(AtualizacaoCertificadosTest, DocumentsAreMasked)
{
    const std::pair<const char*, const char*> casos[] = {
        {"12345678901", "***.456.789-**"},
        {"123.456.789-01", "***.456.789-**"},
        {"123/456.78901", "***.456.789-**"},
        {"11222333000181", "**.222.333/0001-**"},
        {"11.222.333/0001-81", "**.222.333/0001-**"},
        {"123456789012", "123456789012"},
        {"1234567890a", "1234567890a"},
        {"ana@example.com", "ana@example.com"},
        {"", ""},
        {"-./", "-./"},
        {"123 456 789 01", "123 456 789 01"},
    };
    for (const auto& [entrada, saida] : casos)
        EXPECT_EQ(mascaraDocumento(entrada), saida) << entrada;
}

// The suffix is cut only if a colon is followed by exactly 11 or 14 digits at the end of the text,
// blanks aside. With 12 or 13 digits, or with words after the number, the name stays whole.
TEST(AtualizacaoCertificadosTest, TrailingDocumentLeavesHolderName)
{
    const std::pair<const char*, const char*> casos[] = {
        {"ANA SILVA:12345678901", "ANA SILVA"},
        {"EMPRESA LTDA:11222333000181", "EMPRESA LTDA"},
        {"ANA SILVA : 12345678901  ", "ANA SILVA"},
        {"ANA:123456789012", "ANA:123456789012"},
        {"ANA:1234567890123", "ANA:1234567890123"},
        {"ANA:12345678901 FILHA", "ANA:12345678901 FILHA"},
        {"ANA SILVA", "ANA SILVA"},
        {"", ""},
    };
    for (const auto& [entrada, saida] : casos)
        EXPECT_EQ(nomeSemDocumento(entrada), saida) << entrada;
}

// The certificate's end of validity is an instant: the key line shows its UTC date whatever the
// process's time zone, also where the local date differs.
TEST(AtualizacaoCertificadosTest, KeySnapshotReadsValidityAsUtcInAnyZone)
{
    CertSpec perfil;
    perfil.subject = {{"CN", "ANA SILVA:12345678901"}};
    // The first byte, 80, has its high bit set, so DER puts a 00 before it to keep the number
    // positive; this is why the snapshot is expected to hold 0080A1.
    perfil.serialHex = "80A1";
    perfil.notBefore = "20240101000000Z";
    // The same instant as 1894667400, the value expected in the snapshot and also given to the
    // link validity below.
    perfil.notAfter = "20300115003000Z";
    const auto der = TestPki::selfSigned(perfil, TestKey::cached()).der();

    // At this instant it is still 21:30 on 14 January in Sao Paulo, so local time there would give
    // the wrong day. In Tokyo it is 09:30 on the 15th.
    for (const char* tz : {"UTC", "America/Sao_Paulo", "Asia/Tokyo"}) {
        // Has to be a named variable: a temporary would be destroyed at the semicolon, before the
        // snapshot and the lines are made.
        ScopedEnv fuso("TZ", tz);
        Chave k("k1", "id");
        k.setCertificado(Certificado(der));
        k.setValidadeVinculo(1894667400);
        const EstadoChave estado = estadoDe(k);
        EXPECT_TRUE(estado.possuiCertificado);
        EXPECT_EQ(estado.certificadoDer, der);
        EXPECT_EQ(estado.titular, "ANA SILVA:12345678901");
        // The INTEGER keeps its sign-padding zero.
        EXPECT_EQ(estado.serie, "0080A1");
        EXPECT_EQ(estado.validade, 1894667400) << tz;
        EXPECT_EQ(linhaChave("ana", compartimento("c1"), estado),
                  "AtualizaCertificados: conta=ana compartimento=c1 identificador='comp c1' chave=k1 id_chave='id' "
                  "titular='ANA SILVA' serie=0080A1 validade=2030-01-15 politica=sem_restricao")
            << tz;

        // Only the link validity differs between the two snapshots, so exactly one line is
        // expected, and its two dates must also be the UTC ones in each zone.
        EstadoChave antes = estado;
        antes.validadeVinculo = 1940545800;
        EXPECT_EQ(linhas(comparaConta({compartimento("c1", {antes})}, {compartimento("c1", {estado})})),
                  std::vector<std::string>{P + "validade_vinculo_alterada compartimento=c1 chave=k1 "
                                               "detalhe='30/06/2031 -> 15/01/2030'"})
            << tz;
    }
}

// A key without a certificate gives empty holder and serial and a validity of 0, while its
// restriction and product are still copied.
TEST(AtualizacaoCertificadosTest, SnapshotsCopyTheModel)
{
    Chave semCertificado("k9", "minha chave");
    semCertificado.setPossuiRestricaoUso(true);
    semCertificado.setProdutoRestricaoUso("Produto");
    const EstadoChave c = estadoDe(semCertificado);
    EXPECT_EQ(c.uuid, "k9");
    EXPECT_EQ(c.identificador, "minha chave");
    EXPECT_FALSE(c.possuiCertificado);
    EXPECT_TRUE(c.certificadoDer.empty());
    EXPECT_TRUE(c.possuiRestricaoUso);
    EXPECT_EQ(c.produtoRestricaoUso, "Produto");
    EXPECT_EQ(c.titular, "");
    EXPECT_EQ(c.serie, "");
    EXPECT_EQ(c.validade, 0);

    const Compartimento comp("c9", "Meu", "hsm", "Ana", "123", "Empresa", "456", Credencial::OTP,
                             {std::make_shared<Chave>(semCertificado)});
    const EstadoCompartimento e = estadoDe(comp);
    EXPECT_EQ(e.uuid, "c9");
    EXPECT_EQ(e.identificador, "Meu");
    EXPECT_EQ(e.tipo, Credencial::OTP);
    EXPECT_EQ(e.titularNome, "Ana");
    EXPECT_EQ(e.titularCpfCnpj, "123");
    EXPECT_EQ(e.vinculoRazaoSocial, "Empresa");
    EXPECT_EQ(e.vinculoCnpj, "456");
    // The compartment was built with one key, yet its snapshot has none and says they were not
    // obtained. Code that wants keys compared has to fill chaves and set chavesObtidas itself;
    // otherwise comparaConta reports only compartment changes.
    EXPECT_FALSE(e.chavesObtidas);
    EXPECT_FALSE(e.removido);
    EXPECT_TRUE(e.chaves.empty());
}
