/*
 * Defines the file exceptions and writes bytes to a path, turning a platform failure into a logged
 * WriteFileException.
 */
#include <Qor/ExcecoesArquivo.h>

#include <Qor/Platform/FileOperations.h>
#include <Qor/Platform/PlatformError.h>

#include <Poco/Logger.h>

#include <typeinfo>

namespace Qor {
QOR_APP_FILE_EXCEPTIONS(QOR_EXCEPTION_DEFINE_ROW)

void writeFileBytes(const std::vector<unsigned char>& bytes, const std::string& caminho)
{
    try {
        // Built from the whole range, so zero bytes in binary content do not cut it short.
        Platform::FileOperations::system()->writeFile(caminho, std::string(bytes.begin(), bytes.end()));
    } catch (const Platform::PlatformError& e) {
        Poco::Logger::get("Qor::writeFileBytes").error(std::string("Throw: WriteFileException() ") + e.what());
        throw WriteFileException("Não foi possível salvar o arquivo em " + caminho, 0);
    }
}

} // namespace Qor
