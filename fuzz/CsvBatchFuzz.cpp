// The batch files of the key import: the input is the CSV text, then a separator line and the
// bytes of "cert.p12", the PKCS#12 file the rows may name beside the batch file.
// Before FuzzInput.h: inside Qor, OpenSSL's X509 in this header would otherwise meet the
// namespace Qor::X509.
#include <Qor/KMS/App/ImportacaoLote.h>

#include "FuzzInput.h"

#include <libfccp/csv.h>

#include <Poco/TemporaryFile.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

void grava(const std::filesystem::path& caminho, const std::string& bytes)
{
    std::ofstream f(caminho, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The batch file's folder, gone when the run ends.
struct Pasta {
    std::filesystem::path caminho = Poco::TemporaryFile::tempName();
    Pasta() { std::filesystem::create_directories(caminho); }
    ~Pasta()
    {
        std::error_code ignorado;
        std::filesystem::remove_all(caminho, ignorado);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Qor::Fuzz::quietLogs();
    static const Pasta pasta;
    const std::vector<std::string> partes = Qor::Fuzz::parts(Qor::Fuzz::text(data, size), 2);
    grava(pasta.caminho / "lote.csv", partes[0]);
    grava(pasta.caminho / "cert.p12", partes[1]);
    // The reader's own errors (a row without four fields, a line too long, a bad quote) are
    // how it refuses a file. What it takes, rewritten, reads back as it was.
    Qor::Fuzz::expectedFailuresOnly([&] {
        Qor::KMS::App::LinhasLote lidas;
        try {
            lidas = Qor::KMS::App::leLoteCsv((pasta.caminho / "lote.csv").string(), {"existente"});
        } catch (const io::error::base&) {
            return;
        }
        Qor::KMS::App::EscritorCsv escritor;
        for (const auto& l : lidas)
            escritor << l.identificador << l.caminho << l.senha << l.statusLido;
        grava(pasta.caminho / "reescrito.csv", escritor.texto());
        const auto relidas = Qor::KMS::App::leLoteCsv((pasta.caminho / "reescrito.csv").string(), {"existente"});
        const auto campos = [](const Qor::KMS::App::LinhaImportacaoLote& l) {
            return std::vector<std::string>{l.identificador, l.caminho, l.senha, l.statusLido};
        };
        if (!std::equal(lidas.begin(), lidas.end(), relidas.begin(), relidas.end(),
                        [&](const auto& a, const auto& b) { return campos(a) == campos(b); }))
            std::abort();
    });
    return 0;
}
