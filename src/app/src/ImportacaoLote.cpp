#include <Qor/KMS/App/ImportacaoLote.h>

#include <Qor/ExcecoesArquivo.h>
#include <Qor/KMS/API/Excecoes.h>
#include <Qor/KMS/API/KMSService.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/EscadaDeErros.h>
#include <Qor/KMS/OperacoesWebService.h>
#include <Qor/Platform/OpenSslContext.h>

#include <Poco/File.h>
#include <Poco/Logger.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <libfccp/csv.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <string>
#include <system_error>
#include <fstream>
#include <functional>
#include <memory>

namespace Qor::KMS::App {

const char* const IMPORTADO_COM_SUCESSO = "IMPORTADO_COM_SUCESSO";

namespace {

std::string erroOpenSsl()
{
    char texto[256] = {0};
    ERR_error_string_n(ERR_get_error(), texto, sizeof texto);
    return texto;
}

void erro(const char* logger, const std::string& texto)
{
    Poco::Logger& log = Poco::Logger::get(logger);
    if (log.error())
        log.error(texto);
}

// The batch's progress: a report the window could not take is logged and the batch goes on,
// so that it never stops halfway with rows imported and not written down.
class ProgressoDoLote {
public:
    ProgressoDoLote(StatusDlgPtr dlg, const char* logger) : dlg_(std::move(dlg)), logger_(logger) {}
    void iniciaEtapa(const std::string& t) const { relata([&] { dlg_.iniciaEtapa(t); }); }
    void alteraTextoEtapa(const std::string& t) const { relata([&] { dlg_.alteraTextoEtapa(t); }); }
    void concluiEtapa(bool ok) const { relata([&] { dlg_.concluiEtapa(ok); }); }
    void encerra(bool ok) const { relata([&] { dlg_.encerra(ok); }); }

private:
    void relata(const std::function<void()>& relato) const
    {
        try {
            relato();
        } catch (const std::exception& e) {
            erro(logger_, std::string("Progresso não exibido: ") + e.what());
        }
    }
    Progresso dlg_;
    const char* logger_;
};

// The quote policy of the batch reader. libfccp's own double_quote_escape opens a quoted
// section at any double quote, so that one password such as ab"c would leave the whole file
// unreadable; here, as common CSV readers do, only a quote that begins a field (after blanks
// and tabs) opens a quoted field, and any other quote is a character of the value. A quoted
// field is unescaped as libfccp's policy does (enclosing quotes dropped, doubled ones halved).
struct AspasNoInicio {
    static const char* find_next_column_end(const char* coluna)
    {
        while (*coluna == ' ' || *coluna == '\t')
            ++coluna;
        if (*coluna == '"') {
            for (++coluna; !(coluna[0] == '"' && coluna[1] != '"'); ++coluna) {
                if (*coluna == '\0')
                    throw io::error::escaped_string_not_closed();
                if (*coluna == '"')
                    ++coluna;
            }
            ++coluna;
        }
        while (*coluna != ',' && *coluna != '\0')
            ++coluna;
        return coluna;
    }
    static void unescape(char*& inicio, char*& fim) { io::double_quote_escape<',', '"'>::unescape(inicio, fim); }
};

// UTF-8's byte-order mark.
constexpr const char* kMarcaDeOrdem = "\xEF\xBB\xBF";

// The file's bytes for libfccp, with a line break after a last line that has none: the library
// looks for that line's end one byte past the data, in what its buffer held before, and may read
// on from there. A file with no line (empty, or a byte-order mark alone) stays as it is.
class ComQuebraFinal : public io::ByteSourceBase {
public:
    explicit ComQuebraFinal(std::FILE* arquivo) : arquivo_(arquivo) {}
    ~ComQuebraFinal() override { std::fclose(arquivo_); }
    int read(char* destino, int tamanho) override
    {
        if (tamanho <= 0 || fim_)
            return 0;
        int lidos = static_cast<int>(std::fread(destino, 1, static_cast<std::size_t>(tamanho), arquivo_));
        for (int i = 0; i < lidos && inicio_.size() < 3; ++i)
            inicio_ += destino[i];
        total_ += lidos;
        if (lidos > 0)
            ultimo_ = destino[lidos - 1];
        if (lidos < tamanho) {
            // A short read is the end: libfccp asks no more of a source that gave less.
            fim_ = true;
            const std::uint64_t marca = inicio_ == kMarcaDeOrdem ? 3 : 0;
            if (total_ > marca && ultimo_ != '\n')
                destino[lidos++] = '\n';
        }
        return lidos;
    }

private:
    std::FILE* arquivo_;
    std::string inicio_;
    std::uint64_t total_ = 0;
    char ultimo_ = '\0';
    bool fim_ = false;
};

// The reader takes one row per line, split at LF (a CR before it belongs to the break): a line
// break inside a value (a service's text in a status), LF or CR LF, becomes one blank. A lone CR
// reads back as it is and stays.
std::string emUmaLinha(std::string valor)
{
    for (std::size_t p = valor.find('\n'); p != std::string::npos; p = valor.find('\n', p)) {
        const bool comCr = p > 0 && valor[p - 1] == '\r';
        valor.replace(p - (comCr ? 1 : 0), comCr ? 2 : 1, " ");
    }
    return valor;
}

} // namespace

Pkcs12Ptr passeP12File(const std::string& arquivo)
{
    // Files of older tools are encrypted with RC2 or single DES, which only the legacy provider
    // decrypts; this program's own process may load it (the start-up does, a test may not).
    static const bool legado = Platform::OpenSslContext::loadLegacyIntoProcess();
    (void)legado;
    std::FILE* f = std::fopen(arquivo.c_str(), "rb");
    if (!f) {
        erro("Qor::KMS::App::passeP12File",
             "fopen error: " + arquivo + " error: " + std::generic_category().message(errno));
        return nullptr;
    }
    Pkcs12Ptr p12(d2i_PKCS12_fp(f, nullptr));
    std::fclose(f);
    if (!p12)
        erro("Qor::KMS::App::passeP12File", "d2i_PKCS12_fp: " + erroOpenSsl());
    return p12;
}

X509Ptr verifyP12Pass(PKCS12* p12, const std::string& senha)
{
    EVP_PKEY* chave = nullptr;
    X509* certificado = nullptr;
    STACK_OF(X509)* cas = nullptr;
    if (!p12 || !PKCS12_parse(p12, senha.c_str(), &chave, &certificado, &cas)) {
        erro("Qor::KMS::App::verifyP12Pass", "PKCS12_parse: " + erroOpenSsl());
        return nullptr;
    }
    EVP_PKEY_free(chave);
    sk_X509_pop_free(cas, X509_free);
    return X509Ptr(certificado);
}

std::vector<unsigned char> serializaP12(PKCS12* p12)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || i2d_PKCS12_bio(bio.get(), p12) != 1)
        throw std::runtime_error("i2d_PKCS12_bio: " + erroOpenSsl());
    char* dados = nullptr;
    const long tamanho = BIO_get_mem_data(bio.get(), &dados);
    return std::vector<unsigned char>(dados, dados + tamanho);
}

std::vector<LinhaCsv> leLinhasCsv(const std::string& arquivoCsv)
{
    std::FILE* arquivo = std::fopen(arquivoCsv.c_str(), "rb");
    if (!arquivo) {
        io::error::can_not_open_file e;
        e.set_errno(errno);
        e.set_file_name(arquivoCsv.c_str());
        throw e;
    }
    // Quoted fields are read as the writer below quotes them, so that a password, path or
    // status with a comma, a quote or an outer blank survives a rewrite of the file.
    io::CSVReader<4, io::trim_chars<' ', '\t'>, AspasNoInicio> leitor(arquivoCsv,
                                                                        std::make_unique<ComQuebraFinal>(arquivo));
    std::vector<LinhaCsv> linhas;
    for (LinhaCsv l; leitor.read_row(l[0], l[1], l[2], l[3]);)
        linhas.push_back(l);
    return linhas;
}

LinhasLote leLoteCsv(const std::string& arquivoCsv, const std::set<std::string>& identificadoresExistentes)
{
    const char* logger = "Qor::KMS::App::OperacoesWebServiceApp::importaLoteChaves";
    // Paths are taken as they are written, "~" included: a relative one names a file beside
    // the batch file.
    const std::filesystem::path base = std::filesystem::absolute(arquivoCsv).parent_path();
    LinhasLote linhas;
    int i = 0;
    for (const auto& [identificador, caminho, senha, status] : leLinhasCsv(arquivoCsv)) {
        LinhaImportacaoLote& linha = linhas.emplace_back();
        linha.indice = i++;
        linha.identificador = identificador;
        linha.caminho = caminho;
        linha.senha = senha;
        linha.statusLido = status;
        if (status == IMPORTADO_COM_SUCESSO || identificadoresExistentes.count(identificador)) {
            linha.ignorada = true;
            continue;
        }
        const std::filesystem::path p(caminho);
        linha.caminhoResolvido = Poco::Path((p.is_absolute() ? p : base / p).string());
        const std::string resolvido = linha.caminhoResolvido.toString();
        if (Poco::File(resolvido).exists()) {
            Pkcs12Ptr p12 = passeP12File(resolvido);
            if (p12 && verifyP12Pass(p12.get(), senha)) {
                linha.p12 = std::move(p12);
            } else {
                erro(logger, "Linha " + std::to_string(i) + " arquivo: " + resolvido
                                 + " não foi possível interpretar o arquivo arquivo, verifique se a senha está correta.");
                linha.status = "Provavelmente senha p12 incorreta";
            }
        } else {
            erro(logger, "Linha " + std::to_string(i) + " arquivo: " + resolvido + " não encontrado.");
            linha.status = "Arquivo não encontrado";
        }
    }
    return linhas;
}

EscritorCsv::EscritorCsv(std::string separador, int colunas)
    : separador_(std::move(separador)), colunas_(colunas)
{
}

EscritorCsv& EscritorCsv::operator<<(std::string valor)
{
    valor = emUmaLinha(std::move(valor));
    const auto emBranco = [](char c) { return c == ' ' || c == '\t'; };
    // The reader trims outer blanks, drops a CR that ends a line, and drops a byte-order mark
    // that begins the file (whichever value comes first).
    const bool entreAspas = valor.find('"') != std::string::npos ||
                            valor.find(separador_) != std::string::npos ||
                            (!valor.empty() && (emBranco(valor.front()) || emBranco(valor.back()) || valor.back() == '\r'))
                            || valor.rfind(kMarcaDeOrdem, 0) == 0;
    for (std::size_t p = valor.find('"'); p != std::string::npos; p = valor.find('"', p + 2))
        valor.insert(p, 1, '"');
    if (entreAspas)
        valor = "\"" + valor + "\"";
    if (colunas_ >= 0 && valoresNaLinha_ == colunas_) {
        saida_ << "\r\n";
        valoresNaLinha_ = 0;
    }
    if (valoresNaLinha_ > 0)
        saida_ << separador_;
    saida_ << valor;
    ++valoresNaLinha_;
    return *this;
}

ImportadorLoteChaves::ImportadorLoteChaves(LinhasLote& linhas, Contadores& contadores, std::string arquivoCsv,
                                           std::shared_ptr<API::Compartimento> compartimento,
                                           std::shared_ptr<API::Credenciais::Credencial> pin, StatusDlgPtr dlg)
    : Poco::Task("ImportadorLoteChaves"), linhas_(linhas), contadores_(contadores),
      arquivoCsv_(std::move(arquivoCsv)), compartimento_(std::move(compartimento)), pin_(std::move(pin)),
      dlg_(std::move(dlg))
{
    contadores_ = Contadores();
}

void ImportadorLoteChaves::runTask()
{
    const char* logger = "Qor::KMS::App::ImportadorLoteChaves::runTask";
    const ProgressoDoLote progresso(dlg_, logger);
    progresso.iniciaEtapa("Importando certificados.");
    std::size_t aImportar = 0, tentadas = 0;
    for (const auto& l : linhas_)
        aImportar += l.ignorada || l.importadaAgora ? 0 : 1;
    EscritorCsv csv;
    for (auto it = linhas_.begin(); it != linhas_.end(); ++it) {
        LinhaImportacaoLote& linha = *it;
        csv << linha.identificador << linha.caminho << linha.senha;
        std::string status = linha.status;
        if (linha.ignorada) {
            ++contadores_.ignorados;
            status = IMPORTADO_COM_SUCESSO;
        } else if (linha.importadaAgora) {
            ++contadores_.importados;
            status = IMPORTADO_COM_SUCESSO;
        } else if (!status.empty()) {
            ++contadores_.erros;
        } else {
            progresso.alteraTextoEtapa("Importando " + std::to_string(++tentadas) + " certificado de "
                                       + std::to_string(aImportar) + ".");
            try {
                Poco::Logger& log = Poco::Logger::get(logger);
                poco_information(log, "[KMS] op=request_start endpoint=KMSService::importarChave identificador="
                                          + linha.identificador);
                const std::vector<unsigned char> der = serializaP12(linha.p12.get());
                OperacoesWebService::comTokenDoPortal(*compartimento_, this, [&](const API::AutenticacaoQOrCloud& portal) {
                    Conf::VudIvaConf::getInstance(false).getKmsService(false)->importarChave(
                        *compartimento_, *pin_, linha.identificador, der, linha.senha, portal);
                });
                ++contadores_.importados;
                linha.importadaAgora = true;
                status = IMPORTADO_COM_SUCESSO;
                poco_information(log, "Importação de certificado com sucesso na linha : " + std::to_string(tentadas)
                                          + " Identificador: " + linha.identificador);
            } catch (const API::ExcecaoAutenticacao& e) {
                if (escada::ehRecusaDefinitiva(e))
                    contadores_.recusaDefinitiva.reset(e.clone());
                else
                    contadores_.pinIncorreto = true;
                // What this operation imported so far is written down, or a new batch over the
                // file would send those rows again; the rows not reached keep what they had.
                const bool algumaImportada = std::any_of(linhas_.begin(), linhas_.end(),
                                                         [](const auto& l) { return l.importadaAgora; });
                if (algumaImportada) {
                    csv << linha.statusLido;
                    for (auto resto = std::next(it); resto != linhas_.end(); ++resto)
                        csv << resto->identificador << resto->caminho << resto->senha
                            << (resto->importadaAgora ? std::string(IMPORTADO_COM_SUCESSO) : resto->statusLido);
                    grava(csv);
                }
                progresso.encerra(false);
                return;
            } catch (const std::exception& e) {
                ++contadores_.erros;
                // The display text: the class name alone would not say what the service refused.
                erro(logger, "Error ao tentar importar certificado na linha : " + std::to_string(tentadas)
                                 + " Identificador: " + linha.identificador + " " + escada::textoDe(e));
                status = "ERROR: " + escada::textoDe(e);
            }
        }
        csv << status;
    }
    grava(csv);
    progresso.concluiEtapa(contadores_.erros == 0);
    progresso.encerra(contadores_.erros == 0);
}

void ImportadorLoteChaves::grava(const EscritorCsv& csv)
{
    try {
        const std::string texto = csv.texto();
        writeFileBytes(std::vector<unsigned char>(texto.begin(), texto.end()), arquivoCsv_);
    } catch (const std::exception& e) {
        contadores_.erroEscrita = escada::mensagemDe(e);
        erro("Qor::KMS::App::ImportadorLoteChaves::runTask",
             "Erro ao escrever CSV atualizado em " + arquivoCsv_ + " - " + escada::textoDe(e));
    }
}

} // namespace Qor::KMS::App
