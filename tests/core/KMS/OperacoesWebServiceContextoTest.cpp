/*
 * Feeds signing contexts to corrigirContexto and signatures to geraLogDaAssinatura, then checks
 * what comes back and what reaches the log. The first keeps the tail of each hash, sized by the
 * algorithm of the context's first hash; the second writes one audit record per call. Both are
 * watched through a LogCapture bound to a logger name, which is attached before the call and
 * detached before its lines are read. No service, store or dialog takes part, so contexts are
 * built by hand from generated bytes.
 */
#include <Qor/KMS/API/Excecoes.h>
#include <Qor/KMS/OperacoesWebService.h>

#include <LogCapture.h>

#include <gtest/gtest.h>

#include <vector>

using Qor::KMS::OperacoesWebService;
using Qor::KMS::API::Compartimento;
using Qor::KMS::API::ContextoDeAssinatura;
using Qor::KMS::API::TermoDeAutorizacao;
using Qor::Test::LogCapture;
using Hash = ContextoDeAssinatura::Hash;

namespace {

// Fills the vector with consecutive values, so that a cut at the wrong end or of the wrong length
// gives different bytes. With the default start, 51 bytes hold 1 to 51; values repeat only past
// 256 bytes.
std::vector<unsigned char> bytes(std::size_t n, unsigned char primeiro = 1)
{
    std::vector<unsigned char> b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(primeiro + i);
    return b;
}

} // namespace

TEST(CorrigirContextoTest, CutsEveryHashToTheFirstAlgorithmsDigestSize)
{
    struct Caso {
        Hash::Algoritmo primeiro;
        std::size_t tamanho;
        std::size_t esperado;
        // True where bytes are cut off: the call then logs exactly one line, otherwise none.
        bool registra;
    };
    // In the rows that get cut, the surplus is the DigestInfo prefix: 35 - 20 = 15 bytes for SHA1,
    // 34 - 16 = 18 for MD5 and 19 for the SHA-2 sizes. MD5SHA1 is two digests side by side, 16 +
    // 20 = 36, with no prefix to drop.
    const Caso casos[] = {
        {Hash::SHA256, 51, 32, true},  // DigestInfo prefix of 19 bytes
        {Hash::SHA1, 35, 20, true},
        {Hash::SHA1, 20, 20, false},   // already bare
        {Hash::MD5SHA1, 36, 36, false},
        {Hash::SHA512, 83, 64, true},
        {Hash::MD5, 34, 16, true},
        {Hash::SHA256, 10, 10, false}, // shorter than a digest: kept whole
        {Hash::SHA384, 67, 48, true},
        {Hash::SHA224, 47, 28, true},
    };
    for (const Caso& caso : casos) {
        // A new capture for each row keeps the line count below to that row alone.
        Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::OperacoesWebService::corrigirContexto"));
        ContextoDeAssinatura contexto("id", "uuid", false);
        const std::vector<unsigned char> valor = bytes(caso.tamanho);
        contexto.getHashes().emplace_back(valor, caso.primeiro);

        const ContextoDeAssinatura corrigido = OperacoesWebService::corrigirContexto(contexto);
        // Detached ahead of the assertions, because a failing ASSERT leaves the test at once.
        log->detach();

        SCOPED_TRACE(Hash::algoritmoToString(caso.primeiro) + " " + std::to_string(caso.tamanho));
        // The context went in with this flag false; it comes back true even for rows where nothing
        // was cut.
        EXPECT_TRUE(corrigido.getCodificarAlgoritmo());
        EXPECT_EQ(corrigido.getUuidChave(), "uuid");
        ASSERT_EQ(corrigido.getHashes().size(), 1u);
        // The digest is at the end. For 51 bytes cut to 32, the expected values are 20 to 51.
        const std::vector<unsigned char> esperado(valor.end() - static_cast<std::ptrdiff_t>(caso.esperado), valor.end());
        EXPECT_EQ(corrigido.getHashes().front().getValor(), esperado);
        EXPECT_EQ(log->lines().size(), caso.registra ? 1u : 0u);
    }
}

TEST(CorrigirContextoTest, FirstAlgorithmDecidesUnknownLeavesAllAndEmptyIsRefused)
{
    ContextoDeAssinatura misto("id", "uuid", false);
    misto.getHashes().emplace_back(bytes(51), Hash::SHA256);
    // Labelled SHA1 but cut by the first hash's SHA256: 35 bytes become 32, not 20, and the label
    // stays SHA1.
    misto.getHashes().emplace_back(bytes(35), Hash::SHA1);
    const ContextoDeAssinatura corrigido = OperacoesWebService::corrigirContexto(misto);
    ASSERT_EQ(corrigido.getHashes().size(), 2u);
    EXPECT_EQ(corrigido.getHashes().back().getValor().size(), 32u);
    EXPECT_EQ(corrigido.getHashes().back().getAlgoritmo(), Hash::SHA1);

    // An unknown algorithm gives no digest size, so the 51 bytes stay whole and the flag stays
    // false.
    ContextoDeAssinatura desconhecido("id", "uuid", false);
    desconhecido.getHashes().emplace_back(bytes(51), Hash::UNKNOWN);
    const ContextoDeAssinatura igual = OperacoesWebService::corrigirContexto(desconhecido);
    EXPECT_FALSE(igual.getCodificarAlgoritmo());
    EXPECT_EQ(igual.getHashes().front().getValor().size(), 51u);

    // With no hash there is no first algorithm to go by, and the call throws.
    EXPECT_THROW(OperacoesWebService::corrigirContexto(ContextoDeAssinatura("id", "uuid", false)),
                 Qor::ExcecaoSistema);
}

TEST(GeraLogDaAssinaturaTest, WritesTheAuditRecordWithoutTheTokenAndRefusesMismatchedCounts)
{
    Compartimento compartimento("c1", "pessoal", "HSM", "Alice", "", "", "", Compartimento::Tipo::PIN, {});
    ContextoDeAssinatura contexto("assinatura", "k1", true);
    contexto.getHashes().emplace_back(std::vector<unsigned char>{0x0a, 0xff}, Hash::SHA256);
    TermoDeAutorizacao termo("Microsoft Word", "Contrato");

    {
        Poco::AutoPtr<LogCapture> log(new LogCapture("ASSINADOR"));
        // An empty token makes the record name the compartment's credential type, here PIN; a
        // token that is present makes it say so without its text. The last argument chooses
        // between desktop and smartphone.
        Qor::KMS::geraLogDaAssinatura(compartimento, contexto, termo, {{1, 2}}, "", 0, false);
        Qor::KMS::geraLogDaAssinatura(compartimento, contexto, termo, {{1, 2}}, "segredo-do-token", 60, true);
        log->detach();
        const std::vector<std::string> esperado = {
            "1 assinatura(s) realizada(s):",
            "Autenticado via credencial: PIN. Via desktop.",
            "Certificado: assinatura",
            "Aplicação: Microsoft Word",
            "Descrição: Contrato",
            "Hash(0): 0AFF",
            "1 assinatura(s) realizada(s):",
            "Autenticado via token de assinatura.  Via smartphone.",
            "Certificado: assinatura",
            "Aplicação: Microsoft Word",
            "Descrição: Contrato",
            "Hash(0): 0AFF",
        };
        // Comparing whole vectors fixes the order and wording and shows that no extra line carries
        // the token. The bytes 0a ff are written as 0AFF, in upper case and with the leading zero.
        EXPECT_EQ(log->lines(), esperado);
    }

    Poco::AutoPtr<LogCapture> log(new LogCapture("ASSINADOR"));
    try {
        // One hash against no signatures: the counts go to the log, while the caller gets only the
        // general error key.
        Qor::KMS::geraLogDaAssinatura(compartimento, contexto, termo, {}, "", 0, false);
        ADD_FAILURE() << "no exception";
    } catch (const Qor::KMS::API::ExcecaoSistema& e) {
        EXPECT_EQ(e.key(), "kms.erro.inesperado");
    }
    log->detach();
    EXPECT_EQ(log->lines().at(0), "Tamanhos de hash e assinatura diferente. hashes: 1 assinatura: 0");
}
