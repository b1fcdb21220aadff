/*
 * Checks how operations become a Semantica, that is, a kind plus an ordered list of string
 * parameters, and which texts the kinds and hash algorithms have. The tests over Semantica build
 * rows of inputs with the expected list and read the real one through parametros. Expected digests
 * come from the openssl command instead of the library under test, so a hashing mistake there
 * can't confirm itself. The last test also covers what a copied ContextoDeAssinatura keeps.
 */
#include "TestEnvironment.h"

#include <Qor/KMS/API/Chave.h>
#include <Qor/KMS/API/ContextoDeAssinatura.h>
#include <Qor/KMS/API/Credenciais/PIN.h>
#include <Qor/KMS/API/Credenciais/Semantica.h>
#include <Qor/KMS/API/Excecoes.h>
#include <Qor/KMS/API/TermoDePreAutorizacao.h>
#include <Qor/KMS/Util.h>

#include <gtest/gtest.h>

#include <vector>

using namespace Qor::KMS::API;
using Credenciais::Semantica;
using Hash = ContextoDeAssinatura::Hash;

namespace {

// Base64 of the SHA-256 of the bytes, as the openssl command line computes it.
std::string digestByOpenssl(const std::string& bytes)
{
    // The bytes travel in a file, so binary or empty input needs no shell quoting. Each call
    // overwrites the same file.
    const std::string file = Qor::Test::TestEnvironment::current().tmp() + "/digest-input";
    Qor::Test::writeFile(file, bytes);
    std::string out =
        Qor::Test::capture("openssl dgst -sha256 -binary " + file + " | openssl base64 -A");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

std::vector<std::string> parametros(const Semantica& s)
{
    // Copying into a vector lets EXPECT_EQ compare with the expected lists. The getter is called
    // twice, so both calls must refer to the same container.
    return std::vector<std::string>(s.getParametros().begin(), s.getParametros().end());
}

} // namespace

TEST(SemanticaTest, SigningDigestMatchesOpenssl)
{
    const std::vector<unsigned char> h1(32, 0xAB), h2{0x00, 0x01, 0x02, 0xFF};
    const std::string b1 = Qor::KMS::Util::base64Encoder(h1);
    const std::string b2 = Qor::KMS::Util::base64Encoder(h2);
    struct Caso {
        const char* nome;
        std::vector<std::vector<unsigned char>> hashes;
        std::string concatenados;
    };
    // The digest covers the base64 texts joined in order, not the raw hashes. h2 encodes to
    // "AAEC/w==", so "two hashes" digests b1 followed by that text, with each hash's padding left
    // in the middle.
    const Caso casos[] = {
        {"no hash", {}, ""},
        {"one hash", {h1}, b1},
        {"two hashes", {h1, h2}, b1 + b2},
        {"two hashes swapped", {h2, h1}, b2 + b1},
    };
    const TermoDeAutorizacao termo("WINWORD.EXE", "Assinatura de contrato");
    std::string anterior;
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        ContextoDeAssinatura contexto("chave-id", "chave-uuid", true);
        for (const auto& h : caso.hashes)
            contexto.getHashes().emplace_back(h, Hash::SHA256);
        const Semantica s = Semantica::assinatura(contexto, termo);
        EXPECT_EQ(s.getTipo(), Semantica::ASSINAR);
        const auto p = parametros(s);
        // Fatal on purpose: the indexing below would read past the end of a shorter list.
        ASSERT_EQ(p.size(), 5u);
        EXPECT_EQ(p[0], "chave-id");
        EXPECT_EQ(p[1], "Assinatura de contrato");
        EXPECT_EQ(p[2], "WINWORD.EXE");
        EXPECT_EQ(p[3], std::to_string(caso.hashes.size()));
        EXPECT_EQ(p[4], digestByOpenssl(caso.concatenados));
        // A SHA-256 digest has 32 bytes, which base64 turns into 44 characters including one "=".
        EXPECT_EQ(p[4].size(), 44u);
        // Compares with the previous row only. For the last two rows it shows that swapping the
        // hashes changes the digest.
        EXPECT_NE(p[4], anterior);
        anterior = p[4];
    }
    // A fixed literal checks the helper itself, since the rows above take their expected digests
    // from it.
    EXPECT_EQ(digestByOpenssl(""), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
}

TEST(SemanticaTest, PreAuthorisationParameters)
{
    const ContextoDeAssinatura contexto("chave-id", "chave-uuid", false);
    struct Caso {
        const char* nome;
        TermoDePreAutorizacao termo;
        std::vector<std::string> esperado;
    };
    // The description comes before the application, the reverse of the constructor's order. A
    // grant with a context puts the key id first, giving five parameters; one without has four.
    // With validity 0 the last parameter is the expiry text, empty until set, and not "0".
    const Caso casos[] = {
        {"key grant", TermoDePreAutorizacao("app", "desc", 10, 3600, contexto),
         {"chave-id", "desc", "app", "10", "3600"}},
        {"compartment grant", TermoDePreAutorizacao("app", "desc", 5, 60),
         {"desc", "app", "5", "60"}},
        {"no validity: expiry text", TermoDePreAutorizacao("app", "desc", 1, 0, contexto),
         {"chave-id", "desc", "app", "1", ""}},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        const Semantica s = Semantica::preAutorizacao(caso.termo);
        EXPECT_EQ(s.getTipo(), Semantica::PRE_ASSINAR);
        EXPECT_EQ(parametros(s), caso.esperado);
    }
    TermoDePreAutorizacao comTexto("app", "desc", 1, 0);
    comTexto.setExpiracaoTexto("2030-01-01");
    EXPECT_EQ(parametros(Semantica::preAutorizacao(comTexto)).back(), "2030-01-01");
    EXPECT_EQ(TermoDePreAutorizacao("a", "d", 1, 1, contexto).uuidChave(), "chave-uuid");
}

TEST(SemanticaTest, BuildersAndKindTexts)
{
    const Credenciais::PIN pin("1234");
    const Chave chave("k-uuid", "k-id");
    struct Caso {
        Semantica semantica;
        int tipo;
        const char* texto;
        std::vector<std::string> parametros;
    };
    // Kinds are written as plain numbers, so renumbering the enum fails here. PIN operations carry
    // the PIN's hash, never its digits, and kind 6 has an empty text.
    const Caso casos[] = {
        {Semantica::geracaoChave("nova"), 1, "GERAR_CHAVE", {"nova"}},
        {Semantica::geracaoRequisicao(chave), 3, "GERAR_REQUISICAO", {"k-id"}},
        {Semantica::importacaoChave("importada"), 4, "IMPORTAR_CHAVE", {"importada"}},
        {Semantica::alteracaoPin(pin), 6, "", {pin.getHash()}},
        {Semantica::inicializacaoPuk(pin), 8, "INICIALIZAR_PUK", {pin.getHash()}},
        {Semantica::remocaoTokensPreAutorizacao(), 13, "REMOVER_TOKEN_PRE_AUTORIZACAO", {}},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.tipo);
        EXPECT_EQ(caso.semantica.getTipo(), caso.tipo);
        EXPECT_EQ(Semantica::tipoToString(caso.semantica.getTipo()), caso.texto);
        EXPECT_EQ(parametros(caso.semantica), caso.parametros);
    }
    EXPECT_EQ(Semantica::tipoToString(Semantica::ASSINAR), "ASSINAR");
    // A value with no text gives an empty string, whereas algoritmoToString below throws.
    EXPECT_EQ(Semantica::tipoToString(static_cast<Semantica::TipoOperacao>(12)), "");

    Semantica encadeada(Semantica::AUDITORIA);
    // adicionaResumo appends a single parameter however many strings it gets: "b" and "c" are
    // joined without a separator and digested as "bc".
    encadeada.adicionaParametro("a").adicionaResumo({"b", "c"});
    EXPECT_EQ(parametros(encadeada),
              (std::vector<std::string>{"a", digestByOpenssl("bc")}));
}

TEST(ContextoDeAssinaturaTest, AlgorithmTexts)
{
    const char* textos[] = {"MD5", "MD5SHA1", "SHA1", "SHA224", "SHA256", "SHA384", "SHA512",
                            "UNKNOWN"};
    // The position in textos is the enum's numeric value, so reordering either one breaks the
    // match.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(Hash::algoritmoToString(static_cast<Hash::Algoritmo>(i)), textos[i]);
    // The values just outside the valid range 0 to 7, one on each side.
    for (int invalido : {8, -1}) {
        try {
            Hash::algoritmoToString(static_cast<Hash::Algoritmo>(invalido));
            // Without this line, a call that returned normally would let the test pass.
            ADD_FAILURE() << "no exception for " << invalido;
        } catch (const ExcecaoAlgoritmoHashInvalido& e) {
            EXPECT_EQ(e.message(), "Algoritmo de hash inválido");
            EXPECT_EQ(e.key(), "kms.erro.algoritmoHash.invalido");
        }
    }
    Chave chave("k-uuid", "k-id");
    ContextoDeAssinatura contexto(chave, true);
    // Added before the copy is made, so the copy must carry the hash list as well as the
    // constructor's values.
    contexto.getHashes().emplace_back(std::vector<unsigned char>{1, 2}, Hash::SHA1);
    const ContextoDeAssinatura copia(contexto);
    EXPECT_EQ(copia.getIdentificadorDaChave(), "k-id");
    EXPECT_EQ(copia.getUuidChave(), "k-uuid");
    EXPECT_TRUE(copia.getCodificarAlgoritmo());
    ASSERT_EQ(copia.getHashes().size(), 1u);
    EXPECT_EQ(copia.getHashes().front().getAlgoritmo(), Hash::SHA1);
}
