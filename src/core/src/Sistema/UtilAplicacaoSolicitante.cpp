// Requesting application and suggested signing description.

#include <Qor/KMS/Util.h>

#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Internacionalizacao.h>
#include <Qor/Loggers.h>
#include <Qor/Platform/DesktopWindows.h>

#include <Poco/Logger.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace Qor::KMS {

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

// Searched from the top by aplicacaoDoExecutavel. A row without a description still supplies its
// display name to aplicacaoSolicitante.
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
    // Both texts must end together: "word" against "word.exe" stops at i = 4 with the second text
    // unfinished, so they differ. The casts are needed because tolower is undefined for negative
    // char values.
    std::size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return i == a.size() && b[i] == '\0';
}

// The row of an executable, compared without regard to ASCII letter case; nullptr when none.
const Aplicacao* aplicacaoDoExecutavel(const std::string& executavel)
{
    // The result points into the static table, so a profile can keep it without owning anything.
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
    // Written as semExtensaoExe gives them, in lower case and without ".exe"; unused places are
    // nullptr and are skipped.
    const char* nomes[3];       // N, when executavel is nullptr
    const char* marcador;
    const char* prefixo;
};

// Order matters for soffice.bin: " - LibreOffice" is also the beginning of the three longer
// markers, so placed first it would take a Writer title and give it the general wording.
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
    // A rule with an executable never looks at its names, and it compares the process name with
    // letter case.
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
        // "relatorio.docx - Word" has its marker at 14, which gives "Assinar documento de texto:
        // relatorio.docx". A missing marker does not end the search, so soffice.bin can go on to
        // its next rule.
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
        // The last dash is taken, so earlier ones stay in the text: "Caixa - ana - Outlook" has it
        // at 12, and the first 11 characters give "Caixa - ana". A dash at position 0 leaves the
        // title whole.
        const std::size_t traco = titulo.rfind('-');
        if (traco != std::string::npos)
            return prefixo + (traco == 0 ? titulo : titulo.substr(0, traco - 1));
    }
    if (nome == "thunderbird") {
        // The colon is looked for first, so a title that holds both separators is cut at the
        // colon.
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
    // Taken by value because the filter changes the text in place, while the caller's list must
    // keep its titles.
    for (std::string titulo : titulos) {
        // Must come before the empty test: a title made only of non-ASCII characters becomes empty
        // here.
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

// Gives the form that the browser test and the document rules compare with: "AcroRd32.exe" becomes
// "acrord32". Lower-casing comes first so that ".EXE" is removed as well.
std::string semExtensaoExe(const std::string& processo)
{
    std::string nome = processo;
    for (char& c : nome)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Five characters at least, so a name that is just ".exe" is kept instead of becoming empty.
    if (nome.size() >= 5 && nome.compare(nome.size() - 4, 4, ".exe") == 0)
        nome.erase(nome.size() - 4);
    return nome;
}

namespace {

bool ehNomeDeNavegador(const std::string& nome)
{
    // Expects a name already passed through semExtensaoExe; "Chrome.exe" would match nothing.
    // Signing helpers that serve web pages count as browsers too, and the one matched by part may
    // carry a suffix such as ".chromewin".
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
    // Holds a single entry, for the last name worked out; another name replaces it.
    struct Lembrado {
        std::mutex trava;
        // Without this flag an empty process name would equal the initial empty text and return a
        // profile that was never filled in.
        bool valido = false;
        std::string processo;
        PerfilDoProcesso perfil;
    };
    // Never destroyed: a host may sign while its static objects go.
    static Lembrado* const lembrado = new Lembrado;
    {
        // The profile is copied out under the lock, so a later replacement cannot change what the
        // caller holds.
        std::lock_guard<std::mutex> trava(lembrado->trava);
        if (lembrado->valido && lembrado->processo == processo)
            return lembrado->perfil;
    }
    // Worked out without the lock. Two threads may do this at the same time; the last to store
    // wins, and the cost is only repeated work.
    PerfilDoProcesso perfil;
    perfil.nome = semExtensaoExe(processo);
    perfil.navegador = ehNomeDeNavegador(perfil.nome);
    perfil.aplicacao = aplicacaoDoExecutavel(processo);
    // Name and profile change under one lock, so no reader pairs a name with the profile of
    // another.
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
    // Keeps printable ASCII only: in UTF-8, "Ação.docx" becomes "Ao.docx". The byte is compared
    // unsigned so that values from 0x80 up do not depend on whether char is signed.
    texto.erase(std::remove_if(texto.begin(), texto.end(),
                               [](char c) {
                                   const auto b = static_cast<unsigned char>(c);
                                   return b < 0x20 || b > 0x7E;
                               }),
                texto.end());
}

std::string procuraDescricaoAdequada(const std::string& processo, const std::string& titulo)
{
    // The rules run from the particular to the general: known services, then the browser's own
    // title, then documents and finally e-mail. The first match returns, so moving the browser
    // branch up would hide the service texts below it.
    const PerfilDoProcesso perfil = perfilDoProcesso(processo);
    const std::string& nome = perfil.nome;
    if (nome == "javaw" && contem(titulo, "PJe"))
        return textoUsuario("Autenticar no Conselho Nacional de Justiça(PJe)");
    if (processo.size() > 12 && contem(processo, "Lacuna.WebPKI")) {
        // When neither portal is named, the process goes on to the browser branch, because its
        // lower-cased name counts as a browser.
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
        // A browser with a title ends here, whatever the document and e-mail settings say. Titles
        // that come through descricaoDosTitulos are already plain ASCII, so the cut at 100 bytes
        // cannot split a character.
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
    // A program without a row is reported by its executable name.
    return aplicacao != nullptr ? aplicacao->nome : executavel;
}

std::string Util::aplicacaoSolicitanteOuPadrao()
{
    return aplicacaoSolicitanteOuPadrao(&Util::aplicacaoSolicitante);
}

std::string Util::aplicacaoSolicitanteOuPadrao(const std::function<std::string()>& produtor)
{
    Poco::Logger& logger = Qor::loggerDe("Qor::KMS::Util::aplicacaoSolicitanteOuPadrao");
    // Whatever the producer throws is logged and replaced by the default name, so a failed lookup
    // does not stop the caller.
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
    // The list has one element even after a failure: an empty text, which descricaoDosTitulos
    // skips.
    return {titulo};
}

std::string Util::termoDeAssinaturaSugerido()
{
    Poco::Logger& logger = Qor::loggerDe("Qor::KMS::Util::termoDeAssinaturaSugerido");
    const std::string processo = getProcessName();
    Qor::registra(logger, Poco::Message::PRIO_INFORMATION, "[KMS][CALLER] processo=" + processo);

    const PerfilDoProcesso perfil = perfilDoProcesso(processo);
    // Browsers are described from their title even when the automatic description is switched off.
    if (perfil.navegador) {
        const std::list<std::string> titulos = getActiveWindowTitle();
        for (const std::string& titulo : titulos)
            Qor::registra(logger, Poco::Message::PRIO_INFORMATION, "[KMS][CALLER] titulo_aba=" + titulo);
        std::string descricao = descricaoDosTitulos(processo, titulos);
        if (!descricao.empty())
            return descricao;
    }
    if (autoPreencherDescricao()) {
        // The title is read again here, so a browser that got no description above has a second
        // try with whatever window is in front by now.
        std::string descricao = descricaoDosTitulos(processo, getActiveWindowTitle());
        if (!descricao.empty())
            return descricao;
    }
    const Aplicacao* aplicacao = perfil.aplicacao;
    // The last resort, which keeps the result from being empty: msedge.exe without a usable title
    // has a row but no description, and so gets "Assinatura digital".
    return aplicacao != nullptr && aplicacao->descricao != nullptr ? aplicacao->descricao : kDescricaoGeral;
}

std::string Util::termoDeAssinaturaPersonalizado(const std::string& processo)
{
    // Here the setting governs browsers too. An empty result means that no title gave a
    // description, and the general text is left to the caller.
    if (!autoPreencherDescricao())
        return std::string();
    return descricaoDosTitulos(processo, getActiveWindowTitle());
}

} // namespace Qor::KMS
