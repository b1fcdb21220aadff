#include <Qor/KMS/Util.h>
#include <Qor/Loggers.h>

#include "Conf/FilaDoLog.h"
#include <ExcecaoSO.h>
#include <Qor/Excecoes.h>
#include <Qor/KMS/API/Certificado.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Internacionalizacao.h>
#include <Qor/KMS/Plugin/Gui.h>
#include <Qor/KMS/Plugin/Excecoes.h>
#include <Qor/Platform/Clock.h>
#include <Qor/Platform/FatalSignals.h>
#include <Qor/Platform/FileOperations.h>
#include <Qor/Platform/Locations.h>
#include <Qor/Platform/PlatformError.h>
#include <Qor/Platform/ProcessRunner.h>
#include <Qor/Platform/ProcessTable.h>
#include <Qor/Platform/Registry.h>
#include <Qor/Platform/SystemInfo.h>
#include <winreg/RegKey.h>

#include <Poco/Base64Decoder.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Logger.h>
#include <Poco/Timestamp.h>
#include <Poco/TextIterator.h>
#include <Poco/UTF8Encoding.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <iomanip>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace Qor::KMS {

namespace {

// What each byte is in Base64 text: its value in the alphabet, or one of these.
constexpr signed char kBase64Outro = -1;
constexpr signed char kBase64Branco = -2; // skipped wherever it is
constexpr signed char kBase64Igual = -3;  // padding

struct TabelaBase64 {
    signed char valor[256];
    constexpr TabelaBase64() : valor()
    {
        for (int i = 0; i < 256; ++i)
            valor[i] = kBase64Outro;
        const char alfabeto[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i)
            valor[static_cast<unsigned char>(alfabeto[i])] = static_cast<signed char>(i);
        for (char c : {' ', '\t', '\r', '\n'})
            valor[static_cast<unsigned char>(c)] = kBase64Branco;
        valor[static_cast<unsigned char>('=')] = kBase64Igual;
    }
};
constexpr TabelaBase64 kTabelaBase64;

} // namespace

std::wstring Util::s2ws(const std::string& text)
{
    Poco::UTF8Encoding utf8;
    Poco::TextIterator it(text, utf8);
    Poco::TextIterator end(text);
    std::wstring out;
    out.reserve(text.size());
    for (; it != end; ++it) {
        int c = *it;
        if (c == 0)
            break;
        out.push_back(static_cast<wchar_t>(c < 0 ? 0xFFFD : c));
    }
    return out;
}

std::string Util::ws2s(const std::wstring& text)
{
    Poco::UTF8Encoding utf8;
    std::string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        if (wc == 0)
            break;
        const auto c = static_cast<unsigned long>(wc);
        unsigned char buf[4];
        int n = 0;
        if (c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF))
            n = utf8.convert(static_cast<int>(c), buf, sizeof buf);
        if (n <= 0)
            out.push_back('?');
        else
            out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    }
    return out;
}

std::string Util::base64Encoder(const std::string& bytes)
{
    // Standard alphabet, padded, one line: what Poco's encoder writes without line breaks, in
    // one pass over the bytes (every signature request encodes its hashes).
    static const char alfabeto[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::string out;
    out.reserve((n + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < n; i += 3) {
        const unsigned v = (unsigned(b[i]) << 16) | (unsigned(b[i + 1]) << 8) | b[i + 2];
        out += alfabeto[(v >> 18) & 0x3F];
        out += alfabeto[(v >> 12) & 0x3F];
        out += alfabeto[(v >> 6) & 0x3F];
        out += alfabeto[v & 0x3F];
    }
    if (i < n) {
        const unsigned v = (unsigned(b[i]) << 16) | (i + 1 < n ? unsigned(b[i + 1]) << 8 : 0u);
        out += alfabeto[(v >> 18) & 0x3F];
        out += alfabeto[(v >> 12) & 0x3F];
        out += i + 1 < n ? alfabeto[(v >> 6) & 0x3F] : '=';
        out += '=';
    }
    return out;
}

std::string Util::base64Encoder(const std::vector<unsigned char>& bytes)
{
    return base64Encoder(std::string(bytes.begin(), bytes.end()));
}

std::string Util::base64Decoder(const std::string& text)
{
    // Well-formed text, what the store holds for every key and certificate a module lists at its
    // start, is decoded in one pass; Poco's decoder, a character at a time, reads the rest.
    std::string bytes;
    if (base64DecoderChecked(text, bytes))
        return bytes;
    std::istringstream in(text);
    Poco::Base64Decoder decoder(in);
    std::string out;
    // The decoder hands out a group's bytes only once the whole group was valid; a bad group
    // puts the stream in a failed state, which ends the loop with the groups before it.
    char c;
    while (decoder.get(c))
        out.push_back(c);
    return out;
}

bool Util::base64DecoderChecked(const std::string& text, std::string& bytes)
{
    // Well formed: blanks aside, whole groups of four alphabet characters, the last one with at
    // most two '=' at its end. Checked and decoded in one pass, by table (every signature and
    // every stored certificate comes this way).
    const auto falha = [&bytes] {
        bytes.clear();
        return false;
    };
    bytes.assign(text.size() / 4 * 3, '\0');
    char* const inicio = bytes.data();
    char* saida = inicio;
    unsigned grupo = 0;
    int lidos = 0;
    int iguais = 0;
    bool fim = false; // a padded group was read: nothing may follow it
    // The bulk of any text, groups of four alphabet characters, four at a time; the first
    // blank, padding or stray character leaves the rest to the loop below.
    const auto* u = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const int a = kTabelaBase64.valor[u[i]];
        const int b = kTabelaBase64.valor[u[i + 1]];
        const int c = kTabelaBase64.valor[u[i + 2]];
        const int d = kTabelaBase64.valor[u[i + 3]];
        if ((a | b | c | d) < 0)
            break;
        const unsigned v = (unsigned(a) << 18) | (unsigned(b) << 12) | (unsigned(c) << 6) | unsigned(d);
        *saida++ = static_cast<char>((v >> 16) & 0xFF);
        *saida++ = static_cast<char>((v >> 8) & 0xFF);
        *saida++ = static_cast<char>(v & 0xFF);
    }
    for (; i < n; ++i) {
        int v = kTabelaBase64.valor[u[i]];
        if (v == kBase64Branco)
            continue;
        if (fim)
            return falha();
        if (v == kBase64Igual) {
            ++iguais;
            v = 0;
        } else if (v < 0 || iguais > 0) {
            return falha();
        }
        grupo = (grupo << 6) | static_cast<unsigned>(v);
        if (++lidos < 4)
            continue;
        if (iguais > 2)
            return falha();
        *saida++ = static_cast<char>((grupo >> 16) & 0xFF);
        if (iguais < 2)
            *saida++ = static_cast<char>((grupo >> 8) & 0xFF);
        if (iguais < 1)
            *saida++ = static_cast<char>(grupo & 0xFF);
        fim = iguais > 0;
        grupo = 0;
        lidos = 0;
    }
    if (lidos != 0)
        return falha();
    bytes.resize(static_cast<std::size_t>(saida - inicio));
    return true;
}

std::string Util::getProcessName()
{
    try {
        return Platform::ProcessTable::system()->currentName();
    } catch (const Platform::PlatformError& e) {
        Poco::Logger::get("Qor::KMS::Util::getProcessName")
            .error(std::string("Throw: ExcecaoSistema() ") + e.what());
        throw ExcecaoSistema();
    }
}


// ---------------------------------------------------------------------------------------------
// Requesting application and suggested signing description

namespace {

// Texts for users pass through the placeholder expansion.
std::string textoUsuario(const char* texto)
{
    return Internacionalizacao::i18n(texto);
}

// The automatic-description settings ("descricaoAssinatura.*"), each on unless switched off.
bool autoPreencherDescricao()
{
    return Conf::VudIvaConf::getInstance().autoPreencherDescricao();
}
bool autoPreencherDescricaoArquivo()
{
    return Conf::VudIvaConf::getInstance().autoPreencherDescricaoArquivo();
}
bool autoPreencherDescricaoEMail()
{
    return Conf::VudIvaConf::getInstance().autoPreencherDescricaoEMail();
}

// The applications the system names: the host's executable, its display name and the
// description a signature of it is offered with when no window title gives a better one.
struct Aplicacao {
    const char* executavel;
    const char* nome;
    const char* descricao; // nullptr: the general "Assinatura digital"
};

const char* const kEmail = "Assinatura digital de email";
const char* const kDocumento = "Assinatura digital de documento";
const char* const kPdf = "Assinatura digital de documento PDF";
const char* const kWeb = "Autenticação ou assinatura em aplicação Web";

const Aplicacao kAplicacoes[] = {
    {"OUTLOOK.EXE", "Microsoft Outlook", kEmail},
    {"thunderbird.exe", "Mozilla Thunderbird", kEmail},
    {"WINWORD.EXE", "Microsoft Word", kDocumento},
    {"EXCEL.EXE", "Microsoft Excel", "Assinatura digital de planilha"},
    {"POWERPNT.EXE", "Microsoft Power Point", "Assinatura digital de apresentação"},
    {"Acrobat.exe", "Adobe Acrobat", kPdf},
    {"AcroRd32.exe", "Adobe Reader", kPdf},
    {"chrome.exe", "Google Chrome", kWeb},
    {"firefox.exe", "Mozilla Firefox", kWeb},
    {"iexplore.exe", "Internet Explorer", kWeb},
    {"msedge.exe", "Microsoft Edge", nullptr},
    {"jp2launcher.exe", "Java Applet", kWeb},
    {"FoxitPDFReader.exe", "Foxit PDF Reader", nullptr},
    {"QOr Quillet Desktop.exe", "QOr Quillet Desktop", kDocumento},
    {"QOr Quillet Web PKCS1.exe", "QOr Quillet Web", kWeb},
    {"Lacuna.WebPKI.ChromeWin.exe", "Lacuna Web PKI", kWeb},
    {"soffice.bin", "LibreOffice", nullptr},
    {"javaw.exe", "Aplicativo de assinatura java", nullptr},
    {"QOrNativeModule.exe", "QOr Extensão Assinatura Digital", kWeb},
};

const char* const kDescricaoGeral = "Assinatura digital";

bool mesmoTextoSemCaixa(const std::string& a, const char* b)
{
    std::size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return i == a.size() && b[i] == '\0';
}

// The row of an executable, compared without regard to ASCII letter case; nullptr when none.
const Aplicacao* aplicacaoDoExecutavel(const std::string& executavel)
{
    for (const Aplicacao& a : kAplicacoes)
        if (mesmoTextoSemCaixa(executavel, a.executavel))
            return &a;
    return nullptr;
}

bool contem(const std::string& texto, const char* parte)
{
    return texto.find(parte) != std::string::npos;
}

// Office documents: the window title is the document's name followed by the program's marker.
struct RegraDocumento {
    const char* executavel;     // P exactly; nullptr: one of the names below
    const char* nomes[3];       // N, when executavel is nullptr
    const char* marcador;
    const char* prefixo;
};

const RegraDocumento kRegrasDocumento[] = {
    {"WINWORD.EXE", {}, " - Word", "Assinar documento de texto: "},
    {"EXCEL.EXE", {}, " - Excel", "Assinar documento de planilha: "},
    {"POWERPNT.EXE", {}, " - PowerPoint", "Assinar documento de apresentação: "},
    {nullptr, {"acrord32", "acrobat", "adobereader"}, " - Adobe Acrobat Reader", "Assinar documento PDF: "},
    {"soffice.bin", {}, " - LibreOffice Writer", "Assinar documento de texto: "},
    {"soffice.bin", {}, " - LibreOffice Calc", "Assinar documento de planilha: "},
    {"soffice.bin", {}, " - LibreOffice Impress", "Assinar documento de apresentação: "},
    {"soffice.bin", {}, " - LibreOffice", "Assinar documento do LibreOffice: "},
};

bool regraValeParaProcesso(const RegraDocumento& regra, const std::string& processo, const std::string& nome)
{
    if (regra.executavel != nullptr)
        return processo == regra.executavel;
    for (const char* n : regra.nomes)
        if (n != nullptr && nome == n)
            return true;
    return false;
}

std::string descricaoDeDocumento(const std::string& processo, const std::string& nome, const std::string& titulo)
{
    for (const RegraDocumento& regra : kRegrasDocumento) {
        if (!regraValeParaProcesso(regra, processo, nome))
            continue;
        const std::size_t marca = titulo.find(regra.marcador);
        if (marca != std::string::npos)
            return regra.prefixo + titulo.substr(0, marca);
    }
    return std::string();
}

std::string descricaoDeEmail(const std::string& processo, const std::string& nome, const std::string& titulo)
{
    const std::string prefixo = "Assinar e-mail: ";
    if (processo == "OUTLOOK.EXE" && !titulo.empty()) {
        const std::size_t traco = titulo.rfind('-');
        if (traco != std::string::npos)
            return prefixo + (traco == 0 ? titulo : titulo.substr(0, traco - 1));
    }
    if (nome == "thunderbird") {
        const std::size_t doisPontos = titulo.find(": ");
        if (doisPontos != std::string::npos)
            return prefixo + titulo.substr(doisPontos + 1);
        const std::size_t separador = titulo.find(" - ");
        if (separador != std::string::npos)
            return prefixo + titulo.substr(separador + 3);
    }
    return std::string();
}

// The first non-empty description that the window titles give for the process.
std::string descricaoDosTitulos(const std::string& processo, const std::list<std::string>& titulos)
{
    for (std::string titulo : titulos) {
        filtroCaracterEspecial(titulo);
        // No rule describes a window without a title: the settings they read are not read.
        if (titulo.empty())
            continue;
        std::string descricao = procuraDescricaoAdequada(processo, titulo);
        if (!descricao.empty())
            return descricao;
    }
    return std::string();
}

} // namespace

const std::string Util::APLICACAO_NAO_INFORMADA = "Não informada.";

std::string semExtensaoExe(const std::string& processo)
{
    std::string nome = processo;
    for (char& c : nome)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (nome.size() >= 5 && nome.compare(nome.size() - 4, 4, ".exe") == 0)
        nome.erase(nome.size() - 4);
    return nome;
}

namespace {

bool ehNomeDeNavegador(const std::string& nome)
{
    return nome == "chrome" || nome == "firefox" || nome == "iexplore" || nome == "msedge" ||
           contem(nome, "lacuna.webpki") || nome == "qor quillet web pkcs1" || nome == "qornativemodule";
}

// What the name of a process tells a signature's description and application.
struct PerfilDoProcesso {
    std::string nome; // as semExtensaoExe gives it
    bool navegador = false;
    const Aplicacao* aplicacao = nullptr;
};

// A host signs again and again under one name: its profile is worked out once for that name.
PerfilDoProcesso perfilDoProcesso(const std::string& processo)
{
    struct Lembrado {
        std::mutex trava;
        bool valido = false;
        std::string processo;
        PerfilDoProcesso perfil;
    };
    // Never destroyed: a host may sign while its static objects go.
    static Lembrado* const lembrado = new Lembrado;
    {
        std::lock_guard<std::mutex> trava(lembrado->trava);
        if (lembrado->valido && lembrado->processo == processo)
            return lembrado->perfil;
    }
    PerfilDoProcesso perfil;
    perfil.nome = semExtensaoExe(processo);
    perfil.navegador = ehNomeDeNavegador(perfil.nome);
    perfil.aplicacao = aplicacaoDoExecutavel(processo);
    std::lock_guard<std::mutex> trava(lembrado->trava);
    lembrado->processo = processo;
    lembrado->perfil = perfil;
    lembrado->valido = true;
    return perfil;
}

} // namespace

bool ehProcessoNavegador(const std::string& processo)
{
    return perfilDoProcesso(processo).navegador;
}

void filtroCaracterEspecial(std::string& texto)
{
    texto.erase(std::remove_if(texto.begin(), texto.end(),
                               [](char c) {
                                   const auto b = static_cast<unsigned char>(c);
                                   return b < 0x20 || b > 0x7E;
                               }),
                texto.end());
}

std::string procuraDescricaoAdequada(const std::string& processo, const std::string& titulo)
{
    const PerfilDoProcesso perfil = perfilDoProcesso(processo);
    const std::string& nome = perfil.nome;
    if (nome == "javaw" && contem(titulo, "PJe"))
        return textoUsuario("Autenticar no Conselho Nacional de Justiça(PJe)");
    if (processo.size() > 12 && contem(processo, "Lacuna.WebPKI")) {
        if (contem(titulo, "esaj"))
            return textoUsuario("Autenticar no portal de serviço e-SAJ");
        if (contem(titulo, "siare"))
            return textoUsuario("Autenticar no SIARE");
    }
    if (perfil.navegador) {
        if (contem(titulo, "eCAC"))
            return textoUsuario("Autenticar na Secretaria da Receita Federal do Brasil(eCAC)");
        // The federal government's single sign-on, whatever page of it asks.
        if (contem(titulo, "acesso.gov.br"))
            return textoUsuario("Autenticar no gov.br");
        if (!titulo.empty())
            return titulo.substr(0, 100);
    }
    if (autoPreencherDescricaoArquivo()) {
        std::string descricao = descricaoDeDocumento(processo, nome, titulo);
        if (!descricao.empty())
            return descricao;
    }
    if (autoPreencherDescricaoEMail())
        return descricaoDeEmail(processo, nome, titulo);
    return std::string();
}

std::string Util::aplicacaoSolicitante()
{
    const std::string executavel = getProcessName();
    const Aplicacao* aplicacao = perfilDoProcesso(executavel).aplicacao;
    return aplicacao != nullptr ? aplicacao->nome : executavel;
}

std::string Util::aplicacaoSolicitanteOuPadrao()
{
    return aplicacaoSolicitanteOuPadrao(&Util::aplicacaoSolicitante);
}

std::string Util::aplicacaoSolicitanteOuPadrao(const std::function<std::string()>& produtor)
{
    Poco::Logger& logger = Qor::loggerDe("Qor::KMS::Util::aplicacaoSolicitanteOuPadrao");
    try {
        return produtor();
    } catch (const std::exception& e) {
        logger.warning(std::string("Não foi possível obter a aplicação: ") + e.what());
    } catch (...) {
        logger.warning("Não foi possível obter a aplicação: exceção desconhecida.");
    }
    return APLICACAO_NAO_INFORMADA;
}

std::list<std::string> Util::getActiveWindowTitle()
{
    std::string titulo;
    try {
        titulo = Platform::DesktopWindows::system()->foregroundTitle();
    } catch (const std::exception&) {
        titulo.clear();
    }
    return {titulo};
}

std::string Util::termoDeAssinaturaSugerido()
{
    Poco::Logger& logger = Qor::loggerDe("Qor::KMS::Util::termoDeAssinaturaSugerido");
    const std::string processo = getProcessName();
    Qor::registra(logger, Poco::Message::PRIO_INFORMATION, "[KMS][CALLER] processo=" + processo);

    const PerfilDoProcesso perfil = perfilDoProcesso(processo);
    if (perfil.navegador) {
        const std::list<std::string> titulos = getActiveWindowTitle();
        for (const std::string& titulo : titulos)
            Qor::registra(logger, Poco::Message::PRIO_INFORMATION, "[KMS][CALLER] titulo_aba=" + titulo);
        std::string descricao = descricaoDosTitulos(processo, titulos);
        if (!descricao.empty())
            return descricao;
    }
    if (autoPreencherDescricao()) {
        std::string descricao = descricaoDosTitulos(processo, getActiveWindowTitle());
        if (!descricao.empty())
            return descricao;
    }
    const Aplicacao* aplicacao = perfil.aplicacao;
    return aplicacao != nullptr && aplicacao->descricao != nullptr ? aplicacao->descricao : kDescricaoGeral;
}

std::string Util::termoDeAssinaturaPersonalizado(const std::string& processo)
{
    if (!autoPreencherDescricao())
        return std::string();
    return descricaoDosTitulos(processo, getActiveWindowTitle());
}

// ---------------------------------------------------------------------------------------------
// The browser process behind a request and its window

namespace {

// The browser's executable as each system's process table names it: Chrome on Windows, and on
// Linux the main process of Chrome, Firefox ESR, Firefox and Chromium (the base name of the
// executable it was started as). A name is no proof: any program of the user can be started
// under one.
const char* const kNavegadores[] = {"chrome.exe", "chrome", "firefox-esr", "firefox", "chromium"};

bool ehNavegador(const std::string& executavel)
{
    for (const char* n : kNavegadores)
        if (executavel == n)
            return true;
    return false;
}

struct BuscaJanela {
    unsigned int pid = 0;
    std::uint64_t janela = 0;
};

} // namespace

namespace {

// The process is not in the table: it has ended, or it is the parent of the first process.
class EntradaAusente : public std::runtime_error {
public:
    EntradaAusente() : std::runtime_error("process entry not found") {}
};

} // namespace

Platform::ProcessEntry Util::getProcessEntry(unsigned int pid)
{
    std::vector<Platform::ProcessEntry> processos;
    try {
        processos = Platform::ProcessTable::system()->snapshot();
    } catch (const Platform::PlatformError&) {
        throw std::runtime_error("");
    }
    for (const Platform::ProcessEntry& entrada : processos)
        if (entrada.pid == static_cast<int>(pid))
            return entrada;
    throw EntradaAusente();
}

unsigned int Util::getChromePID()
{
    Platform::ProcessEntry entrada = getProcessEntry(static_cast<unsigned int>(Platform::ProcessTable::currentPid()));
    for (int passo = 0; passo < 3 && !ehNavegador(entrada.name); ++passo) {
        // A chain that ends early (at the first process, or at a parent that has ended) has no
        // browser further up: the answer is the same as for a chain without one.
        if (entrada.parentPid <= 0)
            break;
        try {
            entrada = getProcessEntry(static_cast<unsigned int>(entrada.parentPid));
        } catch (const EntradaAusente&) {
            break;
        }
    }
    if (ehNavegador(entrada.name))
        return static_cast<unsigned int>(entrada.pid);
    Poco::Logger::get("Qor::KMS::Util::getChromePID").error("Throw: Qor::ExcecaoCliente() app chrome not found");
    throw ExcecaoCliente();
}

bool Util::enum_windows_callback(const Platform::TopLevelWindow& window, std::intptr_t argument)
{
    auto* busca = reinterpret_cast<BuscaJanela*>(argument);
    if (window.pid != static_cast<int>(busca->pid))
        return true;
    busca->janela = window.handle;
    return false;
}

std::string Util::getWindowId(unsigned int pid)
{
    BuscaJanela busca;
    busca.pid = pid;
    for (const Platform::TopLevelWindow& janela : Platform::DesktopWindows::system()->topLevelWindows())
        if (!enum_windows_callback(janela, reinterpret_cast<std::intptr_t>(&busca)))
            break;
    std::ostringstream texto;
    texto << std::uppercase << std::hex << std::setw(8) << std::setfill('0') << busca.janela;
    return texto.str();
}

// ---------------------------------------------------------------------------------------------
// Dates, certificates and other small helpers

std::string Util::dataFormatada(long long segundos, const std::string& formato)
{
    const long long local = segundos + Platform::Clock::utcOffset(segundos);
    // The local wall-clock time written as if it were UTC.
    const Poco::Timestamp instante(static_cast<Poco::Timestamp::TimeVal>(local) * Poco::Timestamp::resolution());
    return Poco::DateTimeFormatter::format(instante, formato);
}

std::string Util::infoCertificado(const API::Certificado& certificado)
{
    struct Campo {
        const char* rotulo;
        std::string (API::DistinguishedName::*valor)() const;
    };
    static const Campo kCampos[] = {
        {"Nome(CN): ", &API::DistinguishedName::getCommonName},
        {"Organização(O): ", &API::DistinguishedName::getOrganization},
        {"Departamento(OU): ", &API::DistinguishedName::getOrganizationalUnit},
        {"E-mail(E): ", &API::DistinguishedName::getEmail},
        {"País(C): ", &API::DistinguishedName::getCountry},
        {"Estado(ST): ", &API::DistinguishedName::getState},
        {"Localização(L): ", &API::DistinguishedName::getLocality},
    };
    const auto nome = [](const API::DistinguishedName& dn) {
        std::string texto;
        for (const Campo& campo : kCampos) {
            const std::string valor = (dn.*campo.valor)();
            if (!valor.empty())
                texto += "\n         " + textoUsuario(campo.rotulo) + valor;
        }
        return texto;
    };
    std::string info = textoUsuario("Emitido Para:");
    info += nome(*certificado.getSubject());
    info += "\n" + textoUsuario("Emitido Por:");
    info += nome(*certificado.getIssuer());
    info += "\n" + textoUsuario("Emissão: ") + dataFormatada(certificado.getNotBefore(), "%d/%m/%Y");
    info += "\n" + textoUsuario("Validade: ") + dataFormatada(certificado.getNotAfter(), "%d/%m/%Y");
    return info;
}

void signalHandle(int sinal)
{
    // Inside a signal handler only async-signal-safe calls may run: no log, no dialog, no
    // process start. The line goes to the standard error, the log's own thread is given a moment
    // to write what is queued, and the signal does the rest.
    Platform::FatalSignals::report(sinal);
    Conf::FilaDoLog::aguardaNoSinal();
    Platform::FatalSignals::endWith(sinal);
}

void Util::registraSinais()
{
    Platform::FatalSignals::install(&signalHandle);
}

std::string Util::printCallStack()
{
    return std::string();
}

void Util::reverseBytes(void* dados, int tamanho)
{
    if (dados == nullptr || tamanho < 2)
        return;
    auto* bytes = static_cast<unsigned char*>(dados);
    std::reverse(bytes, bytes + tamanho);
}

// ---------------------------------------------------------------------------------------------
// File operations on files that other programs may hold

namespace {

const char* const kIntroducaoInstalacao = "Não foi possível configurar o QOr KMS.";
const char* const kTituloAtencao = "Atenção!";
// How long a holder gets to end by itself before it is killed.
constexpr std::chrono::milliseconds kCarencia(3000);
// How many failures in a row may end known programs without asking.
constexpr int kFinalizacoesSemPerguntar = 3;

std::string hexa(long long codigo)
{
    std::ostringstream texto;
    texto << std::uppercase << std::hex << static_cast<unsigned long long>(codigo);
    return texto.str();
}

// The two dialogs of the file operations. Both go to the user through the GUI bridge: a
// child keydesk shows them, and this thread waits for the answer.
int escolhaDoUsuario(const std::string& mensagem, const std::string& botao1, const std::string& botao2,
                     const std::string& botao3, const std::string& titulo)
{
    return Plugin::Gui::escolha(mensagem, botao1, botao2, botao3, titulo);
}

void alertaAoUsuario(const std::string& mensagem, const std::string& titulo)
{
    Plugin::Gui::alertar(mensagem, titulo);
}

void iniciaNovamente(const AplicacaoConhecida& aplicacao)
{
    if (aplicacao.pastaNoAmbiente == nullptr)
        return;
    const std::string pasta = Util::variavelAmbiente(aplicacao.pastaNoAmbiente);
    if (pasta.empty())
        return;
    // The path is one argument of its own: blanks in it never split it into a command line.
    const std::string programa = Platform::Locations::join(pasta, aplicacao.nome);
    try {
        Platform::ProcessRunner::system()->startDetached(programa, {});
    } catch (const Platform::PlatformError& e) {
        Poco::Logger::get("Qor::KMS::finalizaAplicacoesConhecidas")
            .error("Não foi possível iniciar " + programa + ": " + e.what());
    }
}

std::vector<Platform::FileHolder> processosQueUsam(const std::string& arquivo)
{
    try {
        return Platform::FileHolders::system()->holders(arquivo);
    } catch (const Platform::PlatformError& e) {
        Poco::Logger::get("Qor::KMS::Util::finalizarProcessos")
            .error("RmGetList. Código de erro: 0x" + hexa(e.code()));
        throw ExcecaoSO("RmGetList", static_cast<unsigned long>(e.code()));
    }
}

} // namespace

const std::vector<AplicacaoConhecida>& aplicacoesConhecidas()
{
    static const std::vector<AplicacaoConhecida> aplicacoes = {
        {"QOr Quillet Web PKCS1.exe", "QOR_QWP_HOME"},
        {"QOr Quillet Web Standalone.exe", "QOR_QWS_HOME"},
        {"Dell SupportAssist Agent", nullptr},
    };
    return aplicacoes;
}

bool terminaProcesso(const Platform::FileHolder& processo)
{
    return terminaProcesso(processo, [](const std::string& texto) { alertaAoUsuario(texto, kTituloAtencao); });
}

bool terminaProcesso(const Platform::FileHolder& processo, const std::function<void(const std::string&)>& alerta)
{
    Poco::Logger& logger = Poco::Logger::get("terminaProcesso");
    const int codigo = Platform::FileHolders::system()->terminate(processo.pid, kCarencia);
    logger.error("TerminateProcess: 0x" + hexa(codigo));
    if (codigo == 0)
        return true;
    logger.error("Não foi possivel terminar processo: " + processo.name + "\nprocessID: " +
                 std::to_string(processo.pid));
    // A process that may not be ended still holds the file: the user hears of it, and the
    // caller does not count it as ended.
    alerta("Não foi possivel finalizar " + processo.name +
           ".\nPara continuar a operação, tente novamente ou finalize a aplicação "
           "manualmente.\nCódigo do erro: 0x" +
           hexa(codigo) + " - " + Platform::SystemInfo::errorText(codigo));
    return false;
}

int finalizaAplicacoesConhecidas(const std::vector<Platform::FileHolder>& lista)
{
    int finalizadas = 0;
    for (const Platform::FileHolder& processo : lista)
        for (const AplicacaoConhecida& aplicacao : aplicacoesConhecidas()) {
            if (processo.name != aplicacao.nome)
                continue;
            if (terminaProcesso(processo)) {
                ++finalizadas;
                iniciaNovamente(aplicacao);
            }
            break;
        }
    return finalizadas;
}

bool informaUsuarioErro()
{
    const int resposta = escolhaDoUsuario(
        "Ocorreu um erro na instalação/remoção do QOr KMS.\nFinalize todos os programas e tente "
        "novamente.\nCaso o problema persistir, entre em contato com o suporte.\n",
        "Tentar novamente.", "Cancelar", "", kTituloAtencao);
    if (resposta == 1)
        return false;
    if (resposta == 2)
        alertaAoUsuario("Atenção!\n\nHouve erros na instalação/remoção do QOr KMS.\nAlgumas funções do "
                        "QOr KMS podem não funcionar corretamente.\nFinalize todos os programas ou "
                        "reinicie o computador e tente novamente.\nPara mais informações consulte o "
                        "arquivo de log.\nCaso persisitir o problema entre em contato com o suporte.",
                        kTituloAtencao);
    return true;
}

namespace {

// The holders' dialog; with automatico, the known programs are first ended without asking.
void finalizaProcessos(const std::string& arquivo, const std::string& introducao, bool automatico)
{
    std::vector<Platform::FileHolder> lista = processosQueUsam(arquivo);
    const int finalizadas = automatico ? finalizaAplicacoesConhecidas(lista) : 0;
    if (finalizadas > 0) {
        if (static_cast<std::size_t>(finalizadas) == lista.size())
            return;
        lista = processosQueUsam(arquivo);
        if (lista.empty())
            return;
    }

    std::string mensagem = introducao +
                           "\nPara continuar a operação, os seguintes aplicativos precisam ser finalizados:\n\n";
    for (const Platform::FileHolder& processo : lista)
        mensagem += processo.name + "\n";
    mensagem += "\nAtenção!\nAntes de finalizar, salve todos os trabalhos nos aplicativos listados.";

    const int resposta =
        escolhaDoUsuario(mensagem, "Finalizar aplicações", "Tentar novamente", "Cancelar", kTituloAtencao);
    if (resposta == 1) {
        // Each end waits until the process is gone, so the retry finds the file free.
        for (const Platform::FileHolder& processo : lista)
            terminaProcesso(processo);
    } else if (resposta == 3) {
        // The host process is not ours to end: the caller hears of the cancellation.
        Poco::Logger::get("Qor::KMS::Util::finalizarProcessos")
            .information("Operação cancelada pelo usuário: " + arquivo);
        throw Plugin::ExcecaoOperacaoCancelada("Operação cancelada pelo usuário.");
    }
}

} // namespace

void Util::finalizarProcessos(const std::string& arquivo, const std::string& introducao)
{
    finalizaProcessos(arquivo, introducao, true);
}

bool Util::trataErroRemocaoArquivo(int codigo, const std::string& arquivo, bool dialogo, bool perguntaSempre)
{
    if (Platform::FileHolders::meansInUse(codigo)) {
        finalizaProcessos(arquivo, kIntroducaoInstalacao, !perguntaSempre);
        return false;
    }
    if (dialogo)
        return informaUsuarioErro();
    Poco::Logger::get("Qor::KMS::Util::trataErroRemocaoArquivo")
        .error("Arquivo não removido, modo sem gui. " + arquivo + " - errorCode: " + std::to_string(codigo));
    return true;
}

bool Util::repeteOperacaoArquivo(const std::function<void()>& operacao,
                                 const std::function<std::string(int)>& linhaDeErro, const std::string& logger,
                                 const std::string& arquivo, bool dialogo)
{
    for (int falhas = 1;; ++falhas) {
        int codigo = 0;
        try {
            operacao();
            return true;
        } catch (const Platform::PlatformError& e) {
            codigo = e.code();
        }
        Poco::Logger::get(logger).error(linhaDeErro(codigo));
        // A known program that takes the file back as soon as it is started again would keep
        // the loop going without end: after a few rounds the user decides.
        if (trataErroRemocaoArquivo(codigo, arquivo, dialogo, falhas > kFinalizacoesSemPerguntar))
            return false;
    }
}

bool Util::copia(const std::string& origem, const std::string& destino, bool dialogo)
{
    return repeteOperacaoArquivo([&] { Platform::FileOperations::system()->copyFile(origem, destino); },
                                 [&](int codigo) {
                                     return "CopyFile. Origem: " + origem + " Destino: " + destino +
                                            " Código do erro: 0x" + hexa(codigo);
                                 },
                                 "Qor::KMS::Util::copiaArquivo", destino, dialogo);
}

void Util::copiaArquivo(const std::string& origem, const std::string& destino, bool dialogo)
{
    copia(origem, destino, dialogo);
}

void Util::deletaArquivo(const std::string& arquivo, bool dialogo)
{
    repeteOperacaoArquivo([&] { Platform::FileOperations::system()->deleteFile(arquivo); },
                          [&](int codigo) { return "DeleteFile. Arquivo: " + arquivo + " Código do erro: 0x" + hexa(codigo); },
                          "Qor::KMS::Util::deletaArquivo", arquivo, dialogo);
}

void Util::moveArquivo(const std::string& origem, const std::string& destino, bool dialogo)
{
    // A copy that gave up must not cost the source: it is then the only copy there is.
    if (copia(origem, destino, dialogo))
        deletaArquivo(origem, dialogo);
    else
        Poco::Logger::get("Qor::KMS::Util::moveArquivo")
            .error("Cópia não realizada; a origem fica em " + origem);
}

void Util::verificaUsuarioAdmin()
{
    if (Platform::SystemInfo::system()->administrator())
        return;
    const std::string texto =
        "Não foi possível realizar a operação. Execute novamente com privilégio de administrador.";
    Poco::Logger::get("Qor::KMS::Util::verificaUsuarioAdmin").error(texto);
    alertaAoUsuario(texto, kTituloAtencao);
    throw ExcecaoSistema(texto);
}

// ---------------------------------------------------------------------------------------------
// Registry, folder and environment helpers

namespace {

Platform::RegistryView visao(bool visao32)
{
    return visao32 ? Platform::RegistryView::Bits32 : Platform::RegistryView::Default;
}

} // namespace

void Util::setWindowsRegistry(const std::string& chave, const std::string& nome, std::string valor, bool visao32)
{
    winreg::RegKey(Platform::RegistryHive::LocalMachine, chave, visao(visao32)).SetStringValue(nome, valor);
}

void Util::removeWindowsRegistry(const std::string& chave, const std::string& nome, bool visao32)
{
    winreg::RegKey(Platform::RegistryHive::LocalMachine, chave, visao(visao32)).DeleteValue(nome);
}

bool Util::existeArquivo(const std::string& caminho)
{
    return Platform::FileOperations::system()->exists(caminho);
}

std::list<std::string> Util::todosDiretorios(const std::string& pasta)
{
    std::list<std::string> nomes;
    try {
        for (const Platform::FolderEntry& entrada : Platform::FileOperations::system()->list(pasta))
            if (entrada.folder)
                nomes.push_back(entrada.name);
    } catch (const Platform::PlatformError&) {
        nomes.clear();
    }
    return nomes;
}

void Util::limpaDiretorio(const std::string& pasta)
{
    Platform::FileOperations& arquivos = *Platform::FileOperations::system();
    std::vector<Platform::FolderEntry> entradas;
    try {
        entradas = arquivos.list(pasta);
    } catch (const Platform::PlatformError&) {
        entradas.clear();
    }
    for (const Platform::FolderEntry& entrada : entradas) {
        const std::string caminho = Platform::Locations::join(pasta, entrada.name);
        if (entrada.folder) {
            limpaDiretorio(caminho);
            continue;
        }
        try {
            arquivos.deleteFile(caminho);
        } catch (const Platform::PlatformError& e) {
            throw ExcecaoSO("DeleteFileA", static_cast<unsigned long>(e.code()));
        }
    }
    try {
        arquivos.removeFolder(pasta);
    } catch (const Platform::PlatformError&) {
        // A folder that stays is left in place silently.
    }
}

std::string Util::variavelAmbiente(const std::string& nome)
{
    return Platform::SystemInfo::environment(nome).value_or(std::string());
}

std::string Util::diretorioSistema()
{
    const std::string pasta = variavelAmbiente("windir");
    if (!pasta.empty())
        return pasta;
    const std::string texto = "Não foi possível realizar a operação. Diretório do sistema inválido: "
                              "Configurar a variável do sistema \"windir\" para o diretório de "
                              "instalação do Windows.";
    Poco::Logger::get("Qor::KMS::Util::diretorioSistema").error(texto);
    throw ExcecaoSistema(texto);
}

} // namespace Qor::KMS
