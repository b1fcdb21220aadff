/*
 * Makes and inspects PKCS#12 files by running the openssl command-line tool. Each call works in a
 * scratch folder of its own, where the input files are written first, then the tool is run on
 * them; the export reads its result back as bytes. The password travels in one environment
 * variable, which both commands name with env: and which is set around the tool's run.
 */
#include "TestPkcs12.h"

#include "ScopedEnv.h"
#include "TestEnvironment.h"

#include <cstdlib>
#include <stdexcept>

namespace Qor::Test {

namespace {

// The password reaches the tool through the environment, never through the command line.
const char* const PASSWORD_VARIABLE = "KEYHUB_TEST_PKCS12_PASSWORD";

std::string scratchFolder()
{
    // mkdtemp replaces the XXXXXX in the string's own buffer, so folder then holds the real name.
    // A new folder per call keeps fixed names such as cert.pem from colliding.
    std::string folder = TestEnvironment::current().tmp() + "/pkcs12-XXXXXX";
    if (!mkdtemp(folder.data()))
        throw std::runtime_error("mkdtemp failed for " + folder);
    return folder;
}

} // namespace

std::vector<unsigned char> makePkcs12(const TestCertificate& certificate, const Pkcs12Spec& perfil)
{
    const std::string dir = scratchFolder();
    certificate.writePem(dir + "/cert.pem");
    writeFile(dir + "/key.pem", certificate.key().privatePem());
    std::string command = "openssl pkcs12 -export -in '" + dir + "/cert.pem' -inkey '" + dir + "/key.pem'" +
                          " -name '" + perfil.friendlyName + "' -passout env:" + PASSWORD_VARIABLE + " -out '" +
                          dir + "/out.p12'";
    if (!perfil.extra.empty()) {
        writeFile(dir + "/extra.pem", TestPki::pemBundle(perfil.extra));
        command += " -certfile '" + dir + "/extra.pem'";
    }
    if (perfil.legacy)
        command += " -legacy";
    // The lambda bounds the ScopedEnv to the run itself. The command, which the error below
    // quotes, holds the variable's name and not the password.
    const int status = [&] {
        ScopedEnv senha(PASSWORD_VARIABLE, perfil.password);
        return run(command);
    }();
    if (status != 0)
        throw std::runtime_error("openssl pkcs12 -export failed: " + command);
    const std::string bytes = readFile(dir + "/out.p12");
    return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

std::string pkcs12Info(const std::vector<unsigned char>& pkcs12, const std::string& password)
{
    const std::string dir = scratchFolder();
    writeFile(dir + "/in.p12", std::string(pkcs12.begin(), pkcs12.end()));
    ScopedEnv senha(PASSWORD_VARIABLE, password);
    // 2>&1 is needed because openssl prints the -info details to standard error.
    return capture("openssl pkcs12 -info -nokeys -in '" + dir + "/in.p12' -passin env:" + PASSWORD_VARIABLE +
                   " 2>&1");
}

} // namespace Qor::Test
