/*
 * Compares two snapshots of an account's compartments and keys, and turns the differences into
 * modifications, a decision on whether to show a message, and lines of text for a log. The API
 * objects are first copied into plain state structures, so the comparison works on values alone.
 * It goes down from account to compartment to key, matching entries by uuid and appending to one
 * output list. The message decision takes the count of modifications, and the closing line takes
 * that decision. Account numbers are masked as the lines are built. Nothing is kept between calls
 * but a constant regular expression.
 */
#include <Qor/KMS/API/Certificado.h>
#include <Qor/KMS/API/Chave.h>
#include <Qor/KMS/API/Compartimento.h>
#include <Qor/KMS/AtualizacaoCertificados.h>
#include <Qor/Platform/NoDestructor.h>

#include <Poco/DateTimeFormatter.h>
#include <Poco/Timestamp.h>

#include <algorithm>
#include <cstdio>
#include <regex>

namespace Qor::KMS::AtualizacaoCertificados {

using API::Credenciais::Credencial;

namespace {

// Pairs a value with the spelling of its own enumerator, so the lists that define the enums also
// feed these tables. Renaming an enumerator therefore changes the text written in the lines.
#define QOR_KMS_ATUALIZACAO_TEXTO(NOME, VALOR) {VALOR, #NOME},

struct TextoDeValor {
    std::uint32_t valor;
    const char* texto;
};

const TextoDeValor MOTIVOS[] = {QOR_KMS_ATUALIZACAO_MOTIVOS(QOR_KMS_ATUALIZACAO_TEXTO)};
const TextoDeValor TIPOS[] = {QOR_KMS_ATUALIZACAO_TIPOS_MODIFICACAO(QOR_KMS_ATUALIZACAO_TEXTO)};

#undef QOR_KMS_ATUALIZACAO_TEXTO

// Scans the table in order and takes the first match. A value absent from it gives an empty text,
// not an error, so a line would read "motivo=" with nothing after it.
template <std::size_t N>
std::string textoDe(const TextoDeValor (&tabela)[N], std::uint32_t valor)
{
    for (const TextoDeValor& linha : tabela)
        if (linha.valor == valor)
            return linha.texto;
    return std::string();
}

std::string nomeTipoModificacao(TipoModificacao tipo)
{
    return textoDe(TIPOS, tipo);
}

std::string prefixaLinhaAtualizacao(const std::string& corpo)
{
    return "AtualizaCertificados: " + corpo;
}

std::string dataUtc(std::int64_t segundos, const char* formato)
{
    return Poco::DateTimeFormatter::format(Poco::Timestamp::fromEpochTime(static_cast<std::time_t>(segundos)),
                                           formato);
}

// Zero stands for no expiry and is never formatted as a date; 86400 gives "02/01/1970".
std::string textoValidade(std::int64_t validade)
{
    return validade == 0 ? "sem validade" : dataUtc(validade, "%d/%m/%Y");
}

// The content octets of a DER INTEGER; anything that does not look like one is taken whole.
std::string serieHexadecimal(const std::vector<unsigned char>& der)
{
    // Stays at zero, so that all octets are printed, unless a complete header is found below.
    std::size_t inicio = 0;
    if (der.size() > 1 && der[0] == 0x02) {
        // A length octet under 0x80 is the length itself; otherwise its low seven bits count the
        // length octets that follow. 02 02 01 0A has a header of 2 and gives "010A"; a second
        // octet of 0x81 makes the header 3. The declared length is not compared with the octets
        // present.
        const std::size_t cabecalho = der[1] < 0x80 ? 2 : 2 + (der[1] & 0x7F);
        if (der.size() >= cabecalho)
            inicio = cabecalho;
    }
    std::string texto;
    // Two hexadecimal digits and the terminator.
    char par[3];
    for (std::size_t i = inicio; i < der.size(); ++i) {
        std::snprintf(par, sizeof par, "%02X", der[i]);
        texto += par;
    }
    return texto;
}

Modificacao modificacao(TipoModificacao tipo, const std::string& compartimento, const std::string& chave = "",
                        const std::string& detalhe = "")
{
    return Modificacao{tipo, compartimento, chave, detalhe};
}

// Appends what changed between two states of the same key. Certificate changes are reported only
// while the restriction is present in both states or absent from both: when it appears or goes
// away, the policy modification alone stands for the event, and a certificate that vanishes with
// it is not counted again. The identifier and the link's validity are compared in either case.
void comparaChave(const std::string& compartimento, const EstadoChave& a, const EstadoChave& d,
                  std::list<Modificacao>& saida)
{
    if (a.possuiRestricaoUso == d.possuiRestricaoUso) {
        if (a.possuiRestricaoUso && a.produtoRestricaoUso != d.produtoRestricaoUso)
            saida.push_back(modificacao(politica_alterada, compartimento, d.uuid));
        if (a.possuiCertificado && !d.possuiCertificado)
            saida.push_back(modificacao(certificado_removido, compartimento, d.uuid));
        else if (a.possuiCertificado && d.possuiCertificado && a.certificadoDer != d.certificadoDer)
            saida.push_back(modificacao(certificado_trocado, compartimento, d.uuid));
        else if (!a.possuiCertificado && d.possuiCertificado)
            saida.push_back(modificacao(certificado_incluido, compartimento, d.uuid));
    } else if (d.possuiRestricaoUso) {
        // The detail looks at the earlier state: it tells that the key had a certificate before
        // the restriction came.
        saida.push_back(modificacao(politica_incluida, compartimento, d.uuid,
                                    a.possuiCertificado ? "certificado bloqueado" : ""));
    } else {
        saida.push_back(modificacao(politica_removida, compartimento, d.uuid));
    }
    if (a.identificador != d.identificador)
        saida.push_back(modificacao(identificador_chave_alterado, compartimento, d.uuid));
    // A validity seen for the first time, from zero to a date, is not a modification. The opposite
    // is, and ends in "-> sem validade".
    if (a.validadeVinculo != 0 && a.validadeVinculo != d.validadeVinculo)
        saida.push_back(modificacao(validade_vinculo_alterada, compartimento, d.uuid,
                                    textoValidade(a.validadeVinculo) + " -> " + textoValidade(d.validadeVinculo)));
}

// The pointer refers to an element of the list given, so it lives no longer than that element.
// With repeated uuids the first one wins; null means none was found.
template <typename T>
const T* primeiroComUuid(const std::list<T>& lista, const std::string& uuid)
{
    const auto it = std::find_if(lista.begin(), lista.end(), [&](const T& e) { return e.uuid == uuid; });
    return it == lista.end() ? nullptr : &*it;
}

// A key that appears or disappears is reported as a certificate included or removed, whether or
// not it holds a certificate.
void comparaChavesDoCompartimento(const EstadoCompartimento& a, const EstadoCompartimento& d,
                                  std::list<Modificacao>& saida)
{
    for (const EstadoChave& depois : d.chaves) {
        if (const EstadoChave* antes = primeiroComUuid(a.chaves, depois.uuid))
            comparaChave(d.uuid, *antes, depois, saida);
        else
            saida.push_back(modificacao(certificado_incluido, d.uuid, depois.uuid));
    }
    for (const EstadoChave& antes : a.chaves)
        if (!primeiroComUuid(d.chaves, antes.uuid))
            saida.push_back(modificacao(certificado_removido, d.uuid, antes.uuid));
}

void comparaCompartimentos(const EstadoCompartimento& a, const EstadoCompartimento& d, std::list<Modificacao>& saida)
{
    // An undefined type in the later state counts as unknown, not as a change.
    if (d.tipo != Credencial::INDEFINIDO && d.tipo != a.tipo)
        saida.push_back(modificacao(tipo_credencial_alterado, d.uuid, "", Credencial::tipoToString(d.tipo)));
    if (a.titularNome != d.titularNome || a.titularCpfCnpj != d.titularCpfCnpj)
        saida.push_back(modificacao(titular_alterado, d.uuid, "", nomeSemDocumento(d.titularNome)));
    if (a.vinculoRazaoSocial != d.vinculoRazaoSocial || a.vinculoCnpj != d.vinculoCnpj)
        saida.push_back(modificacao(vinculo_alterado, d.uuid, "", d.vinculoRazaoSocial));
    // Without this condition, a compartment whose keys were not obtained would have an empty list,
    // and its earlier keys would all be reported as removed.
    if (d.chavesObtidas)
        comparaChavesDoCompartimento(a, d, saida);
}

} // namespace

EstadoChave estadoDe(const API::Chave& chave)
{
    EstadoChave estado;
    estado.uuid = chave.getUuid();
    estado.identificador = chave.getIdentificador();
    estado.possuiRestricaoUso = chave.possuiRestricaoUso();
    estado.produtoRestricaoUso = chave.getProdutoRestricaoUso();
    estado.validadeVinculo = chave.getValidadeVinculo();
    // Without a certificate, its holder, serial and validity keep their defaults; linhaChave reads
    // them only when possuiCertificado is set.
    if (const auto& certificado = chave.getCertificado()) {
        estado.possuiCertificado = true;
        estado.certificadoDer = certificado->getEncoded();
        if (const auto subject = certificado->getSubject())
            estado.titular = subject->getCommonName();
        estado.serie = serieHexadecimal(certificado->getSerialNumber());
        // The model reads certificate times as UTC already: no zone correction belongs here.
        estado.validade = certificado->getNotAfter();
    }
    return estado;
}

// Leaves the keys, chavesObtidas and removido at their defaults. Until chavesObtidas is set on the
// later state, the comparison ignores its keys.
EstadoCompartimento estadoDe(const API::Compartimento& compartimento)
{
    EstadoCompartimento estado;
    estado.uuid = compartimento.getUuid();
    estado.identificador = compartimento.getIdentificador();
    estado.tipo = compartimento.getTipo();
    estado.titularNome = compartimento.getTitularNome();
    estado.titularCpfCnpj = compartimento.getTitularCpfCnpj();
    estado.vinculoRazaoSocial = compartimento.getVinculoRazaoSocial();
    estado.vinculoCnpj = compartimento.getVinculoCnpj();
    return estado;
}

// Inclusions and changes come first, in the order of the later list, then removals in the order of
// the earlier one. A new compartment gives a single modification, without listing its keys.
std::list<Modificacao> comparaConta(const std::list<EstadoCompartimento>& antes,
                                    const std::list<EstadoCompartimento>& depois)
{
    std::list<Modificacao> saida;
    for (const EstadoCompartimento& d : depois) {
        if (d.removido)
            continue;
        if (const EstadoCompartimento* a = primeiroComUuid(antes, d.uuid))
            comparaCompartimentos(*a, d, saida);
        else
            saida.push_back(modificacao(compartimento_incluido, d.uuid));
    }
    for (const EstadoCompartimento& a : antes) {
        // Absent and marked as removed count alike. One marked as removed that the earlier list
        // never had gives no modification.
        const EstadoCompartimento* d = primeiroComUuid(depois, a.uuid);
        if (!d || d->removido)
            saida.push_back(modificacao(compartimento_removido, a.uuid));
    }
    return saida;
}

// The order of the tests chooses the reason given: a cancelled run on a read-only database answers
// "cancelada". The count of modifications matters only after every impediment is ruled out.
DecisaoMensagem decideMensagem(Motivo motivo, bool cancelada, bool somenteLeitura, bool restricaoIndisponivel,
                               std::uint64_t modificacoes)
{
    if (motivo != abertura && motivo != checagem_vinculo)
        return {false, "motivo_sem_mensagem"};
    if (cancelada)
        return {false, "cancelada"};
    if (somenteLeitura)
        return {false, "banco_somente_leitura"};
    if (restricaoIndisponivel)
        return {false, "restricao_indisponivel"};
    if (modificacoes > 0)
        return {true, ""};
    return {false, "sem_modificacao"};
}

std::string linhaInicio(Motivo motivo, std::uint64_t contas)
{
    return prefixaLinhaAtualizacao("inicio motivo=" + textoDe(MOTIVOS, motivo) + " contas=" + std::to_string(contas));
}

std::string linhaModificacao(const std::string& conta, const Modificacao& m, bool primeiraSincronizacao)
{
    std::string corpo = "conta=" + mascaraDocumento(conta) + " modificacao=" + nomeTipoModificacao(m.tipo) +
                        " compartimento=" + m.compartimento;
    if (!m.chave.empty())
        corpo += " chave=" + m.chave;
    // The detail is written as it comes, without masking; the holder's name has its document cut
    // off when the modification is built.
    if (!m.detalhe.empty())
        corpo += " detalhe='" + m.detalhe + "'";
    if (primeiraSincronizacao)
        corpo += " primeira_sincronizacao=1";
    return prefixaLinhaAtualizacao(corpo);
}

std::string linhaChave(const std::string& conta, const EstadoCompartimento& compartimento, const EstadoChave& chave)
{
    std::string corpo = "conta=" + mascaraDocumento(conta) + " compartimento=" + compartimento.uuid +
                        " identificador='" + mascaraDocumento(compartimento.identificador) + "'" +
                        " chave=" + chave.uuid + " id_chave='" + mascaraDocumento(chave.identificador) + "'";
    // A missing certificate is explained by the restriction alone: with one, the policy blocked
    // it; without, its issue is pending.
    if (chave.possuiCertificado)
        corpo += " titular='" + nomeSemDocumento(chave.titular) + "'" + " serie=" + chave.serie +
                 " validade=" + dataUtc(chave.validade, "%Y-%m-%d");
    else
        corpo += std::string(" certificado=ausente motivo=") +
                 (chave.possuiRestricaoUso ? "bloqueado_pela_politica" : "emissao_pendente");
    if (chave.possuiRestricaoUso)
        corpo += " politica=com_restricao produto='" + chave.produtoRestricaoUso + "'";
    else
        corpo += " politica=sem_restricao";
    return prefixaLinhaAtualizacao(corpo);
}

std::string linhaContaNaoAtualizada(const std::string& conta, const std::string& motivo)
{
    return prefixaLinhaAtualizacao("conta=" + mascaraDocumento(conta) + " nao_atualizada motivo=" + motivo);
}

std::string linhaFim(const std::string& resultado, std::uint64_t modificacoes, std::uint64_t contasAtualizadas,
                     std::uint64_t contas, const DecisaoMensagem& decisao, bool nadaGravado)
{
    std::string corpo = "fim resultado=" + resultado + " modificacoes=" + std::to_string(modificacoes) +
                        " contas_atualizadas=" + std::to_string(contasAtualizadas) + "/" + std::to_string(contas);
    // The reason belongs to the negative branch only, since the sum binds tighter than the
    // conditional.
    corpo += decisao.exibir ? " mensagem=agendada" : " mensagem=nao motivo=" + decisao.motivo;
    if (nadaGravado)
        corpo += " nada_gravado=1";
    return prefixaLinhaAtualizacao(corpo);
}

// Masks a text made up only of digits and the separators "-", "." and "/". Any other character, or
// a count of digits other than 11 or 14, returns the text unchanged, so ordinary identifiers stay
// readable.
std::string mascaraDocumento(const std::string& texto)
{
    std::string digitos;
    for (char c : texto) {
        if (c == '-' || c == '.' || c == '/')
            continue;
        if (c < '0' || c > '9')
            return texto;
        digitos += c;
    }
    // 12345678901 becomes "***.456.789-**".
    if (digitos.size() == 11)
        return "***." + digitos.substr(3, 3) + "." + digitos.substr(6, 3) + "-**";
    // 12345678000195 becomes "**.345.678/0001-**".
    if (digitos.size() == 14)
        return "**." + digitos.substr(2, 3) + "." + digitos.substr(5, 3) + "/" + digitos.substr(8, 4) + "-**";
    return texto;
}

// Cuts a colon followed by exactly 11 or 14 digits from the end of the name, with the spaces
// around them: "NOME:12345678901" gives "NOME". Digits elsewhere, or in another count, remain.
std::string nomeSemDocumento(const std::string& nome)
{
    // Never destroyed: a host's thread may still list certificates while the process exits.
    static const Platform::NoDestructor<std::regex> documentoFinal(R"(\s*:\s*\d{11}(\d{3})?\s*$)",
                                                                   std::regex::ECMAScript);
    return std::regex_replace(nome, *documentoFinal, "");
}

} // namespace Qor::KMS::AtualizacaoCertificados
