/*
 * Keeps the program's settings as text rows of the configuracao table, one name and one value
 * each. SQL is run only in getConfigStr and setConfigStr; the numeric and boolean accessors
 * convert text around them, and the named ones take the row's name from the Configuracoes table by
 * its Id. The proxy login and password are also encrypted before they are stored and decrypted
 * after they are read. A change of a service's URL, or a reset to the defaults, discards the
 * service object so that it is not used with old settings.
 */
#include <Qor/KMS/Conf/VudIvaConf.h>

#include "Configuracoes.h"
#include "VudIvaConfInterno.h"

#include <Qor/KMS/Conf/Excecoes.h>
#include <Qor/KMS/Conf/InstallConf.h>
#include <Qor/KMS/ProtectedData.h>

#include <Poco/Data/Session.h>
#include <Poco/DateTime.h>
#include <Poco/NumberFormatter.h>
#include <Poco/NumberParser.h>

namespace Qor::KMS::Conf {

using namespace Poco::Data::Keywords;
using Configuracoes::Id;
using Configuracoes::linha;
using Interno::guardado;
using Interno::loggerDe;

namespace {

// The comma is accepted as thousands separator, so "1,500" reads as 1500. Empty text or text that
// is not a number throws Poco::SyntaxException.
unsigned int numero(const std::string& texto)
{
    return Poco::NumberParser::parseUnsigned(texto, ',');
}

// Serves the log messages only; stored booleans are "1" and "0", written by setConfigBool.
const char* simNao(bool valor)
{
    return valor ? "true" : "false";
}

// The value of a protected row as stored: empty stays empty and never reaches the protection.
std::string protege(const Configuracoes::Linha& l, const std::string& valor)
{
    // The row's entropia goes into the encryption and desprotege passes the same one, so the two
    // calls must be changed together.
    return valor.empty() ? valor : ProtectedData::encryptB64(l.entropia, valor, false);
}

// An empty text is a value never set or cleared, and comes back empty without a decryption. The
// parameter hides the guardado function named in the using declaration above.
std::string desprotege(const Configuracoes::Linha& l, const std::string& guardado)
{
    return guardado.empty() ? guardado : ProtectedData::decryptB64(l.entropia, guardado, false);
}

} // namespace

// ---- Rows -----------------------------------------------------------------------------------

std::string VudIvaConf::getConfigStr(const std::string& nome) const
{
    Poco::Logger& log = loggerDe("getConfigStr");
    // The work runs inside the lambda, so that errors of the session and of the SELECT pass
    // through guardado.
    return guardado(log, [&] {
        SessaoPtr sessao = getDbSession();
        // The prefix before the newline keeps these keys apart from the conta_compartimento and
        // conta_chave keys that the account lookups give to the same helper.
        return Interno::lidoOuGuardado<std::string>(sessao, "configuracao\n" + nome, [&] {
            // With no row of that name the SELECT leaves this empty, so a missing setting and an
            // empty one look the same to the caller.
            std::string valor;
            *sessao << "SELECT valor FROM configuracao WHERE nome=:nome", into(valor), useRef(nome), now;
            return valor;
        });
    });
}

void VudIvaConf::setConfigStr(const std::string& nome, const std::string& valor)
{
    Poco::Logger& log = loggerDe("setConfigStr");
    // A blocked write ends here without an exception: callers such as setUrlWs carry on and are
    // not told that nothing was stored.
    if (escritaBloqueada(log))
        return;
    // Every reader of the table, older versions' among them, takes a value as text up to its
    // first NUL byte: a value holding one would read back cut, so it is refused whole.
    if (valor.find('\0') != std::string::npos) {
        poco_error(log, "Valor com caractere nulo recusado para a configuração: " + nome);
        throw ExcecaoParametrosInvalidos("Valor da configuração " + nome + " contém um caractere nulo.", "",
                                         "kms.conf.parametros.invalido", 0);
    }
    guardado(log, [&] {
        // A name that has no line in the table gives null and is logged with its value. A new
        // secret setting therefore needs a line of type Protegido to be masked in the log.
        const Configuracoes::Linha* l = Configuracoes::linhaDoNome(nome);
        const bool secreto = l && l->tipo == Configuracoes::Tipo::Protegido;
        poco_information(log, "Alterando configuração: " + nome + " = " + (secreto ? "<cifrado>" : valor));
        // The statement names no columns, so configuracao must keep exactly two, name first and
        // value second. The old value is replaced only through a unique key on the name.
        SessaoPtr sessao = getDbSession();
        *sessao << "INSERT OR REPLACE INTO configuracao VALUES (:chave, :valor)", useRef(nome), useRef(valor), now;
    });
}

// A missing or empty row throws Poco::SyntaxException instead of giving 0, and does so outside
// guardado, because the conversion happens after getConfigStr has returned.
unsigned int VudIvaConf::getConfigInt(const std::string& nome) const
{
    return numero(getConfigStr(nome));
}

void VudIvaConf::setConfigInt(const std::string& nome, unsigned int valor)
{
    // The formatter writes plain digits without a separator: 1500 is stored as "1500".
    setConfigStr(nome, Poco::NumberFormatter::format(valor));
}

unsigned long long VudIvaConf::getConfigUInt64(const std::string& nome) const
{
    return Poco::NumberParser::parseUnsigned64(getConfigStr(nome), ',');
}

void VudIvaConf::setConfigUInt64(const std::string& nome, unsigned long long valor)
{
    // The cast names Poco's own 64-bit type, so the overload chosen does not depend on which
    // built-in type the platform uses for it.
    setConfigStr(nome, Poco::NumberFormatter::format(static_cast<Poco::UInt64>(valor)));
}

// Any number but 0 is true, so "2" reads as true. The text "true" or an empty row throws, as in
// getConfigInt, and does not count as false.
bool VudIvaConf::getConfigBool(const std::string& nome) const
{
    return getConfigInt(nome) != 0;
}

void VudIvaConf::setConfigBool(const std::string& nome, bool valor)
{
    setConfigStr(nome, valor ? "1" : "0");
}

// ---- Named settings -------------------------------------------------------------------------

unsigned int VudIvaConf::atualizacao_intervalo() const { return getConfigInt(linha(Id::AtualizacaoIntervalo).nome); }
void VudIvaConf::atualizacao_intervalo(unsigned int dias) { setConfigInt(linha(Id::AtualizacaoIntervalo).nome, dias); }

Poco::Timestamp VudIvaConf::atualizacao_ultima() const
{
    // The row holds microseconds since the start of 1970: "1000000" is one second after it. The
    // Agora default is written in the same unit.
    return Poco::Timestamp(static_cast<Poco::Timestamp::TimeVal>(getConfigUInt64(linha(Id::AtualizacaoUltima).nome)));
}

void VudIvaConf::atualizacao_ultima(const Poco::Timestamp& instante)
{
    setConfigUInt64(linha(Id::AtualizacaoUltima).nome, static_cast<unsigned long long>(instante.epochMicroseconds()));
}

bool VudIvaConf::atualizacao_verificar() const { return getConfigBool(linha(Id::AtualizacaoVerifica).nome); }
void VudIvaConf::atualizacao_verificar(bool verificar) { setConfigBool(linha(Id::AtualizacaoVerifica).nome, verificar); }
bool VudIvaConf::autoPreencherDescricao() const { return getConfigBool(linha(Id::AutoPreencher).nome); }
void VudIvaConf::autoPreencherDescricao(bool valor) { setConfigBool(linha(Id::AutoPreencher).nome, valor); }
bool VudIvaConf::autoPreencherDescricaoArquivo() const { return getConfigBool(linha(Id::AutoPreencherArquivo).nome); }
void VudIvaConf::autoPreencherDescricaoArquivo(bool valor) { setConfigBool(linha(Id::AutoPreencherArquivo).nome, valor); }
bool VudIvaConf::autoPreencherDescricaoEMail() const { return getConfigBool(linha(Id::AutoPreencherEMail).nome); }
void VudIvaConf::autoPreencherDescricaoEMail(bool valor) { setConfigBool(linha(Id::AutoPreencherEMail).nome, valor); }
bool VudIvaConf::autoPreencherPreAutorizacao() const { return getConfigBool(linha(Id::AutoPreencherPreAutorizacao).nome); }
void VudIvaConf::autoPreencherPreAutorizacao(bool valor) { setConfigBool(linha(Id::AutoPreencherPreAutorizacao).nome, valor); }
bool VudIvaConf::relatorioErroConfig() const { return getConfigBool(linha(Id::RelatorioConfig).nome); }
void VudIvaConf::relatorioErroConfig(bool valor) { setConfigBool(linha(Id::RelatorioConfig).nome, valor); }
bool VudIvaConf::relatorioErroLogs() const { return getConfigBool(linha(Id::RelatorioLogs).nome); }
void VudIvaConf::relatorioErroLogs(bool valor) { setConfigBool(linha(Id::RelatorioLogs).nome, valor); }
bool VudIvaConf::relatorioErroSO() const { return getConfigBool(linha(Id::RelatorioSO).nome); }
void VudIvaConf::relatorioErroSO(bool valor) { setConfigBool(linha(Id::RelatorioSO).nome, valor); }
unsigned int VudIvaConf::indexComboBoxPreAutoriza() const { return getConfigInt(linha(Id::IndexPreAutoriza).nome); }
void VudIvaConf::indexComboBoxPreAutoriza(unsigned int indice) { setConfigInt(linha(Id::IndexPreAutoriza).nome, indice); }
std::string VudIvaConf::versaoGerenciador() const { return getConfigStr(linha(Id::VersaoGerenciador).nome); }
void VudIvaConf::versaoGerenciador(const std::string& versao) { setConfigStr(linha(Id::VersaoGerenciador).nome, versao); }
// The matching reader looks the row up by the literal name versaoBD, so this line's nome must stay
// equal to it. It accepts digits only, which is what setConfigInt writes. The migration calls this
// last, inside its transaction.
void VudIvaConf::versaoInterna(unsigned int versao) { setConfigInt(linha(Id::VersaoBD).nome, versao); }

std::string VudIvaConf::getUrlWs() const { return getConfigStr(linha(Id::UrlWs).nome); }

void VudIvaConf::setUrlWs(const std::string& url)
{
    Poco::Logger& log = loggerDe("setUrlWs");
    poco_information(log, "Alterando URL do KMS para: " + url);
    // Stored before the service is discarded, so that one created afterwards finds the new URL. If
    // the write throws, the current service stays in place.
    setConfigStr(linha(Id::UrlWs).nome, url);
    descartaKmsService();
}

std::string VudIvaConf::getUrlPortal() const { return getConfigStr(linha(Id::UrlPortal).nome); }

void VudIvaConf::setUrlPortal(const std::string& url)
{
    setConfigStr(linha(Id::UrlPortal).nome, url);
    descartaPortalWs();
    // Logged after the change, unlike in setUrlWs: when the write throws, this message does not
    // appear.
    Poco::Logger& log = loggerDe("setUrlPortal");
    poco_information(log, "Alterando URL do Portal para: " + url);
}

unsigned int VudIvaConf::getWSTimeout() const { return getConfigInt(linha(Id::WSTimeout).nome); }

void VudIvaConf::setWSTimeout(unsigned int segundos)
{
    Poco::Logger& log = loggerDe("setWSTimeout");
    poco_information(log, "Alterando Timeout do WebService para: " + Poco::NumberFormatter::format(segundos));
    setConfigInt(linha(Id::WSTimeout).nome, segundos);
}

// ---- Proxy ----------------------------------------------------------------------------------

bool VudIvaConf::getProxyUtilizar() const { return getConfigBool(linha(Id::ProxyUtilizar).nome); }

void VudIvaConf::setProxyUtilizar(bool utilizar)
{
    Poco::Logger& log = loggerDe("setProxyUtilizar");
    // Logged before the write, so the line is no proof that the value was stored.
    poco_information(log, std::string("Alterando configuração 'Utilizar Proxy' para: ") + simNao(utilizar));
    setConfigBool(linha(Id::ProxyUtilizar).nome, utilizar);
}

bool VudIvaConf::getProxyConfiguracaoSO() const { return getConfigBool(linha(Id::ProxyConfiguracaoSO).nome); }

void VudIvaConf::setProxyConfiguracaoSO(bool usarSO)
{
    Poco::Logger& log = loggerDe("setProxyConfiguracaoSO");
    poco_information(log, std::string("Alterando configuração 'Usar Proxy do SO' para: ") + simNao(usarSO));
    setConfigBool(linha(Id::ProxyConfiguracaoSO).nome, usarSO);
}

std::string VudIvaConf::getProxyURL() const { return getConfigStr(linha(Id::ProxyURL).nome); }

void VudIvaConf::setProxyURL(const std::string& url)
{
    Poco::Logger& log = loggerDe("setProxyURL");
    poco_information(log, "Alterando URL do Proxy para: " + url);
    setConfigStr(linha(Id::ProxyURL).nome, url);
}

unsigned short VudIvaConf::getProxyPorta() const
{
    // setProxyPorta cannot store more than 65535. A larger number put in the row by other means
    // loses its high bits here: 70000 would come back as 4464.
    return static_cast<unsigned short>(getConfigInt(linha(Id::ProxyPorta).nome));
}

void VudIvaConf::setProxyPorta(unsigned short porta)
{
    Poco::Logger& log = loggerDe("setProxyPorta");
    poco_information(log, "Alterando Porta do Proxy para: " + Poco::NumberFormatter::format(porta));
    setConfigInt(linha(Id::ProxyPorta).nome, porta);
}

std::string VudIvaConf::getProxyLogin() const
{
    // The name and the entropia must come from the same line, the one setProxyLogin used.
    return desprotege(linha(Id::ProxyLogin), getConfigStr(linha(Id::ProxyLogin).nome));
}

void VudIvaConf::setProxyLogin(const std::string& login)
{
    Poco::Logger& log = loggerDe("setProxyLogin");
    poco_information(log, "Alterando Login do Proxy.");
    // Encrypted before the call, because setConfigStr stores the text as it receives it. The
    // message above leaves the login out.
    setConfigStr(linha(Id::ProxyLogin).nome, protege(linha(Id::ProxyLogin), login));
}

std::string VudIvaConf::getProxySenha() const
{
    return desprotege(linha(Id::ProxySenha), getConfigStr(linha(Id::ProxySenha).nome));
}

void VudIvaConf::setProxySenha(const std::string& senha)
{
    Poco::Logger& log = loggerDe("setProxySenha");
    poco_information(log, "Alterando Senha do Proxy.");
    // An empty password is stored as empty text, which is how a saved one is cleared.
    setConfigStr(linha(Id::ProxySenha).nome, protege(linha(Id::ProxySenha), senha));
}

// ---- Defaults -------------------------------------------------------------------------------

void VudIvaConf::inicializaValoresPadrao()
{
    // Goes through the table of settings, works out each default and stores it with setConfigStr.
    // Current values of those settings are overwritten.
    Poco::Logger& log = loggerDe("inicializaValoresPadrao");
    // Tested before the loop, and answered with an exception, because setConfigStr just returns
    // when writing is blocked and the caller would take the defaults as stored.
    if (virtualizado_) {
        poco_fatal(log, "Não é possível criar arquivo de configuração com virtualização.");
        throw ExcecaoConfig(0);
    }
    using Configuracoes::Padrao;
    using Configuracoes::Tipo;
    for (const Configuracoes::Linha& l : Configuracoes::kLinhas) {
        std::string valor;
        // origem has two roles: the name of an installation property for the Propriedade cases,
        // the default itself for Valor. A new kind of default without a case here would be stored
        // as empty text.
        switch (l.padrao) {
        case Padrao::Nenhum:
            // Moves on to the next line of the table, leaving this setting's row untouched.
            continue;
        case Padrao::Propriedade:
            valor = InstallConf::getValue(l.origem);
            break;
        case Padrao::PropriedadeUm:
            // Anything but exactly "1", including "true" and an empty property, becomes "0", so
            // getConfigBool can always parse the default.
            valor = InstallConf::getValue(l.origem) == "1" ? "1" : "0";
            break;
        case Padrao::Valor:
            valor = l.origem;
            break;
        case Padrao::Agora:
            valor = Poco::NumberFormatter::format(Poco::DateTime().timestamp().epochMicroseconds());
            break;
        }
        if (l.tipo == Tipo::Porta) {
            // An installation without a proxy port (or with one that is not a number) gets port
            // 0, so that a new database always receives all of its defaults.
            int porta = 0;
            // An empty port skips the parse and gives 0 without a warning, while "abc" gives the
            // warning and 0. The reset below avoids relying on what a failed parse left in porta.
            if (!valor.empty() && !Poco::NumberParser::tryParse(valor, porta, ',')) {
                poco_warning(log, "Porta do proxy inválida nas propriedades da instalação: " + valor);
                porta = 0;
            }
            // The cast keeps the stored number between 0 and 65535, the range that getProxyPorta
            // returns.
            valor = Poco::NumberFormatter::format(static_cast<unsigned short>(porta));
        } else if (l.tipo == Tipo::Protegido) {
            // setConfigStr does not encrypt, so this must happen first, or the getter would try to
            // decrypt plain text.
            valor = protege(l, valor);
        }
        setConfigStr(l.nome, valor);
    }
    // The loop may have changed both URLs without going through setUrlWs and setUrlPortal, which
    // otherwise do this.
    descartaKmsService();
    descartaPortalWs();
}

} // namespace Qor::KMS::Conf
