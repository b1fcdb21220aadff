#pragma once

#include <Qor/Exception.h>
#include <Qor/KMS/API/Compartimento.h>
#include <Qor/KMS/API/Credenciais/Credencial.h>
#include <Qor/KMS/App/QorStatusDlg.h>
#include <Qor/Platform/OpenSsl.h>

#include <Poco/Path.h>
#include <Poco/Task.h>

#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <array>
#include <list>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace Qor::KMS::App {

using Pkcs12Ptr = Platform::OpenSsl::Ptr<PKCS12>;
using X509Ptr = Platform::OpenSsl::Ptr<::X509>;

// A DER PKCS#12 file; empty (and logged) when it cannot be opened or parsed.
Pkcs12Ptr passeP12File(const std::string& arquivo);
// The certificate when the password opens the structure; empty otherwise.
X509Ptr verifyP12Pass(PKCS12* p12, const std::string& senha);
// The structure serialised again as DER.
std::vector<unsigned char> serializaP12(PKCS12* p12);

// Status of a row already imported; a new batch skips it.
extern const char* const IMPORTADO_COM_SUCESSO;

// One line of a batch file.
struct LinhaImportacaoLote {
    bool ignorada = false;
    // Imported by an earlier run of the same operation (one stopped by a refused PIN): counted
    // as imported, never sent again.
    bool importadaAgora = false;
    std::string status; // why the row cannot be imported, or empty
    std::string statusLido; // as the file had it; kept for rows a stopped run did not reach
    int indice = 0;
    std::string identificador, caminho, senha;
    Poco::Path caminhoResolvido;
    Pkcs12Ptr p12;
};
using LinhasLote = std::list<LinhaImportacaoLote>;

// The rows of a batch file as they stand: identifier, PKCS#12 path, password, status (no
// header; a field may be quoted as EscritorCsv writes it). Reader errors (file not opened, a
// line without exactly four fields, a line too long) throw std::exception.
using LinhaCsv = std::array<std::string, 4>;
std::vector<LinhaCsv> leLinhasCsv(const std::string& arquivoCsv);

// Reads a batch file's rows (leLinhasCsv, whose errors it passes on; a relative path is taken
// from the file's folder) and checks each row: rows marked imported or whose identifier the
// compartment already has are ignored; a missing file or a wrong password is written in the
// row's status.
LinhasLote leLoteCsv(const std::string& arquivoCsv, const std::set<std::string>& identificadoresExistentes);

// The writer of the rewritten batch file, one row per line. A line break in a value (LF or CR
// LF) is written as one blank, as the reader reads one line per row: such a value reads back
// with blanks in its place; every other value reads back as it was, a lone CR included. A value
// that holds a double quote or the separator, or that begins or ends with a blank or a tab, or
// begins with a UTF-8 byte-order mark, or ends with a CR, is enclosed in double quotes, its
// quotes doubled; the reader undoes exactly that, and reads any other value as it stands (a
// byte-order mark that begins the file is the file's, not a value's).
class EscritorCsv {
public:
    explicit EscritorCsv(std::string separador = ",", int colunas = 4);
    EscritorCsv& operator<<(std::string valor);
    std::string texto() const { return saida_.str(); }

private:
    std::string separador_;
    int colunas_;
    int valoresNaLinha_ = 0;
    std::ostringstream saida_;
};

// Uploads the rows of a batch that passed the checks into a PIN compartment, writes each row's
// result back into the batch file (whole, through a new file renamed over it, so that a crash
// leaves the old or the new one), and counts. A refused PIN stops it, and so does a refusal no
// other PIN can change (a blocked or disabled user, a blocked PUK): the rows imported until
// then are written as imported, the others as they were; with none imported the file stays
// untouched.
class ImportadorLoteChaves : public Poco::Task {
public:
    struct Contadores {
        unsigned int importados = 0, erros = 0, ignorados = 0;
        bool pinIncorreto = false;
        std::shared_ptr<Qor::Exception> recusaDefinitiva;
        // Why the batch file could not be written back; empty when it was (or needed not be).
        std::string erroEscrita;
    };
    ImportadorLoteChaves(LinhasLote& linhas, Contadores& contadores, std::string arquivoCsv,
                         std::shared_ptr<API::Compartimento> compartimento,
                         std::shared_ptr<API::Credenciais::Credencial> pin, StatusDlgPtr dlg);
    void runTask() override;

private:
    void grava(const EscritorCsv& csv);

    LinhasLote& linhas_;
    Contadores& contadores_;
    std::string arquivoCsv_;
    std::shared_ptr<API::Compartimento> compartimento_;
    std::shared_ptr<API::Credenciais::Credencial> pin_;
    StatusDlgPtr dlg_;
};

} // namespace Qor::KMS::App
