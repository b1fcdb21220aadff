/*
 * Turns certificate plan expiries into the notice shown to the user and into a log line for each
 * check. Expiries are compared by local calendar day, not by elapsed seconds: instants are shifted
 * by the caller's UTC offset, numbered by day and subtracted, and that difference drives both the
 * warning window and the wording. The code keeps no state and reads no clock, since the current
 * time and the offset are parameters; one notice must be built with a single pair of them for its
 * dates and day counts to agree.
 */
#include <Qor/KMS/VinculoPolitica.h>

#include <Qor/KMS/AtualizacaoCertificados.h>

#include <Poco/DateTimeFormatter.h>
#include <Poco/Timestamp.h>

#include <algorithm>

namespace Qor::KMS::VinculoPolitica {

namespace {

constexpr std::int64_t SEGUNDOS_DIA = 86400;
constexpr std::int32_t JANELA_DIAS = 7;
constexpr std::size_t ITENS_LISTADOS = 5;

// floor((instante + offset) / 86400), towards minus infinity for instants before 1970 too.
std::int64_t numeroDoDia(std::int64_t instante, std::int32_t offset)
{
    const std::int64_t local = instante + offset;
    std::int64_t dia = local / SEGUNDOS_DIA;
    // Division truncates towards zero, so a negative remainder needs one more step down: local =
    // -1 gives 0 with remainder -1, and the right day is -1.
    if (local % SEGUNDOS_DIA < 0)
        --dia;
    return dia;
}

std::string dataLocal(std::int64_t instante, std::int32_t offset, const char* formato)
{
    // The local wall-clock time written as if it were UTC.
    const Poco::Timestamp local((instante + offset) * Poco::Timestamp::resolution());
    return Poco::DateTimeFormatter::format(local, formato);
}

std::string dataFormatadaLocal(std::int64_t instante, std::int32_t offset)
{
    return dataLocal(instante, offset, "%d/%m/%Y");
}

// padrao is used only when the notice carries a renewal link; without one the user is sent to
// support, and the address is left out when it is empty.
std::string textoRenovacao(bool comLinkRenovacao, const std::string& email, const std::string& padrao)
{
    if (comLinkRenovacao)
        return padrao;
    if (!email.empty())
        return "Para renovar, entre em contato com o suporte pelo e-mail " + email + ".";
    return "Para renovar, entre em contato com o suporte.";
}

// Branches on the same day counts as tituloAviso, so a change to one wording or limit usually
// needs the other changed too.
std::string linhaItemAviso(const ItemAviso& item, std::int64_t agora, std::int32_t offset)
{
    const std::int32_t dias = diasAteVencer(item.validade, agora, offset);
    const std::string data = dataFormatadaLocal(item.validade, offset);
    if (dias < 0)
        return item.nome + ": venceu em " + data;
    if (dias == 0)
        return item.nome + ": vence hoje (" + data + ")";
    if (dias == 1)
        return item.nome + ": vence amanhã (" + data + ")";
    return item.nome + ": vence em " + std::to_string(dias) + " dias (" + data + ")";
}

std::string tituloAviso(std::int32_t dias)
{
    if (dias < 0)
        return "O plano do seu certificado venceu.";
    if (dias == 0)
        return "O plano do seu certificado vence hoje.";
    if (dias == 1)
        return "O plano do seu certificado vence amanhã.";
    return "O plano do seu certificado vence em " + std::to_string(dias) + " dias.";
}

} // namespace

std::string diaLocal(std::int64_t instante, std::int32_t offset)
{
    return dataLocal(instante, offset, "%Y-%m-%d");
}

// Counts midnights crossed, not spans of 24 hours. With offset 0, agora = 82800 (23:00) and
// validade = 90000 (01:00 the next day) give 1 though two hours apart; with offset -10800 both
// fall on day 0 and the result is 0. Negative means the day has passed.
std::int32_t diasAteVencer(std::int64_t validade, std::int64_t agora, std::int32_t offset)
{
    return static_cast<std::int32_t>(numeroDoDia(validade, offset) - numeroDoDia(agora, offset));
}

// A validade of 0 stands for no expiry and never warns. There is no lower limit, so plans already
// expired stay in the window; 7 days ahead is in, 8 is out.
bool naJanela(std::int64_t validade, std::int64_t agora, std::int32_t offset)
{
    return validade != 0 && diasAteVencer(validade, agora, offset) <= JANELA_DIAS;
}

// Expects items already chosen with naJanela: a validade of 0 is not filtered here and would be
// worded as a plan that expired in 1970. The list is taken by value, so sorting leaves the
// caller's order alone.
Aviso montaAviso(std::vector<ItemAviso> itens, std::int64_t agora, std::int32_t offset, bool comLinkRenovacao,
                 const std::string& emailSuporte)
{
    Aviso aviso;
    if (itens.empty())
        return aviso;
    // Earliest expiry first, so that the items cut from a long list are the least urgent; equal
    // expiries keep the caller's order.
    std::stable_sort(itens.begin(), itens.end(),
                     [](const ItemAviso& a, const ItemAviso& b) { return a.validade < b.validade; });

    if (itens.size() == 1) {
        const ItemAviso& item = itens.front();
        const std::int32_t dias = diasAteVencer(item.validade, agora, offset);
        aviso.titulo = tituloAviso(dias);
        // A plan that expires today (dias == 0) still gets the wording for a usable certificate.
        const std::string fecho =
            dias < 0 ? "Você não pode mais usar este certificado. " +
                           textoRenovacao(comLinkRenovacao, emailSuporte, "Renove o plano para voltar a usá-lo.")
                     : "Depois dessa data, você não poderá mais usar este certificado. " +
                           textoRenovacao(comLinkRenovacao, emailSuporte, "Renove o plano para continuar usando.");
        aviso.texto = "Certificado: " + item.nome + "\nPlano válido até: " + dataFormatadaLocal(item.validade, offset) +
                      "\n\n" + fecho;
        return aviso;
    }

    aviso.titulo = "Há " + std::to_string(itens.size()) + " certificados com o plano vencido ou perto de vencer.";
    for (std::size_t i = 0; i < itens.size() && i < ITENS_LISTADOS; ++i)
        aviso.texto += linhaItemAviso(itens[i], agora, offset) + "\n";
    // With 7 items, five are listed and the text adds "e mais 2 certificados."; with 6 it uses the
    // singular. The title counts them all.
    if (itens.size() > ITENS_LISTADOS) {
        const std::size_t restantes = itens.size() - ITENS_LISTADOS;
        aviso.texto += "e mais " + std::to_string(restantes) + (restantes == 1 ? " certificado.\n" : " certificados.\n");
    }
    aviso.texto += "\nDepois do vencimento, você não poderá mais usar esses certificados. " +
                   textoRenovacao(comLinkRenovacao, emailSuporte, "Renove o plano para continuar usando.");
    return aviso;
}

// The account goes through mascaraDocumento before it joins the line; the key count is added for
// the "aviso" result alone.
std::string linhaChecagem(const std::string& evento, const std::string& conta, const std::string& resultado,
                          std::uint64_t chaves)
{
    std::string linha = "VinculoPolitica: evento=" + evento + " conta=" + AtualizacaoCertificados::mascaraDocumento(conta) +
                        " resultado=" + resultado;
    if (resultado == "aviso")
        linha += " chaves=" + std::to_string(chaves);
    return linha;
}

} // namespace Qor::KMS::VinculoPolitica
