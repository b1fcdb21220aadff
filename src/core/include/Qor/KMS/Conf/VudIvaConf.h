#pragma once

#include <Qor/Export.h>

#include <Poco/Path.h>
#include <Poco/Timestamp.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Poco {
class Logger;
namespace Data {
class Session;
class SessionPool;
} // namespace Data
} // namespace Poco

namespace Qor::KMS::API {
class KMSService;
}
namespace Qor::Portal {
class ClientePortal;
}

namespace Qor::KMS::Conf {

// Whether the table has the column (names compared exactly). The table name must be made of
// ASCII letters, digits and underscores; any other name throws ExcecaoConfig before any
// statement runs.
KEYHUB_API bool existeColunaNaTabela(Poco::Data::Session& sessao, const std::string& tabela,
                                     const std::string& coluna);

// The one configuration and database object of a process: settings, accounts, compartments,
// keys, signing tokens and web-log rows in the user's SQLite database, shared with every other
// process of the user through that file alone.
class KEYHUB_API VudIvaConf {
public:
    using SessaoPtr = std::shared_ptr<Poco::Data::Session>;

    // The process's store, built on first use; a failed build is tried again by the next call.
    // The argument is not used.
    static VudIvaConf& getInstance(bool naoUsado = false);

    // Start-up: logging, migration of older installations, template copy, schema migration,
    // purge of expired tokens. Callers use getInstance.
    VudIvaConf();
    virtual ~VudIvaConf();
    VudIvaConf(const VudIvaConf&) = delete;
    VudIvaConf& operator=(const VudIvaConf&) = delete;

    // ---- Locations ------------------------------------------------------------------------
    // The per-user data folder, ending in a separator; needs no store and opens no database.
    static std::string diretorioConfig();
    std::string dbPath() const;
    // True in a virtualised installation: the database is read-only and logging is off.
    bool iNetCacheVirtualized() const;

    // ---- Sessions -------------------------------------------------------------------------
    // The calling thread's session, opened on its first use and kept until the thread ends.
    SessaoPtr getDbSession() const;
    // The session given, or the calling thread's when it is empty.
    SessaoPtr sessaoOuDaThread(const SessaoPtr& sessao) const;
    // Releases the session pool, which nothing fills; open sessions stay usable.
    void resetSessionPool();
    // The writers' rule: in a virtualised installation logs the notice on the writer's logger
    // and answers true, and the writer returns without touching the database.
    bool escritaBloqueada(Poco::Logger& logger) const;

    // ---- Schema ---------------------------------------------------------------------------
    static constexpr unsigned int kVersaoAtual = 11;
    // The stored "versaoBD"; a missing or non-numeric row throws Poco::SyntaxException.
    unsigned int versaoInterna() const;

    // ---- Log ------------------------------------------------------------------------------
    void configureLog();
    // The folder of this process's log file; empty when it writes none.
    std::string logPath() const;
    // The whole current log file; empty when it cannot be read.
    std::string obtemConteudoLog() const;
    // The level of the core's root logger (Poco priority; 0 when logging is off).
    static int nivelLog();
    // True when the logger is the core's own root logger.
    static bool ehRaizDoLogDoCore(const Poco::Logger& logger);
    // Hands a message of a module with its own loggers to the core's root logger. Never throws.
    static void registraLogDeOutroModulo(const std::string& fonte, const std::string& texto, int prioridade,
                                         const char* arquivo, int linha);

    // ---- Settings -------------------------------------------------------------------------
    // A missing row reads as ""; numbers and bools of a missing or non-numeric row throw
    // Poco::SyntaxException.
    std::string getConfigStr(const std::string& nome) const;
    void setConfigStr(const std::string& nome, const std::string& valor);
    unsigned int getConfigInt(const std::string& nome) const;
    void setConfigInt(const std::string& nome, unsigned int valor);
    unsigned long long getConfigUInt64(const std::string& nome) const;
    void setConfigUInt64(const std::string& nome, unsigned long long valor);
    bool getConfigBool(const std::string& nome) const;
    void setConfigBool(const std::string& nome, bool valor);

    unsigned int atualizacao_intervalo() const;
    void atualizacao_intervalo(unsigned int dias);
    Poco::Timestamp atualizacao_ultima() const;
    void atualizacao_ultima(const Poco::Timestamp& instante);
    bool atualizacao_verificar() const;
    void atualizacao_verificar(bool verificar);
    bool autoPreencherDescricao() const;
    void autoPreencherDescricao(bool valor);
    bool autoPreencherDescricaoArquivo() const;
    void autoPreencherDescricaoArquivo(bool valor);
    bool autoPreencherDescricaoEMail() const;
    void autoPreencherDescricaoEMail(bool valor);
    bool autoPreencherPreAutorizacao() const;
    void autoPreencherPreAutorizacao(bool valor);
    bool relatorioErroConfig() const;
    void relatorioErroConfig(bool valor);
    bool relatorioErroLogs() const;
    void relatorioErroLogs(bool valor);
    bool relatorioErroSO() const;
    void relatorioErroSO(bool valor);
    unsigned int indexComboBoxPreAutoriza() const;
    void indexComboBoxPreAutoriza(unsigned int indice);
    std::string versaoGerenciador() const;

    std::string getUrlWs() const;
    void setUrlWs(const std::string& url);
    std::string getUrlPortal() const;
    void setUrlPortal(const std::string& url);
    unsigned int getWSTimeout() const;
    void setWSTimeout(unsigned int segundos);

    bool getProxyUtilizar() const;
    void setProxyUtilizar(bool utilizar);
    bool getProxyConfiguracaoSO() const;
    void setProxyConfiguracaoSO(bool usarSO);
    std::string getProxyURL() const;
    void setProxyURL(const std::string& url);
    unsigned short getProxyPorta() const;
    void setProxyPorta(unsigned short porta);
    // The proxy login and password are kept protected for the current user.
    std::string getProxyLogin() const;
    void setProxyLogin(const std::string& login);
    std::string getProxySenha() const;
    void setProxySenha(const std::string& senha);

    // Records: accounts, compartments, keys, certificates, tokens, web log, service clients

    // The constructor's last start-up step: removes the signing tokens that have expired.
    void removerTokensVencidos();

private:
    // Registers Poco Data's SQLite connector for as long as the store lives, also when the
    // constructor fails half-way.
    struct RegistroConector {
        RegistroConector();
        ~RegistroConector();
    };

    static std::string uninitializedBdPath();
    static std::string cacertFilePath();

    void resetaConfiguracoes();
    void inicializaValoresPadrao();
    void versaoGerenciador(const std::string& versao);
    void versaoInterna(unsigned int versao);

    void verificaVersao();
    void migraParaVersaoAtual();
    void migracao_table_token_assinatura_uuid_compartimento();
    void migracao_table_url_restriction();
    void adiciona_https_URLs();
    void migracao_chave_restricao_uso();
    void migracao_chave_validade_vinculo();
    struct PassoDeColunas {
        const char* operacao;
        std::vector<std::pair<std::string, std::string>> colunas; // name, declaration
        std::string virtualizado;
        std::string paralelo;
    };
    void adicionaColunas(const PassoDeColunas& passo, std::atomic<int>& resposta);

    bool existeColunaChaveUsuario(SessaoPtr sessao, const std::string& coluna) const;
    bool existeColunaRestricaoUso(SessaoPtr sessao) const;
    bool colunaRestricaoUsoDisponivel(SessaoPtr sessao) const;
    bool colunaValidadeVinculoDisponivel(SessaoPtr sessao) const;

    // Records (private): accounts, compartments, keys, certificates, tokens, web log, service clients

    RegistroConector registroConector_;
    bool virtualizado_ = false;
    Poco::Path arquivoLog_;
    std::shared_ptr<API::KMSService> kmsService_;
    std::shared_ptr<Portal::ClientePortal> portalWs_;
    std::unique_ptr<Poco::Data::SessionPool> sessionPool_;
    mutable std::atomic<int> colunaRestricaoUso_{-1};
    mutable std::atomic<int> colunaValidadeVinculo_{-1};
    std::string arquivoBanco_;
    bool versaoVerificada_ = false;
};

} // namespace Qor::KMS::Conf
