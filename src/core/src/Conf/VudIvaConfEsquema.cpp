#include <Qor/KMS/Conf/VudIvaConf.h>

#include "VudIvaConfInterno.h"

#include <Qor/KMS/Conf/Excecoes.h>
#include <Qor/KMS/Conf/InstallConf.h>

#include <Poco/Data/Session.h>
#include <Poco/NumberFormatter.h>

#include <vector>

namespace Qor::KMS::Conf {

using namespace Poco::Data::Keywords;
using Interno::guardado;
using Interno::loggerDe;

namespace {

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
    const unsigned int versao = versaoInterna();
    if (versao < kVersaoAtual) {
        migraParaVersaoAtual();
    } else if (versao > kVersaoAtual) {
        Poco::Logger& log = loggerDe("verificaVersao");
        poco_critical(log, "Incompatibilidade entre banco de dados:\nAtual: " + Poco::NumberFormatter::format(kVersaoAtual) +
                               "\nArquivo: " + Poco::NumberFormatter::format(versao));
        resetaConfiguracoes();
    }
    versaoVerificada_ = true;
}

void VudIvaConf::migraParaVersaoAtual()
{
    Poco::Logger& log = loggerDe("migraParaVersaoAtual");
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
}

// ---- Steps ----------------------------------------------------------------------------------

void VudIvaConf::migracao_table_token_assinatura_uuid_compartimento()
{
    Poco::Logger& log = loggerDe("migracao_table_token_assinatura_uuid_compartimento");
    guardado(log, [&] {
        SessaoPtr sessao = getDbSession();
        executa(*sessao,
                "CREATE TABLE temp_token_assinatura(uuid TEXT PRIMARY KEY,id_chave TEXT,uuid_compartimento "
                "TEXT,token_cifrado TEXT NOT NULL,validade timestamp NOT NULL,aplicacao TEXT NOT NULL,FOREIGN "
                "KEY(id_chave) REFERENCES chave_usuario(uuid) ON DELETE CASCADE,FOREIGN KEY(uuid_compartimento) "
                "REFERENCES compartimento(uuid) ON DELETE CASCADE);");
        executa(*sessao, "INSERT INTO temp_token_assinatura(uuid, id_chave, token_cifrado, validade, aplicacao) "
                         "SELECT uuid, id_chave, token_cifrado, validade, aplicacao FROM token_assinatura;");
        executa(*sessao, "DROP TABLE token_assinatura;");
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
    static const PassoDeColunas passo{
        "migracao_chave_restricao_uso",
        {{"possui_restricao_uso", "BOOLEAN NOT NULL DEFAULT(0)"}, {"produto_restricao_uso", "TEXT NOT NULL DEFAULT('')"}},
        "Virtualizado (banco read-only): não é possível criar possui_restricao_uso. Restrição de uso de certificado "
        "fica DESLIGADA nesta instalação.",
        "Colunas de restrição de uso criadas por outro processo em paralelo: "};
    adicionaColunas(passo, colunaRestricaoUso_);
}

void VudIvaConf::migracao_chave_validade_vinculo()
{
    static const PassoDeColunas passo{
        "migracao_chave_validade_vinculo",
        {{"validade_vinculo", "INTEGER NOT NULL DEFAULT(0)"}},
        "Virtualizado (banco read-only): não é possível criar validade_vinculo. Aviso de vencimento do vínculo fica "
        "DESLIGADO nesta instalação.",
        "Coluna validade_vinculo criada por outro processo em paralelo: "};
    adicionaColunas(passo, colunaValidadeVinculo_);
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
