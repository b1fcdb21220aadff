/*
 * Builds `ExcecaoSO` through four constructor forms and checks that the operation name and error
 * code survive cloning, rethrowing through the `Qor::Exception` base, and assignment. The `catch`
 * for the derived type is part of the check: a rethrow that sliced the object would escape it and
 * fail the test.
 */
#include <ExcecaoSO.h>

#include <gtest/gtest.h>

#include <memory>

TEST(ExcecaoSO, CarriesTheCallAndItsCodeThroughCopiesClonesAndRethrows)
{
    const Qor::Exception causa("causa", 3);
    const ExcecaoSO casos[] = {
        ExcecaoSO("DeleteFileA", 5),
        ExcecaoSO("DeleteFileA", 5, "sem acesso", 7),
        ExcecaoSO("DeleteFileA", 5, "sem acesso", "so.erro", 7),
        ExcecaoSO("DeleteFileA", 5, "sem acesso", causa, 7),
    };
    for (const ExcecaoSO& e : casos) {
        SCOPED_TRACE(e.message());
        EXPECT_STREQ("Exceções lançada a partir do sistema operacional.", e.what());
        EXPECT_STREQ("ExcecaoSO", e.className());
        std::unique_ptr<Qor::Exception> copia(e.clone());
        try {
            copia->rethrow();
        } catch (const ExcecaoSO& r) {
            EXPECT_EQ("DeleteFileA", r.operacao());
            EXPECT_EQ(5ul, r.erro());
            EXPECT_EQ(e.message(), r.message());
            EXPECT_EQ(e.key(), r.key());
            EXPECT_EQ(e.code(), r.code());
            EXPECT_EQ(e.nested() != nullptr, r.nested() != nullptr);
        }
    }
    ExcecaoSO atribuida("RmGetList", 1);
    // Both fields start with other values, so the assignment has to replace them along with the
    // inherited key.
    atribuida = casos[2];
    EXPECT_EQ("DeleteFileA", atribuida.operacao());
    EXPECT_EQ(5ul, atribuida.erro());
    EXPECT_EQ("so.erro", atribuida.key());
}
