/*
 * Issues a leaf certificate under a two-level hierarchy, writes it as PEM and PKCS#12, and has the
 * openssl command verify and print it, so the factory isn't judged by its own reading.
 */
#include "TestEnvironment.h"
#include "TestPki.h"

#include <gtest/gtest.h>

using namespace Qor::Test;

// The factory that later suites build on: what it writes, openssl reads back as asked.
TEST(TestPkiTest, FactoryOutputIsReadableByOpenssl)
{
    const std::string dir = TestEnvironment::current().tmp();
    const auto cas = TestPki::hierarchy(2, "Fabrica");
    CertSpec perfil;
    perfil.subject = {{"CN", "Folha"}, {"O", "Org"}};
    // Hexadecimal ABCD is 43981 in decimal, the form searched for in the printed text below.
    perfil.serialHex = "ABCD";
    perfil.notBefore = "20240101000000Z";
    perfil.notAfter = "20440101000000Z";
    perfil.extensions = {{"keyUsage", "critical,digitalSignature"},
                       {"subjectAltName", "email:folha@example.com"}};
    const TestCertificate folha = TestPki::issue(cas.back(), perfil, TestKey::cached());
    folha.writePem(dir + "/folha.pem");
    Qor::Test::writeFile(dir + "/cas.pem", TestPki::pemBundle(cas));

    // The fixed time falls in January 2027, within the leaf's 2024 to 2044 validity, so the leaf's
    // dates don't tie the result to the day of the run.
    EXPECT_EQ(run("openssl verify -attime 1800000000 -CAfile " + dir + "/cas.pem " + dir +
                  "/folha.pem >/dev/null"),
              0);
    const std::string text = capture("openssl x509 -in " + dir + "/folha.pem -noout -text");
    for (const char* esperado : {"Serial Number: 43981", "CN = Folha", "CN = Fabrica 2",
                                 "Jan  1 00:00:00 2044 GMT", "Digital Signature",
                                 "email:folha@example.com"})
        EXPECT_NE(text.find(esperado), std::string::npos) << esperado;

    for (bool legacy : {false, true}) {
        const auto p12 = folha.pkcs12("segredo", cas, legacy);
        writeFile(dir + "/folha.p12", std::string(p12.begin(), p12.end()));
        // With -nodes openssl writes the key unencrypted and doesn't stop to ask for an output
        // passphrase.
        EXPECT_EQ(run("openssl pkcs12 -in " + dir + "/folha.p12 -passin pass:segredo -nodes "
                      "-out " + dir + "/p12.pem 2>/dev/null"),
                  0)
            << (legacy ? "legacy" : "default");
        EXPECT_NE(readFile(dir + "/p12.pem").find("PRIVATE KEY"), std::string::npos);
    }
}
