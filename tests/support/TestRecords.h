#pragma once

#include <Qor/KMS/API/Chave.h>
#include <Qor/KMS/API/Compartimento.h>

#include "ScopedEnv.h"
#include "TestPki.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Qor::KMS::Conf {
class VudIvaConf;
}

namespace Qor::Test {

// Model objects for the configuration store's record tests, made once per process where they
// cost a key: a CA chain (root, then the issuing CA) and the leaf certificates it issues.
class TestRecords {
public:
    // The chain of every leaf: root first, then the issuing CA.
    static const std::vector<TestCertificate>& chain();
    // A leaf certificate issued by the chain's issuing CA, with the common name given, for the
    // process's cached key.
    static TestCertificate leaf(const std::string& commonName);
    // A PKCS#10 request of the process's cached key.
    static std::vector<unsigned char> request();

    // A key with its public key and, when certified, a certificate whose chain is chain()
    // (issuing CA first, as the service sends it).
    static std::shared_ptr<KMS::API::Chave> key(const std::string& uuid, const std::string& identificador,
                                                bool certified = true);
    static std::shared_ptr<KMS::API::Compartimento>
    compartment(const std::string& uuid, KMS::API::Compartimento::Tipo tipo = KMS::API::Compartimento::Tipo::PIN,
                std::list<std::shared_ptr<KMS::API::Chave>> keys = {});
};

// The process's configuration store with empty record tables, the real clock and the settings
// the record tests touch back at their defaults. Builds the store on first use.
class StoreRecordsTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    KMS::Conf::VudIvaConf& store();
    // Runs SQL on the store's session of this thread.
    void execute(const std::string& sql);
    // The first column of the first row as a number, or as text ("" without a row or for NULL).
    std::int64_t count(const std::string& sql);
    std::string text(const std::string& sql);
    // The bytes of the database file with its journal, if one is there.
    std::string databaseBytes();

private:
    std::unique_ptr<ScopedEnv> pastaDoUsuario_;
};

} // namespace Qor::Test
