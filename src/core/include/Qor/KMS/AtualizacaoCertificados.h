#pragma once

#include <Qor/Export.h>
#include <Qor/KMS/API/Credenciais/Credencial.h>

#include <cstdint>
#include <list>
#include <string>
#include <vector>

namespace Qor::KMS::API {
class Chave;
class Compartimento;
} // namespace Qor::KMS::API

// The report the desktop manager logs after it refreshed an account's certificates: snapshots
// of compartments and keys, their comparison, the decision about the user's message, and the
// report lines, with personal documents masked. Pure functions: no state, no store, no I/O.
namespace Qor::KMS::AtualizacaoCertificados {

// X(enumerator, value): each enumerator is spelt as its report text.
#define QOR_KMS_ATUALIZACAO_MOTIVOS(X)                                                           \
    X(abertura, 0)                                                                               \
    X(botao_atualizar, 1)                                                                        \
    X(importacao, 2)                                                                             \
    X(remocao_conta, 3)                                                                          \
    X(checagem_vinculo, 4)

#define QOR_KMS_ATUALIZACAO_TIPOS_MODIFICACAO(X)                                                 \
    X(certificado_incluido, 0)                                                                   \
    X(certificado_removido, 1)                                                                   \
    X(certificado_trocado, 2)                                                                    \
    X(politica_incluida, 3)                                                                      \
    X(politica_removida, 4)                                                                      \
    X(politica_alterada, 5)                                                                      \
    X(compartimento_incluido, 6)                                                                 \
    X(compartimento_removido, 7)                                                                 \
    X(tipo_credencial_alterado, 8)                                                               \
    X(titular_alterado, 9)                                                                       \
    X(vinculo_alterado, 10)                                                                      \
    X(identificador_chave_alterado, 11)                                                          \
    X(validade_vinculo_alterada, 12)

#define QOR_KMS_ATUALIZACAO_ENUMERADOR(NOME, VALOR) NOME = VALOR,

// Why the certificates were refreshed.
enum Motivo : std::uint32_t { QOR_KMS_ATUALIZACAO_MOTIVOS(QOR_KMS_ATUALIZACAO_ENUMERADOR) };

// What changed between two snapshots.
enum TipoModificacao : std::uint32_t { QOR_KMS_ATUALIZACAO_TIPOS_MODIFICACAO(QOR_KMS_ATUALIZACAO_ENUMERADOR) };

#undef QOR_KMS_ATUALIZACAO_ENUMERADOR

struct KEYHUB_API EstadoChave {
    std::string uuid;
    std::string identificador;
    bool possuiCertificado = false;
    std::vector<unsigned char> certificadoDer;
    bool possuiRestricaoUso = false;
    std::string produtoRestricaoUso;
    // Seconds since the epoch; 0 when unknown.
    std::int64_t validadeVinculo = 0;
    // Common name of the certificate's subject.
    std::string titular;
    // Serial number in upper-case hexadecimal, as the INTEGER's content octets.
    std::string serie;
    // End of the certificate's validity, seconds since the epoch (UTC); 0 without certificate.
    std::int64_t validade = 0;
};

struct KEYHUB_API EstadoCompartimento {
    std::string uuid;
    std::string identificador;
    API::Credenciais::Credencial::Tipo tipo = API::Credenciais::Credencial::INDEFINIDO;
    std::string titularNome;
    std::string titularCpfCnpj;
    std::string vinculoRazaoSocial;
    std::string vinculoCnpj;
    // Set by the caller: the keys below were read from the service.
    bool chavesObtidas = false;
    // Set by the caller: the compartment was removed during the run.
    bool removido = false;
    std::list<EstadoChave> chaves;
};

struct KEYHUB_API Modificacao {
    TipoModificacao tipo = certificado_incluido;
    std::string compartimento;
    std::string chave;
    std::string detalhe;
};

struct KEYHUB_API DecisaoMensagem {
    bool exibir = false;
    std::string motivo;
};

KEYHUB_API EstadoChave estadoDe(const API::Chave& chave);
// Empty key list, both flags false.
KEYHUB_API EstadoCompartimento estadoDe(const API::Compartimento& compartimento);

// The changes of one account between the snapshots before and after a refresh.
KEYHUB_API std::list<Modificacao> comparaConta(const std::list<EstadoCompartimento>& antes,
                                               const std::list<EstadoCompartimento>& depois);

KEYHUB_API DecisaoMensagem decideMensagem(Motivo motivo, bool cancelada, bool somenteLeitura,
                                          bool restricaoIndisponivel, std::uint64_t modificacoes);

KEYHUB_API std::string linhaInicio(Motivo motivo, std::uint64_t contas);
KEYHUB_API std::string linhaChave(const std::string& conta, const EstadoCompartimento& compartimento,
                                  const EstadoChave& chave);
KEYHUB_API std::string linhaModificacao(const std::string& conta, const Modificacao& modificacao,
                                        bool primeiraSincronizacao);
KEYHUB_API std::string linhaContaNaoAtualizada(const std::string& conta, const std::string& motivo);
KEYHUB_API std::string linhaFim(const std::string& resultado, std::uint64_t modificacoes,
                                std::uint64_t contasAtualizadas, std::uint64_t contas,
                                const DecisaoMensagem& decisao, bool nadaGravado);

// A CPF or CNPJ (with or without punctuation) reduced to its middle digits; any other text
// unchanged.
KEYHUB_API std::string mascaraDocumento(const std::string& texto);
// A certificate holder's name without the ": <11 or 14 digits>" that ends it.
KEYHUB_API std::string nomeSemDocumento(const std::string& nome);

} // namespace Qor::KMS::AtualizacaoCertificados
