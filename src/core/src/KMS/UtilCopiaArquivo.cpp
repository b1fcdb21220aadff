#include <Qor/KMS/Util.h>

#include <Poco/Logger.h>
#include <Poco/NumberFormatter.h>

#include <filesystem>
#include <system_error>

namespace Qor::KMS {

void Util::copiaArquivo(const std::string& origem, const std::string& destino, bool)
{
    std::error_code erro;
    std::filesystem::copy_file(origem, destino, std::filesystem::copy_options::overwrite_existing, erro);
    if (!erro)
        return;
    Poco::Logger& log = Poco::Logger::get("Qor::KMS::Util::copiaArquivo");
    poco_error(log, "CopyFile. Origem: " + origem + " Destino: " + destino + " Código do erro: 0x" +
                        Poco::NumberFormatter::formatHex(static_cast<unsigned>(erro.value())));
}

} // namespace Qor::KMS
