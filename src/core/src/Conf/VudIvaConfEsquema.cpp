#include <Qor/KMS/Conf/VudIvaConf.h>

#include "VudIvaConfInterno.h"

#include <Qor/KMS/Conf/Excecoes.h>
#include <Qor/KMS/Conf/InstallConf.h>

#include <Qor/KMS/Conf/SessaoDaThread.h>
#include <Qor/KMS/Conf/TravaDoBanco.h>
#include <Qor/Platform/NoDestructor.h>
#include <Qor/Platform/PlatformError.h>
#include <Qor/Platform/PrivateFiles.h>

#include <Poco/Data/SQLite/SQLiteException.h>
#include <Poco/Data/Session.h>
#include <Poco/Data/Transaction.h>
#include <Poco/File.h>
#include <Poco/NumberFormatter.h>

#include <limits>
#include <vector>

namespace Qor::KMS::Conf {

using namespace Poco::Data::Keywords;
using Interno::guardado;
using Interno::loggerDe;

namespace {

const char* const kComoRecuperar =
    "Feche os programas que usam o KMS e restaure uma cópia desse arquivo, ou mova-o para outra pasta para "
    "começar com um banco de dados novo.";

void executa(Poco::Data::Session& sessao, const std::string& sql)
{
    sessao << sql, now;
}

bool nomeDeTabelaValido(const std::string& nome)
{
    for (unsigned char c : nome)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

} // namespace

bool existeColunaNaTabela(Poco::Data::Session& sessao, const std::string& tabela, const std::string& coluna)
{
    if (!nomeDeTabelaValido(tabela)) {
        Poco::Logger& log = Poco::Logger::get("Qor::KMS::Conf::existeColunaNaTabela");
        poco_error(log, "Throw: ExcecaoConfig() Nome de tabela inválido: " + tabela);
        throw ExcecaoConfig(0);
    }
    std::vector<int> numeros;
    std::vector<std::string> nomes;
    std::vector<std::string> tipos;
    std::vector<int> naoNulos;
    std::vector<std::string> padroes;
    std::vector<int> chaves;
    sessao << "PRAGMA table_info(" + tabela + ")", into(numeros), into(nomes), into(tipos), into(naoNulos),
        into(padroes), into(chaves), now;
    for (const std::string& nome : nomes)
        if (nome == coluna)
            return true;
    return false;
}

// ---- Start-up check -------------------------------------------------------------------------

void VudIvaConf::verificaVersao()
{
    if (versaoVerificada_)
        return;
    // The version is read on a connection opened with the lock held, which keeps it to the file
    // that stays at the path. One opened before another process put a new file there would stay
    // on the file replaced, and SQLite's first lock of it takes the new file's journal, of the
    // same name, for one a crash left: while another process commits through that journal, it
    // is rolled into the file replaced and deleted under the commit, which fails; the version
    // read there is then the new file's, and every write of the process fails on the file
    // replaced.
    TravaDoBanco trava(loggerDe("verificaVersao"));
    liberaSessaoDaThread();
    const unsigned int versao = versaoDoArquivo();
    if (versao < kVersaoAtual) {
        // The version's read meets only its own page: damage anywhere else is found before
        // a migration writes into the file.
        verificaIntegridade();
        migraParaVersaoAtual();
    } else if (versao > kVersaoAtual) {
        Poco::Logger& log = loggerDe("verificaVersao");
        poco_critical(log, "Incompatibilidade entre banco de dados:\nAtual: " + Poco::NumberFormatter::format(kVersaoAtual) +
                               "\nArquivo: " + Poco::NumberFormatter::format(versao));
        guardaBancoMaisNovo(versao);
        resetaConfiguracoes();
    }
    // A store made before stores carried an identity gets one, under the lock.
    if (!virtualizado_)
        Interno::identificaBanco(getDbSession(), loggerDe("verificaVersao"));
    versaoVerificada_ = true;
}

std::optional<unsigned int> VudIvaConf::versaoLegivel(const std::string& texto)
{
    // A thousands separator, a sign, a space or a value past the range must not make another
    // version of the text, least of all a newer one whose file would be replaced.
    if (texto.empty() || texto.size() > 10)
        return std::nullopt;
    unsigned long long versao = 0;
    for (char c : texto) {
        if (c < '0' || c > '9')
            return std::nullopt;
        versao = versao * 10 + static_cast<unsigned>(c - '0');
    }
    if (versao > std::numeric_limits<unsigned int>::max())
        return std::nullopt;
    return static_cast<unsigned int>(versao);
}

unsigned int VudIvaConf::versaoInterna() const
{
    const std::string texto = getConfigStr("versaoBD");
    const std::optional<unsigned int> versao = versaoLegivel(texto);
    if (!versao)
        throw Poco::SyntaxException("Not a valid unsigned integer",
                                    "versão '" + texto + "' do banco de dados " + arquivoBanco_ + ". " + kComoRecuperar);
    return *versao;
}

namespace {

// Runs a read of the database; damage that SQLite meets on the way refuses the file.
template <class Leitura>
auto semDano(const std::string& arquivoBanco, Leitura&& leitura)
{
    try {
        return leitura();
    } catch (const Poco::Data::SQLite::CorruptImageException& e) {
        Poco::Logger& log = loggerDe("verificaVersao");
        poco_critical(log, "Banco de dados danificado: " + arquivoBanco + ": " + e.displayText());
        throw ExcecaoConfigArquivoConfDanificado("O banco de dados " + arquivoBanco + " está danificado. " + kComoRecuperar,
                                                 "conf.erro.arquivo.danificado", 0);
    }
}

} // namespace

unsigned int VudIvaConf::versaoDoArquivo() const
{
    return semDano(arquivoBanco_, [this] { return versaoInterna(); });
}

void VudIvaConf::verificaIntegridade() const
{
    semDano(arquivoBanco_, [this] {
        std::string resultado;
        *getDbSession() << "PRAGMA quick_check(1)", into(resultado), now;
        if (resultado != "ok")
            throw Poco::Data::SQLite::CorruptImageException(resultado);
    });
}

std::string VudIvaConf::copiaDoBancoSubstituido() const
{
    return copiaDoBancoSubstituido_;
}

// A database of a newer version holds the accounts, keys and tokens of that version: a user who
// went back one version gets them again by going forward, so the file is kept before the
// template takes its place, read as one consistent state, closed to other users.
void VudIvaConf::guardaBancoMaisNovo(unsigned int versao)
{
    Poco::Logger& log = loggerDe("verificaVersao");
    const std::string copia = arquivoBanco_ + "." + Poco::NumberFormatter::format(versao) + ".bak";
    guardado(log, [&] {
        SessaoPtr sessao = getDbSession();
        // The read lock of the transaction keeps other processes from writing meanwhile.
        Poco::Data::Transaction leitura(*sessao);
        int tabelas = 0;
        *sessao << "SELECT COUNT(*) FROM sqlite_master", into(tabelas), now;
        try {
            Platform::PrivateFiles::copy(arquivoBanco_, copia);
        } catch (const Platform::PlatformError& e) {
            throw Poco::FileException("Cópia do banco de dados de versão mais nova não gravada em " + copia, e.what());
        }
    });
    poco_critical(log, "Banco de dados da versão " + Poco::NumberFormatter::format(versao) + " guardado em " + copia +
                           " antes de ser substituído pelo modelo.");
    copiaDoBancoSubstituido_ = copia;
}

void VudIvaConf::migraParaVersaoAtual()
{
    Poco::Logger& log = loggerDe("migraParaVersaoAtual");
    try {
        // Every step runs in one transaction with the new version: a start that fails or dies
        // half way leaves the database as it was, to be migrated whole by the next start.
        SessaoPtr sessao = getDbSession();
        Poco::Data::Transaction transacao(*sessao);
        const unsigned int versao = versaoInterna();
        const std::string gerenciadorAnterior = versaoGerenciador();
        const std::string gerenciadorAtual = InstallConf::getValue("QOR_GERENCIADOR_KMS_VERSAO");
        poco_information(log, "Versão interna anterior: " + Poco::NumberFormatter::format(versao) +
                                  " Atual: " + Poco::NumberFormatter::format(kVersaoAtual));
        poco_information(log, "Versão anterior: " + gerenciadorAnterior + " Atual: " + gerenciadorAtual);
        versaoGerenciador(gerenciadorAtual);

        // Each version enters the list at its first missing step and runs every later one.
        switch (versao) {
        case 1:
            indexComboBoxPreAutoriza(0);
            [[fallthrough]];
        case 2:
            migracao_table_token_assinatura_uuid_compartimento();
            [[fallthrough]];
        case 3:
        case 4:
            migracao_table_url_restriction();
            [[fallthrough]];
        case 5:
        case 6:
        case 7:
            adiciona_https_URLs();
            [[fallthrough]];
        case 8:
        case 9:
            migracao_chave_restricao_uso();
            [[fallthrough]];
        case 10:
            migracao_chave_validade_vinculo();
            break;
        default:
            break;
        }
        versaoInterna(kVersaoAtual);
        transacao.commit();
    } catch (...) {
        // SQLite ends a transaction by itself after some errors, and the session would still
        // believe it is in one: it is not used again. The answers about the columns go with it.
        liberaSessaoDaThread();
        colunaRestricaoUso_ = -1;
        colunaValidadeVinculo_ = -1;
        throw;
    }
}

// ---- Steps ----------------------------------------------------------------------------------

void VudIvaConf::migracao_table_token_assinatura_uuid_compartimento()
{
    Poco::Logger& log = loggerDe("migracao_table_token_assinatura_uuid_compartimento");
    guardado(log, [&] {
        SessaoPtr sessao = getDbSession();
        // Earlier versions ran these statements one by one, so a file may have stopped between
        // any two of them: the step takes up from the state it finds, losing no token.
        const bool temporaria = existeColunaNaTabela(*sessao, "temp_token_assinatura", "uuid");
        const bool original = existeColunaNaTabela(*sessao, "token_assinatura", "uuid");
        if (!temporaria && original && existeColunaNaTabela(*sessao, "token_assinatura", "uuid_compartimento")) {
            poco_information(log, "Tabela token_assinatura já migrada.");
            return;
        }
        if (!temporaria)
            executa(*sessao,
                    "CREATE TABLE temp_token_assinatura(uuid TEXT PRIMARY KEY,id_chave TEXT,uuid_compartimento "
                    "TEXT,token_cifrado TEXT NOT NULL,validade timestamp NOT NULL,aplicacao TEXT NOT NULL,FOREIGN "
                    "KEY(id_chave) REFERENCES chave_usuario(uuid) ON DELETE CASCADE,FOREIGN KEY(uuid_compartimento) "
                    "REFERENCES compartimento(uuid) ON DELETE CASCADE);");
        else
            poco_information(log, std::string("Migração de token_assinatura interrompida retomada: ") +
                                      (original ? "cópia temporária ao lado da tabela." : "tabela já removida."));
        if (original || !temporaria) {
            // A copy left beside the table holds the same rows or none: those already there stay.
            executa(*sessao, "INSERT OR IGNORE INTO temp_token_assinatura(uuid, id_chave, token_cifrado, validade, "
                             "aplicacao) SELECT uuid, id_chave, token_cifrado, validade, aplicacao FROM "
                             "token_assinatura;");
            executa(*sessao, "DROP TABLE token_assinatura;");
        }
        // With the table gone, the copy holds the migrated rows.
        executa(*sessao, "ALTER TABLE temp_token_assinatura RENAME TO token_assinatura;");
    });
}

void VudIvaConf::migracao_table_url_restriction()
{
    Poco::Logger& log = loggerDe("migracao_table_url_restriction");
    guardado(log, [&] {
        SessaoPtr sessao = getDbSession();
        executa(*sessao, "CREATE TABLE IF NOT EXISTS weblog(id_weblog INTEGER PRIMARY KEY AUTOINCREMENT,date_time "
                         "TEXT NOT NULL,pid TEXT NOT NULL,window TEXT NOT NULL,url TEXT NOT NULL);");
        executa(*sessao, "CREATE TRIGGER IF NOT EXISTS weblog_cleanup AFTER INSERT ON weblog WHEN (SELECT COUNT(*) "
                         "FROM weblog) > 199\nBEGIN\nDELETE FROM weblog \nWHERE id_weblog IN (SELECT id_weblog FROM "
                         "weblog ORDER BY id_weblog ASC LIMIT 100);\nEND;");
    });
}

void VudIvaConf::adiciona_https_URLs()
{
    Poco::Logger& log = loggerDe("adiciona_https_URLs");
    guardado(log, [&] {
        SessaoPtr sessao = getDbSession();
        for (const char* nome : {"kms.url", "portal.url", "proxy.url"})
            executa(*sessao, std::string("UPDATE configuracao SET valor = 'https://' || valor WHERE nome = '") + nome +
                                 "' AND valor != '' AND valor NOT LIKE 'https://%';");
    });
}

void VudIvaConf::migracao_chave_restricao_uso()
{
    static const Platform::NoDestructor<PassoDeColunas> passo(PassoDeColunas{
        "migracao_chave_restricao_uso",
        {{"possui_restricao_uso", "BOOLEAN NOT NULL DEFAULT(0)"}, {"produto_restricao_uso", "TEXT NOT NULL DEFAULT('')"}},
        "Virtualizado (banco read-only): não é possível criar possui_restricao_uso. Restrição de uso de certificado "
        "fica DESLIGADA nesta instalação.",
        "Colunas de restrição de uso criadas por outro processo em paralelo: "});
    adicionaColunas(*passo, colunaRestricaoUso_);
}

void VudIvaConf::migracao_chave_validade_vinculo()
{
    static const Platform::NoDestructor<PassoDeColunas> passo(PassoDeColunas{
        "migracao_chave_validade_vinculo",
        {{"validade_vinculo", "INTEGER NOT NULL DEFAULT(0)"}},
        "Virtualizado (banco read-only): não é possível criar validade_vinculo. Aviso de vencimento do vínculo fica "
        "DESLIGADO nesta instalação.",
        "Coluna validade_vinculo criada por outro processo em paralelo: "});
    adicionaColunas(*passo, colunaValidadeVinculo_);
}

// The two steps that add optional columns to chave_usuario. They test the read-only mode
// themselves, and they tolerate another process that adds the same columns at the same moment.
void VudIvaConf::adicionaColunas(const PassoDeColunas& passo, std::atomic<int>& resposta)
{
    Poco::Logger& log = loggerDe(passo.operacao);
    guardado(log, [&] {
        SessaoPtr sessao = getDbSession();
        const auto todasExistem = [&] {
            for (const auto& coluna : passo.colunas)
                if (!existeColunaChaveUsuario(sessao, coluna.first))
                    return false;
            return true;
        };
        const std::string primeira = passo.colunas.front().first;
        if (todasExistem()) {
            poco_information(log, "Coluna " + primeira + " já existe em chave_usuario. Migração ignorada.");
            resposta = 1;
            return;
        }
        if (virtualizado_) {
            poco_warning(log, passo.virtualizado);
            resposta = 0;
            return;
        }
        try {
            for (const auto& [coluna, declaracao] : passo.colunas) {
                if (existeColunaChaveUsuario(sessao, coluna))
                    continue;
                executa(*sessao, "ALTER TABLE chave_usuario ADD COLUMN " + coluna + " " + declaracao + ";");
                poco_information(log, "Coluna " + coluna + " adicionada em chave_usuario.");
            }
            resposta = 1;
        } catch (const Poco::Exception& e) {
            if (!todasExistem())
                throw;
            poco_information(log, passo.paralelo + e.displayText());
            resposta = 1;
        }
    });
}

// ---- Optional columns -----------------------------------------------------------------------

bool VudIvaConf::existeColunaChaveUsuario(SessaoPtr sessao, const std::string& coluna) const
{
    return existeColunaNaTabela(*sessao, "chave_usuario", coluna);
}

bool VudIvaConf::existeColunaRestricaoUso(SessaoPtr sessao) const
{
    return existeColunaChaveUsuario(sessao, "possui_restricao_uso") &&
           existeColunaChaveUsuario(sessao, "produto_restricao_uso");
}

bool VudIvaConf::colunaRestricaoUsoDisponivel(SessaoPtr sessao) const
{
    if (colunaRestricaoUso_ < 0)
        colunaRestricaoUso_ = existeColunaRestricaoUso(sessaoOuDaThread(sessao)) ? 1 : 0;
    return colunaRestricaoUso_ == 1;
}

bool VudIvaConf::colunaValidadeVinculoDisponivel(SessaoPtr sessao) const
{
    if (colunaValidadeVinculo_ < 0)
        colunaValidadeVinculo_ = existeColunaChaveUsuario(sessaoOuDaThread(sessao), "validade_vinculo") ? 1 : 0;
    return colunaValidadeVinculo_ == 1;
}

} // namespace Qor::KMS::Conf
