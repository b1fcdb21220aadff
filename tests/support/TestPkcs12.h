#pragma once

#include "TestPki.h"

#include <string>
#include <vector>

namespace Qor::Test {

// How `openssl pkcs12 -export` should write a PKCS#12 file.
struct Pkcs12Spec {
    std::string password = "senha";
    // The older tools' encryption (RC2-40 for certificates, 3DES for keys, SHA-1 MAC).
    bool legacy = false;
    std::string friendlyName = "test";
    // Further certificates written after the one with the key.
    std::vector<TestCertificate> extra;
};

// A PKCS#12 file of the certificate and its key, written by the openssl command-line tool (the
// way users make them). Throws std::runtime_error when the tool fails.
std::vector<unsigned char> makePkcs12(const TestCertificate& certificate, const Pkcs12Spec& perfil = {});

// What `openssl pkcs12 -info` prints about PKCS#12 bytes (certificates only, no keys).
std::string pkcs12Info(const std::vector<unsigned char>& pkcs12, const std::string& password);

} // namespace Qor::Test
