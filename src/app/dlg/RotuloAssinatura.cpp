/*
 * Chooses the name under which a certificate appears on screen or in logs, and fills GTK labels
 * and tooltips with such text. Both name methods rest on nomeComum, but only the screen variant
 * obeys the installation setting.
 */
#include <Qor/KMS/Plugin/RotuloAssinatura.h>

#include <Qor/KMS/API/DistinguishedName.h>
#include <Qor/KMS/AtualizacaoCertificados.h>
#include <Qor/KMS/Conf/InstallConf.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Util.h>

#include <Poco/Logger.h>

namespace Qor::KMS::Plugin {

namespace {

// Falls back to the identifier when there is no certificate, no subject or an empty common name,
// so the result is empty only if the identifier is.
std::string nomeComum(const std::string& identificador, const API::Certificado* certificado)
{
    if (!certificado)
        return identificador;
    const auto sujeito = certificado->getSubject();
    const std::string cn = sujeito ? sujeito->getCommonName() : std::string();
    return cn.empty() ? identificador : cn;
}

} // namespace

std::string RotuloAssinatura::nomeCertificado(const std::string& identificador, const API::Certificado* certificado)
{
    if (Conf::InstallConf::getValue("IDENTIFICADOR_CERTIFICADO") == "KMS")
        return identificador;
    return nomeComum(identificador, certificado);
}

std::string RotuloAssinatura::nomeParaLog(const std::string& identificador, const API::Certificado* certificado)
{
    // Runs on the fallback identifier too, since that may be what reaches the log.
    return AtualizacaoCertificados::mascaraDocumento(
        AtualizacaoCertificados::nomeSemDocumento(nomeComum(identificador, certificado)));
}

void RotuloAssinatura::preenche(GtkWidget* label, const std::string& texto, int largura)
{
    // Text beyond largura characters is cut with an ellipsis, so the tooltip carries it in full.
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
    gtk_label_set_max_width_chars(GTK_LABEL(label), largura);
    gtk_label_set_text(GTK_LABEL(label), texto.c_str());
    gtk_widget_set_tooltip_text(label, texto.c_str());
}

void RotuloAssinatura::dicaCertificado(GtkWidget* info, const std::string& uuidChave)
{
    try {
        // When this throws, the tooltip is left as it was.
        const API::Certificado certificado = Conf::VudIvaConf::getInstance(false).getCertificadoChave(uuidChave);
        gtk_widget_set_tooltip_text(info, Util::infoCertificado(certificado).c_str());
    } catch (const std::exception& e) {
        // A key without a certificate signs all the same; the summary is only missing.
        Poco::Logger::get("Qor::KMS::Plugin::RotuloAssinatura::dicaCertificado")
            .information("[GUI] Sem certificado para a chave " + uuidChave + ": " + e.what());
    }
}

} // namespace Qor::KMS::Plugin
