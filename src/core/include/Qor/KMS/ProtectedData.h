#pragma once

#include <Qor/ByteArray.h>
#include <Qor/Export.h>

#include <string>
#include <vector>

namespace Qor::KMS {

// Keeps secrets at rest readable only by the same user (or, with machineScope, the same
// machine). The purpose is bound to the value: it must be given again, exactly, to read the
// value back. Failures throw Conf::ExcecaoProtecaoDadosCifragem / ...Decifragem.
class KEYHUB_API ProtectedData {
public:
    ProtectedData() = delete;

    static ByteArray encrypt(const std::string& purpose, const ByteArray& data, bool machineScope);
    static ByteArray encrypt(const std::string& purpose, const std::string& data, bool machineScope);
    static ByteArray encrypt(const std::string& purpose, const std::vector<unsigned char>& data,
                             bool machineScope);
    static ByteArray decrypt(const std::string& purpose, const ByteArray& blob, bool machineScope);

    // The Base64 text of the protected value, as the configuration store keeps it.
    static std::string encryptB64(const std::string& purpose, const std::string& text, bool machineScope);
    // Reads back a value of encryptB64. Text that is not well-formed Base64 is refused.
    static std::string decryptB64(const std::string& purpose, const std::string& base64, bool machineScope);
};

} // namespace Qor::KMS
