// The batch files of the key import: the input is the CSV text, then a separator line and the
// bytes of "cert.p12", the PKCS#12 file the rows may name beside the batch file.
// Before FuzzInput.h: inside Qor, OpenSSL's X509 in this header would otherwise meet the
// namespace Qor::X509.
#include <Qor/KMS/App/ImportacaoLote.h>

#include "FuzzInput.h"

#include <libfccp/csv.h>

#include <Poco/TemporaryFile.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace {

void grava(const std::filesystem::path& caminho, const std::string& bytes)
{
    std::ofstream f(caminho, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The batch file's folder, gone when the run ends: in memory where the system has such a
// folder, as writing and reading a file on a disk costs more than reading the rows.
struct Pasta {
    std::filesystem::path caminho =
        Poco::TemporaryFile::tempName(std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "");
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
    // Most inputs leave the PKCS#12 file as the one before had it.
    static std::optional<std::string> p12;
    if (partes[1] != p12) {
        p12 = partes[1];
        grava(pasta.caminho / "cert.p12", *p12);
    }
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
        std::vector<Qor::KMS::App::LinhaCsv> escritas;
        for (const auto& l : lidas) {
            escritor << l.identificador << l.caminho << l.senha << l.statusLido;
            escritas.push_back({l.identificador, l.caminho, l.senha, l.statusLido});
        }
        grava(pasta.caminho / "reescrito.csv", escritor.texto());
        // The rows' files were checked on the first reading; the second reads the rows alone.
        if (Qor::KMS::App::leLinhasCsv((pasta.caminho / "reescrito.csv").string()) != escritas)
            std::abort();
    });
    return 0;
}
