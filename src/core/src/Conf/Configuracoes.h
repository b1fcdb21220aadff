#pragma once

// The one table of the settings rows of "configuracao": name, type, default and where the
// default comes from. The defaults are written in the table's order; the accessors of
// VudIvaConf name their row by its id.

#include <cstddef>
#include <string>

namespace Qor::KMS::Conf::Configuracoes {

enum class Tipo {
    Texto,
    Inteiro,   // unsigned 32-bit, decimal
    Inteiro64, // unsigned 64-bit, decimal
    Booleano,  // "1" / "0"
    Instante,  // microseconds since 1970 (a Poco::Timestamp)
    Porta,     // unsigned 16-bit, decimal
    Protegido, // kept protected for the current user; never logged
};

enum class Padrao {
    Nenhum,           // no default row
    Propriedade,      // the installation property named by origem
    PropriedadeUm,    // "1" exactly when the installation property is the text "1"
    Valor,            // the text origem itself
    Agora,            // the current time
};

// X(id, name, type, default, origin, entropy of a protected value)
#define KEYHUB_CONFIGURACOES(X)                                                                     \
    X(VersaoGerenciador, "versaoKMS", Texto, Propriedade, "QOR_GERENCIADOR_KMS_VERSAO", "")         \
    X(UrlWs, "kms.url", Texto, Propriedade, "WEB_SERVICE_KMS", "")                                  \
    X(UrlPortal, "portal.url", Texto, Propriedade, "WEB_SERVICE_PORTAL", "")                        \
    X(ProxyUtilizar, "proxy.ativado", Booleano, PropriedadeUm, "PROXY_HABILITAR_WIN", "")           \
    X(ProxyConfiguracaoSO, "proxy.confSO", Booleano, PropriedadeUm, "PROXY_WINDOWS", "")            \
    X(ProxyURL, "proxy.url", Texto, Propriedade, "PROXY_URL", "")                                   \
    X(ProxyPorta, "proxy.porta", Porta, Propriedade, "PROXY_PORTA", "")                             \
    X(ProxyLogin, "proxy.login", Protegido, Propriedade, "PROXY_LOGIN", "vimbaKestu")               \
    X(ProxySenha, "proxy.senha", Protegido, Propriedade, "PROXY_SENHA", "vimbaRolpe")               \
    X(AtualizacaoIntervalo, "atualizacao.intervalo", Inteiro, Valor, "7", "")                       \
    X(AtualizacaoVerifica, "atualizacao.verifica", Booleano, Valor, "1", "")                        \
    X(AtualizacaoUltima, "atualizacao.ultima", Instante, Agora, "", "")                             \
    X(WSTimeout, "ws.timeout", Inteiro, Valor, "10", "")                                            \
    X(AutoPreencher, "descricaoAssinatura.autoPreencher", Booleano, Valor, "1", "")                 \
    X(AutoPreencherArquivo, "descricaoAssinatura.arquivo", Booleano, Valor, "1", "")                \
    X(AutoPreencherEMail, "descricaoAssinatura.tituloEmail", Booleano, Valor, "1", "")              \
    X(AutoPreencherPreAutorizacao, "descricaoAssinatura.preAutorizacao", Booleano, Valor, "1", "")  \
    X(RelatorioSO, "relatorioSuporte.so", Booleano, Valor, "1", "")                                 \
    X(RelatorioLogs, "relatorioSuporte.logs", Booleano, Valor, "1", "")                             \
    X(RelatorioConfig, "relatorioSuporte.config", Booleano, Valor, "1", "")                         \
    X(IndexPreAutoriza, "combox_index.preautoriza", Inteiro, Valor, "1", "")                        \
    X(VersaoBD, "versaoBD", Inteiro, Valor, "11", "")                                               \
    X(ChecagemVinculo, "vinculo_politica.checagem.", Texto, Nenhum, "", "")                         \
    X(BaseAtualizacaoCertificados, "atualizacao_certificados.base.", Texto, Nenhum, "", "")         \
    X(MigracaoStatus, "MIGRACAO_PRE_410_STATUS", Texto, Nenhum, "", "")                             \
    X(MigracaoLimpeza, "MIGRACAO_PRE_410_LIMPEZA", Texto, Nenhum, "", "")

enum class Id {
#define KEYHUB_CONFIGURACAO_ID(id, nome, tipo, padrao, origem, entropia) id,
    KEYHUB_CONFIGURACOES(KEYHUB_CONFIGURACAO_ID)
#undef KEYHUB_CONFIGURACAO_ID
};

struct Linha {
    Id id;
    const char* nome; // for the two rows that end in ".", the prefix of a per-account name
    Tipo tipo;
    Padrao padrao;
    const char* origem;
    const char* entropia;
};

inline constexpr Linha kLinhas[] = {
#define KEYHUB_CONFIGURACAO_LINHA(id, nome, tipo, padrao, origem, entropia) \
    {Id::id, nome, Tipo::tipo, Padrao::padrao, origem, entropia},
    KEYHUB_CONFIGURACOES(KEYHUB_CONFIGURACAO_LINHA)
#undef KEYHUB_CONFIGURACAO_LINHA
};

inline const Linha& linha(Id id)
{
    return kLinhas[static_cast<std::size_t>(id)];
}

// The row of a setting name; nullptr for a name the table does not hold.
inline const Linha* linhaDoNome(const std::string& nome)
{
    for (const Linha& l : kLinhas)
        if (nome == l.nome)
            return &l;
    return nullptr;
}

} // namespace Qor::KMS::Conf::Configuracoes
