#pragma once

#include <Qor/KMS/API/Chave.h>
#include <Qor/KMS/API/Certificado.h>

#include <gtk/gtk.h>

#include <string>

namespace Qor::KMS::Plugin {

// What the signing dialogs show of the key that is to sign. On the GTK thread.
class RotuloAssinatura {
public:
    RotuloAssinatura() = delete;

    // The name a user knows the certificate by: the key's identifier when the installation
    // says so ("IDENTIFICADOR_CERTIFICADO" = "KMS") or the certificate has no subject name,
    // otherwise its subject's common name.
    static std::string nomeCertificado(const std::string& identificador, const API::Certificado* certificado);
    // The subject's common name, or the identifier without a certificate, as the log may name
    // it: without the holder's document number, masked.
    static std::string nomeParaLog(const std::string& identificador, const API::Certificado* certificado);
    // The text ellipsised at the end within the width (in characters), the whole as tooltip.
    static void preenche(GtkWidget* label, const std::string& texto, int largura);
    // The tooltip of the certificate's summary, from the store; none when the store has no
    // certificate for the key.
    static void dicaCertificado(GtkWidget* info, const std::string& uuidChave);
};

} // namespace Qor::KMS::Plugin
