#pragma once

#include <Qor/Export.h>
#include <Qor/KMS/API/Certificado.h>
#include <Qor/KMS/API/Chave.h>
#include <Qor/KMS/API/Compartimento.h>
#include <Qor/KMS/API/ConfiguracaoServico.h>
#include <Qor/KMS/API/Credenciais/TokenAssinatura.h>
#include <Qor/KMS/Conf/TokenAssinaturaComValidade.h>
#include <Qor/KMS/Conf/UsuarioKMS.h>
#include <Qor/KMS/Conf/WebLogCtx.h>
#include <Qor/KMS/Web/ConfiguracaoProxy.h>
#include <Qor/KMS/Web/ParametrosSSL.h>

#include <Poco/Path.h>
#include <Poco/Timestamp.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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

    // The process's store, built on first use and never destroyed (a host's thread may still use
    // it while the process exits); a failed build is tried again by the next call. The argument
    // is not used.
    static VudIvaConf& getInstance(bool naoUsado = false);
    // Whether the process's exit (or keyhub's unload) came to the objects made with the store:
    // a static object made before it (a module's) then knows that it ends with the process.
    static bool processoTerminando();

    // Start-up: logging, a new database from the template when there is none, schema migration,
    // purge of expired tokens. Callers use getInstance.
    VudIvaConf();
    virtual ~VudIvaConf();
    VudIvaConf(const VudIvaConf&) = delete;
    VudIvaConf& operator=(const VudIvaConf&) = delete;

    // ---- Locations ------------------------------------------------------------------------
    // The per-user data folder, ending in a separator; needs no store and opens no database.
    static std::string diretorioConfig();
    // The same folder under another per-user data folder (another user's, for a program that
    // runs with administrative rights on that user's behalf).
    static std::string diretorioConfig(const std::string& dadosDoUsuario);
    std::string dbPath() const;
    // True in a virtualised installation: the database is read-only and logging is off.
    bool iNetCacheVirtualized() const;

    // ---- Sessions -------------------------------------------------------------------------
    // The calling thread's session, opened on its first use and kept until the thread ends.
    SessaoPtr getDbSession() const;
    // Releases the session pool, which nothing fills; open sessions stay usable.
    void resetSessionPool();

    // ---- Schema ---------------------------------------------------------------------------
    static constexpr unsigned int kVersaoAtual = 11;
    // The stored "versaoBD", decimal digits only; a missing row, or any other text, throws
    // Poco::SyntaxException naming the file and what the user can do.
    unsigned int versaoInterna() const;
    // A stored version text as a number: decimal digits only, within the type's range; nothing
    // for any other text.
    static std::optional<unsigned int> versaoLegivel(const std::string& texto);
    // The copy kept of a database of a newer version that this process's start replaced with a
    // new one ("db.db.<version>.bak" beside it, readable by the user only); empty when the start
    // replaced none. The manager tells the user where the old accounts and keys are.
    std::string copiaDoBancoSubstituido() const;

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
    // From now on the log's lines are written by a thread of their own, so that a caller pays
    // only for queueing its line (a module inside a host, from its initialisation); a line waits
    // at most a fraction of a second. The process's exit, the unloading of keyhub and the crash
    // handler write what is queued.
    static void escreveLogEmSegundoPlano();
    // Writes every queued line now; with `encerraEscritor` the writing thread ends as well, and
    // callers write their own lines again (a module's finalisation: nothing of it may run on).
    static void descarregaLog(bool encerraEscritor = false);
    // While one lives, the lines that the calling thread writes to this process's log file are
    // kept and written with one write when the outermost one ends: for a record of several lines
    // that is built without waiting for anything (a signature's audit lines). Lines of other
    // threads, and of a host's own root channel, are written as they come.
    class KEYHUB_API LinhasJuntas {
    public:
        LinhasJuntas();
        ~LinhasJuntas();
        LinhasJuntas(const LinhasJuntas&) = delete;
        LinhasJuntas& operator=(const LinhasJuntas&) = delete;
    };

    // While one lives, the calling thread's reads of the store look once, at the first of them,
    // whether another connection or process changed the database, and answer from what the
    // thread already read as long as the thread itself writes nothing: for one operation of a
    // module (a signature reads the store several times). Another process's commit is seen by
    // the next operation. Scopes nest; the outermost one counts.
    class KEYHUB_API UmaOperacao {
    public:
        UmaOperacao();
        ~UmaOperacao();
        UmaOperacao(const UmaOperacao&) = delete;
        UmaOperacao& operator=(const UmaOperacao&) = delete;
    };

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

    // A key's usage restriction: only the product its holder chose may use the certificate.
    struct RestricaoDeUso {
        bool possuiRestricao = false;
        std::string produto;
    };

    // Web log: the newest requests of web pages; at most 100 rows after each insert.
    void insertIntoWebLog(const WebLogCtx& ctx);
    // Fills ctx from the newest row whose date_time sorts (as text) before dataHora; no row
    // leaves ctx as it was.
    void selectClosestPreviousWeblog(WebLogCtx& ctx, std::string dataHora);

    // Service clients, built from the settings and cached; true rebuilds. A client handed
    // out stays valid for its holder after it was replaced or dropped here.
    API::ConfiguracaoServico::ConfiguracaoProxy getConfiguracaoProxy();
    Web::ConfiguracaoProxy getConfiguracaoProxyPortal();
    API::ConfiguracaoServico::ParametrosSSL getParametrosSSL();
    Web::ParametrosSSL getParametrosSSLPortal();
    // Readies the web library and the installation's CA bundle, shared by every client of the
    // process, for a request soon to come (Web::TransporteHttps::preparaProcesso). Never throws:
    // what fails here, that request tells.
    static void preparaTransporte() noexcept;
    std::shared_ptr<API::KMSService> getKmsService(bool recriar = false);
    std::shared_ptr<Portal::ClientePortal> getPortalWs(bool recriar = false);
    std::string getTokenAplicacaoPortal();

    // Accounts. The refresh token is kept protected, the account id as entropy.
    void adicionaUsuario(const UsuarioKMS& usuario);
    void alteraTokenUsuario(const std::string& conta, const API::AutenticacaoQOrCloud& autenticacao);
    bool existeUsuario(const std::string& conta, SessaoPtr sessao = {});
    std::list<std::string> getListaUsuarios();
    // Only the refresh token, with expiry 0: the caller renews it before use.
    API::AutenticacaoQOrCloud tokenUsuario(const std::string& conta);
    // The account with its compartments, their keys, tokens and chain links, all or nothing.
    void removeUsuario(const std::string& conta);
    void removeTodosUsuarios();
    std::string userNameDoCompartimento(const API::Compartimento& compartimento);
    std::string userNameDoCompartimento(const std::shared_ptr<API::Compartimento>& compartimento);
    std::string userNameDonoChave(const std::string& uuidChave);
    std::string userNameDonoChave(const API::Chave& chave);

    // The configuration as text for a support report; secrets only as present (1) or not (0).
    std::string obtemConfiguracaoParaDiagnostico();
    static std::string geraSenha(unsigned int tamanho);

    // Compartments. An empty session pointer means the calling thread's session.
    std::list<std::shared_ptr<API::Compartimento>>
    getCompartimentos(bool semIndefinidos, bool comChaves, bool comCadeias,
                      SessaoPtr sessao = {}) const;
    // Never empty: an unknown uuid gives a compartment with only that uuid, kind INDEFINIDO.
    std::shared_ptr<API::Compartimento>
    obtemCompartimento(const std::string& uuid, bool comChaves, bool comCadeias,
                       SessaoPtr sessao = {}) const;
    // Throws ExcecaoIdChaveInvalido for a key that is not stored.
    std::shared_ptr<API::Compartimento> getCompartimentoDaChave(const std::string& uuidChave,
                                                                bool comChaves) const;
    std::shared_ptr<API::Compartimento> getCompartimentoDaChave(const API::Chave& chave,
                                                                bool comChaves) const;
    std::list<std::shared_ptr<API::Compartimento>>
    getCompartimentosUsuario(const std::string& conta, bool comChaves, bool comCadeias) const;
    std::list<std::string> getUuidCompartimentosUsuario(const std::string& conta,
                                                        SessaoPtr sessao = {}) const;
    std::string getUuidCompartimentoFromUuidChave(const std::string& uuidChave);
    std::string titularCompartimentoDaChave(const API::Chave& chave);
    unsigned int numeroCompartimentos(bool semIndefinidos);
    unsigned int numeroCompartimentosUsuario(const std::string& conta);
    // Stores the compartment under the account, then each of its keys.
    void setCompartimento(const API::Compartimento& compartimento, const std::string& conta,
                          SessaoPtr sessao = {});
    void setCompartimentoTipo(const API::Compartimento& compartimento,
                              API::Credenciais::Credencial::Tipo tipo);
    void setTitularVinculoCompartimento(const API::Compartimento& compartimento);
    // The compartment with its keys (their tokens and chain links) and its own tokens.
    void removeCompartimento(const std::string& uuid, SessaoPtr sessao = {});
    void removeCompartimento(const API::Compartimento& compartimento,
                             SessaoPtr sessao = {});
    void removeCompartimentos(const std::string& conta, SessaoPtr sessao = {});

    // Keys.
    bool existeChave(const std::string& uuidChave, SessaoPtr sessao = {}) const;
    // A uuid that is not stored gives a disabled key with only that uuid.
    std::shared_ptr<API::Chave> getChave(const std::string& uuidChave, bool comCadeia) const;
    std::list<std::shared_ptr<API::Chave>> getChaves(std::shared_ptr<API::Compartimento> compartimento,
                                                     bool comCadeia,
                                                     SessaoPtr sessao = {}) const;
    std::list<std::shared_ptr<API::Chave>> getChaves(bool comCadeia) const;
    // False for a key that is not stored.
    bool getChaveAtiva(const std::string& uuidChave, SessaoPtr sessao = {}) const;
    std::set<std::string> getIdentificadoresChave(const std::string& uuidCompartimento) const;
    // The uuids of the compartment's stored keys.
    std::list<std::string> getUuidsChaves(const std::string& uuidCompartimento, SessaoPtr sessao = {}) const;
    std::set<std::string> getIdentificadoresChave(const API::Compartimento& compartimento) const;
    // A key already stored keeps its usage restriction; its chain is stored with it.
    void setChave(const API::Chave& chave, const std::string& uuidCompartimento,
                  SessaoPtr sessao = {});
    void setChaveAtiva(const std::string& uuidChave, bool ativar,
                       SessaoPtr sessao = {});
    void setChaveAtiva(const API::Chave& chave, bool ativar,
                       SessaoPtr sessao = {});
    void setIdentificadorChave(const std::string& uuidChave, const std::string& identificador);
    // The key with its signing tokens and chain links.
    void removeChave(const std::string& uuidChave, SessaoPtr sessao = {});
    void removeChaves(const std::string& uuidCompartimento,
                      SessaoPtr sessao = {});

    // Certificates and chains.
    void atribuiCertificadoAChave(const API::Chave& chave, SessaoPtr sessao = {});
    // Certificate and chain replaced together or not at all.
    void atualizaCertificadoChave(const API::Chave& chave);
    void limpaCertificadoChave(const std::string& uuidChave, SessaoPtr sessao = {});
    void removeCadeia(const std::string& uuidChave, SessaoPtr sessao = {});
    std::list<API::Certificado> getCadeia(const std::string& uuidChave,
                                          SessaoPtr sessao = {}) const;
    std::list<API::Certificado> getCadeia(const API::Chave& chave,
                                          SessaoPtr sessao = {}) const;
    // Throws ExcecaoCertificado when the key has no stored certificate.
    API::Certificado getCertificadoChave(const std::string& uuidChave);
    std::list<std::string> getFingerPrintCadeia(const std::string& uuidChave) const;
    // Fingerprints and Base64 DER texts, index-aligned.
    std::pair<std::vector<std::string>, std::vector<std::string>> getCertificadosAutoridade() const;

    // Signing tokens, kept protected with the token's uuid as entropy. Expiries are seconds
    // since the epoch; a token counts as valid while its expiry is more than 10 s away.
    using ListaTokens = std::list<std::pair<std::string, TokenAssinaturaComValidade>>;
    void tokenAssinatura(const std::string& uuidChave, const API::Credenciais::TokenAssinatura& token,
                         std::int64_t validade, bool qualquerAplicacao);
    void tokenAssinatura(const std::string& uuidCompartimento,
                         const API::Credenciais::TokenAssinatura& token, std::int64_t validade);
    std::shared_ptr<API::Credenciais::TokenAssinatura> tokenAssinatura(const std::string& uuidChave,
                                                                       const std::string& aplicacao);
    // The token of this process's application, else the key's any-application token.
    std::shared_ptr<API::Credenciais::TokenAssinatura> tokenAssinatura(const std::string& uuidChave);
    std::shared_ptr<API::Credenciais::TokenAssinatura>
    tokenAssinaturaCompartimento(const std::string& uuidCompartimento);
    TokenAssinaturaComValidade tokenAssinaturaNaoVencido(const std::string& uuidChave,
                                                         const std::string& aplicacao);
    TokenAssinaturaComValidade tokenAssinaturaCompartimentoNaoVencido(const std::string& uuidCompartimento);
    bool existeTokenAssinatura(const std::string& uuidChave, const std::string& aplicacao);
    bool existeTokenAssinaturaCompartimento(const std::string& uuidCompartimento);
    // 0 when there is no such token.
    std::int64_t validadeToken(const std::string& uuidChave, const std::string& aplicacao) const;
    std::int64_t validadeTokenCompartimento(const std::string& uuidCompartimento) const;
    // The latest expiry of every key's any-application token and of every compartment's token,
    // in one read (the main window refreshes all its indicators at every focus change).
    struct ValidadesTokens {
        std::map<std::string, std::int64_t> chaves;
        std::map<std::string, std::int64_t> compartimentos;
    };
    ValidadesTokens validadesTokens() const;
    ListaTokens tokensAssinatura(bool somenteChavesAtivas);
    ListaTokens tokensAssinaturaCompartimento();
    void removeTokenAssinatura(const std::string& uuidChave, const std::string& aplicacao,
                               SessaoPtr sessao = {});
    void removeTokenAssinatura(const std::string& uuidChave,
                               SessaoPtr sessao = {});
    void removeTokenAssinaturaCompartimento(const std::string& uuidCompartimento,
                                            SessaoPtr sessao = {});
    void removeTokenAssinaturaPorUuid(const std::string& uuidToken,
                                      SessaoPtr sessao = {});

    // Usage restriction and link validity of keys.
    RestricaoDeUso restricaoDeUsoChave(const std::string& uuidChave) const;
    void setRestricaoDeUsoChave(const std::string& uuidChave, bool restrito, const std::string& produto);
    bool suportaRestricaoDeUso() const;
    void setValidadeVinculoChave(const std::string& uuidChave, std::int64_t validade);
    bool suportaValidadeVinculo() const;
    // Earliest link validity among the account's unrestricted keys; 0 when none.
    std::int64_t menorValidadeVinculo(const std::string& conta) const;
    // Claims the account's plan-validity check for the day: true for exactly one caller
    // among all processes; any other answer, or an exception, means not claimed.
    bool reservaChecagemVinculo(const std::string& conta, const std::string& dia);
    void liberaChecagemVinculo(const std::string& conta, const std::string& dia);
    void marcaBaseAtualizacaoCertificados(const std::string& conta);
    bool possuiBaseAtualizacaoCertificados(const std::string& conta) const;


    // The constructor's last start-up step: removes the signing tokens that have expired.
    void removerTokensVencidos();

private:
    // Registers Poco Data's SQLite connector for as long as the store lives, also when the
    // constructor fails half-way.
    struct RegistroConector {
        RegistroConector();
        ~RegistroConector();
    };

    // The session given, or the calling thread's when it is empty.
    SessaoPtr sessaoOuDaThread(const SessaoPtr& sessao) const;
    // The writers' rule: in a virtualised installation logs the notice on the writer's logger
    // and answers true, and the writer returns without touching the database.
    bool escritaBloqueada(Poco::Logger& logger) const;

    static std::string uninitializedBdPath();
    static std::string cacertFilePath();

    // Creates the database from the template when it is missing or empty, once a journal beside
    // it that was not written for it is kept aside.
    void criaBancoSeFaltar();
    void resetaConfiguracoes();
    void inicializaValoresPadrao();
    void versaoGerenciador(const std::string& versao);
    void versaoInterna(unsigned int versao);

    void verificaVersao();
    // versaoInterna, with a damaged file reported as such.
    unsigned int versaoDoArquivo() const;
    // The file's own check (quick_check), with damage reported as versaoDoArquivo reports it.
    void verificaIntegridade() const;
    void guardaBancoMaisNovo(unsigned int versao);
    // An existing database is readable by the user only, whatever older versions made it.
    void fechaBancoAOutrosUsuarios() const;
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
    std::string userNameDoCompartimento(const std::string& uuidCompartimento);
    API::Credenciais::Credencial::Tipo string2Tipo(const std::string& texto) const;
    std::string tipo2string(const API::Credenciais::Credencial::Tipo& tipo) const;
    void preenchePropriedadesChave(std::shared_ptr<API::Chave> chave, const std::string& chavePublica,
                                   const std::string& certificado, bool habilitado, bool restrito,
                                   const std::string& produto,
                                   std::shared_ptr<API::Compartimento> compartimento, bool comCadeia,
                                   SessaoPtr sessao) const;
    // Builds the single-token answer of a row read by uuid and protected value.
    std::shared_ptr<API::Credenciais::TokenAssinatura> abreToken(const std::string& uuid,
                                                                 const std::string& cifrado,
                                                                 const std::string& aplicacao) const;
    ListaTokens listaTokens(const char* operacao, const std::string& sql, bool chave,
                            bool somenteChavesAtivas);
    void gravaToken(const char* operacao, const std::string& sql, const std::string& uuidDono,
                    const API::Credenciais::TokenAssinatura& token, std::int64_t validade,
                    const std::string& aplicacao, const std::string& linha);
    void removeTokens(const char* operacao, const std::string& linha, const std::string& sql,
                      const std::vector<std::string>& valores,
                      SessaoPtr sessao);
    template <typename Cliente, typename Constroi>
    std::shared_ptr<Cliente> clienteEmCache(std::shared_ptr<Cliente>& cache, bool recriar, Constroi&& constroi);
    // Drops the cached clients (the URL changed); holders keep theirs.
    void descartaKmsService();
    void descartaPortalWs();

    mutable std::mutex clientesMutex_; // guards the two cached client pointers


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
    std::string copiaDoBancoSubstituido_;
};

// The certificate's DER encoding in Base64 (standard alphabet, padded, one line).
KEYHUB_API std::string certificadoToBase64(const API::Certificado& certificado);

} // namespace Qor::KMS::Conf
