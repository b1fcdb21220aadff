/*
 * Encrypts and decrypts bytes through the platform's data protection, bound to a purpose text and
 * to the scope of the user or the machine. The text, vector and Base64 forms all end in the two
 * ByteArray methods, which log a platform error and turn it into an exception of the configuration
 * module. Data must be decrypted with the purpose it was encrypted with, because the purpose is
 * passed along as entropy.
 */
#include <Qor/KMS/ProtectedData.h>

#include <Qor/KMS/Conf/Excecoes.h>
#include <Qor/KMS/Conf/Util.h>
#include <Qor/KMS/Util.h>
#include <Qor/Platform/DataProtection.h>
#include <Qor/Platform/PlatformError.h>

#include <Poco/Logger.h>
#include <Poco/NumberFormatter.h>

#include <optional>

namespace Qor::KMS {

namespace {

using Platform::DataProtection;

// The purpose with its terminating zero byte, so that an empty purpose is one zero byte and
// never "no entropy".
DataProtection::Bytes entropyOf(const std::string& purpose)
{
    // The purpose "ab" gives the three bytes 61 62 00.
    DataProtection::Bytes entropy(purpose.begin(), purpose.end());
    entropy.push_back(0);
    return entropy;
}

Platform::ProtectionScope scopeOf(bool machineScope)
{
    return machineScope ? Platform::ProtectionScope::LocalMachine : Platform::ProtectionScope::CurrentUser;
}

std::string hexCode(int code)
{
    // The cast keeps the bit pattern of a negative code, so -1 is logged as 0xFFFFFFFF.
    return "0x" + Poco::NumberFormatter::formatHex(static_cast<unsigned>(code));
}

} // namespace

ByteArray ProtectedData::encrypt(const std::string& purpose, const ByteArray& data, bool machineScope)
{
    // Empty data gives an empty result without a call to the platform, and decrypt mirrors this,
    // so empty input survives the round trip.
    if (data.empty())
        return ByteArray();
    try {
        return ByteArray(DataProtection::system()->protect(data.getBytes(), entropyOf(purpose),
                                                           scopeOf(machineScope)));
    } catch (const Platform::PlatformError& e) {
        Poco::Logger::get("Qor::KMS::ProtectedData::encrypt")
            .error("CryptProtectData error: " + hexCode(e.code()));
        // The caller gets a general message and key; the platform's code is found only in the log.
        throw Conf::ExcecaoProtecaoDadosCifragem("Erro ao cifrar dados", "conf.erro.protecao.cifragem", 0);
    }
}

ByteArray ProtectedData::encrypt(const std::string& purpose, const std::string& data, bool machineScope)
{
    return encrypt(purpose, ByteArray(data), machineScope);
}

ByteArray ProtectedData::encrypt(const std::string& purpose, const std::vector<unsigned char>& data,
                                 bool machineScope)
{
    return encrypt(purpose, ByteArray(data), machineScope);
}

ByteArray ProtectedData::decrypt(const std::string& purpose, const ByteArray& blob, bool machineScope)
{
    if (blob.empty())
        return ByteArray();
    try {
        return ByteArray(DataProtection::system()->unprotect(blob.getBytes(), entropyOf(purpose),
                                                             scopeOf(machineScope)));
    } catch (const Platform::PlatformError& e) {
        Poco::Logger::get("Qor::KMS::ProtectedData::decrypt")
            .error("CryptUnprotectData error: " + hexCode(e.code()));
        throw Conf::ExcecaoProtecaoDadosDecifragem("Erro ao decifrar dados", "conf.erro.protecao.decifragem", 0);
    }
}

// Protects first and encodes afterwards; decryptB64 undoes the two steps in reverse order.
std::string ProtectedData::encryptB64(const std::string& purpose, const std::string& text, bool machineScope)
{
    return Conf::Util::base64Encoder(encrypt(purpose, text, machineScope).getBytes());
}

std::string ProtectedData::decryptB64(const std::string& purpose, const std::string& base64, bool machineScope)
{
    // A cut or corrupted text must not be unprotected as whatever part of it still decodes.
    std::string blob;
    if (!Util::base64DecoderChecked(base64, blob)) {
        Poco::Logger::get("Qor::KMS::ProtectedData::decryptB64").error("malformed Base64 text");
        // The same exception as for a blob the platform refuses, so callers handle both in one
        // place and the log tells them apart.
        throw Conf::ExcecaoProtecaoDadosDecifragem("Erro ao decifrar dados", "conf.erro.protecao.decifragem", 0);
    }
    return decrypt(purpose, ByteArray(blob), machineScope).bytesToString();
}

} // namespace Qor::KMS
