/*
 * Opens GtkAssinaturaQrCode in the test's own process and plays the user on its widgets. The
 * dialog's loop blocks the caller, so a test first queues the user's steps, with comDialogo or
 * CallbackGtk::posta, and these then run inside that loop. Where a credential is wanted,
 * obtemCredencial starts the loop and gives back the credential, or throws
 * ExcecaoOperacaoCancelada when the user gives up. Widgets are reached by their builder id, and
 * the expected texts are the Portuguese ones on screen.
 */
#include "DialogoFixture.h"

#include <Qor/KMS/API/Credenciais/CredencialPSC.h>
#include <Qor/KMS/Internacionalizacao.h>
#include <Qor/KMS/Plugin/Excecoes.h>
#include <Qor/KMS/Plugin/GtkAssinaturaQrCode.h>

using namespace Qor::KMS::Plugin;
using Qor::KMS::API::Credenciais::Credencial;
using Qor::KMS::API::Credenciais::CredencialPSC;

namespace Qor::Test {
namespace {

using GtkAssinaturaQrCodeTest = DialogoTest;

GtkWidget* w(QorGtkDlg& dlg, const char* id)
{
    return GtkTest::widget(dlg.builder(), id);
}

// A PNG of that size, as the service sends its QR codes.
ByteArray png(int lado)
{
    // Eight bits per sample and no alpha channel; the fill colour below is RGBA, so this is plain
    // black.
    GdkPixbuf* imagem = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, lado, lado);
    gdk_pixbuf_fill(imagem, 0x000000ff);
    gchar* bytes = nullptr;
    gsize tamanho = 0;
    // gdk-pixbuf allocates the encoded buffer and leaves it to the caller, hence g_free once the
    // bytes are in resultado.
    EXPECT_TRUE(gdk_pixbuf_save_to_buffer(imagem, &bytes, &tamanho, "png", nullptr, nullptr));
    ByteArray resultado(reinterpret_cast<const unsigned char*>(bytes), tamanho);
    g_free(bytes);
    g_object_unref(imagem);
    return resultado;
}

TEST_F(GtkAssinaturaQrCodeTest, APngIsDrawnAtItsSizeAndAnythingElseShowsTheText)
{
    // Looked up through i18n instead of written out as shown, so the comparison follows the
    // translation table.
    const std::string texto =
        KMS::Internacionalizacao::i18n("Informe o OTP gerado através\ndo <b>!{SISTEMA_AUTENTICADOR_NOME}</b>");
    // Half a PNG still begins with the valid signature, so a check of the first bytes alone would
    // let it through; it fails in the decoding.
    std::string garbage = png(40).bytesToString();
    garbage.resize(garbage.size() / 2);
    // The last case is one byte longer than kMaiorImagem, the first length past the limit.
    const struct {
        const char* nome;
        ByteArray bytes;
        bool desenha;
    } casos[] = {
        {"png", png(33), true},
        {"vazio", ByteArray(), false},
        {"lixo", ByteArray(std::string("isto não é uma imagem")), false},
        {"png cortado", ByteArray(garbage), false},
        {"grande demais", ByteArray(std::string(GtkAssinaturaQrCode::kMaiorImagem + 1, 'x')), false},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        GtkAssinaturaQrCode dlg(c.bytes, false, false);
        comDialogo(dlg, [&] {
            // Two ids that differ by two letters: image_qrCode is the one whose visibility is
            // checked, imagem_qrCode the GtkImage that holds the pixbuf.
            EXPECT_EQ(gtk_widget_get_visible(w(dlg, "image_qrCode")), c.desenha);
            GdkPixbuf* desenhado = gtk_image_get_pixbuf(GTK_IMAGE(w(dlg, "imagem_qrCode")));
            if (c.desenha) {
                ASSERT_NE(desenhado, nullptr);
                // The source is 33 pixels wide, yet the drawn pixbuf must measure kLadoImagem on
                // both sides whatever the service sent.
                EXPECT_EQ(gdk_pixbuf_get_width(desenhado), GtkAssinaturaQrCode::kLadoImagem);
                EXPECT_EQ(gdk_pixbuf_get_height(desenhado), GtkAssinaturaQrCode::kLadoImagem);
                EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(w(dlg, "label_smartphone"))), "");
                GtkTest::screenshot("qrcode");
            } else {
                EXPECT_EQ(desenhado, nullptr);
                // The markup shown, tags taken out.
                std::string semTags = texto;
                // Removes the first match of either tag. If the translation lost its bold pair,
                // find would give npos and erase would throw std::out_of_range.
                for (const char* tag : {"<b>", "</b>"})
                    semTags.erase(semTags.find(tag), std::string(tag).size());
                EXPECT_EQ(gtk_label_get_text(GTK_LABEL(w(dlg, "label_smartphone"))), semTags);
            }
        });
    }
}

TEST_F(GtkAssinaturaQrCodeTest, OtpKeysAndTheCredentialTheyGive)
{
    // Keys into the OTP entry, then what it holds, whether the button may confirm, and the
    // credential after the last key (none: still open, closed with Escape).
    const struct {
        const char* nome;
        // Sent in order. An Enter key in the list is also the point where the entry and the button
        // are checked, just before it is sent.
        std::vector<guint> teclas;
        const char* otp;
        // Compared at an Enter key, so the Tab case, which has none, does not use it.
        bool confirma;
        // The type's name, a space and the value, as in "OTP 482913".
        const char* credencial;
    } casos[] = {
        {"seis dígitos e Enter", {'4', '8', '2', '9', '1', '3', GDK_KEY_Return}, "482913", true, "OTP 482913"},
        {"letra ignorada", {'4', 'a', '8', GDK_KEY_KP_Enter}, "48", false, ""},
        {"sétimo dígito ignorado", {'1', '2', '3', '4', '5', '6', '7', GDK_KEY_KP_Enter}, "123456", true,
         "OTP 123456"},
        {"Tab passa", {'1', '2', GDK_KEY_Tab}, "12", false, ""},
        {"BackSpace apaga", {'1', '2', '3', '4', '5', '6', GDK_KEY_BackSpace, GDK_KEY_Return}, "12345", false, ""},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        GtkAssinaturaQrCode dlg(ByteArray(), false, false);
        GtkWidget* otp = w(dlg, "entry_otp");
        std::shared_ptr<Credencial> resultado;
        // Queued before obtemCredencial, which blocks: the lambda runs in the dialog's loop and
        // shares this frame's variables by reference.
        CallbackGtk::posta([&] {
            ASSERT_TRUE(GtkTest::waitMapped(dlg.obtemJanela()));
            // Without a PIN entry the dialog starts with the focus in the OTP entry.
            EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(dlg.obtemJanela())), otp);
            for (guint t : c.teclas) {
                if (t == GDK_KEY_Return || t == GDK_KEY_KP_Enter) {
                    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(otp)), c.otp);
                    EXPECT_EQ(gtk_widget_get_sensitive(w(dlg, "bt_assinar")), c.confirma);
                }
                GtkTest::sendKey(otp, t);
            }
            EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(otp)), c.otp);
            // Enter has closed the dialog where the code had six digits. With "12345", left by
            // BackSpace, it stays open, and without this Escape obtemCredencial would go on
            // waiting.
            if (dlg.aberto())
                GtkTest::sendKey(otp, GDK_KEY_Escape);
        });
        try {
            resultado = dlg.obtemCredencial(nullptr);
        } catch (const ExcecaoOperacaoCancelada&) {
        }
        // A cancelled dialog leaves resultado null, which is compared as the empty string.
        EXPECT_EQ(resultado ? Credencial::tipoToString(resultado->getTipo()) + " " + resultado->getValor() : "",
                  c.credencial);
    }
}

TEST_F(GtkAssinaturaQrCodeTest, PscAsksThePinTooAndAnEmptyPinConfirmsNothing)
{
    // With both flags true the PIN entry is shown and the button reads "Pré-autorizar"; semPin
    // below has both false, hides the entry and reads "Assinar".
    GtkAssinaturaQrCode dlg(ByteArray(), true, true);
    GtkWidget* pin = w(dlg, "entry_pin");
    GtkWidget* otp = w(dlg, "entry_otp");
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(w(dlg, "bt_assinar"))), "Pré-autorizar");
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(w(dlg, "label_explicativo"))), "Entre com a senha e o código gerado:");
    std::shared_ptr<Credencial> resultado;
    CallbackGtk::posta([&] {
        ASSERT_TRUE(GtkTest::waitMapped(dlg.obtemJanela()));
        EXPECT_TRUE(gtk_widget_get_visible(pin));
        EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(dlg.obtemJanela())), pin);
        // The OTP goes in first although the PIN has the focus, to reach the state of a complete
        // code with an empty PIN: the button stays off and Return leaves the dialog open.
        GtkTest::type(otp, "654321");
        // Keys reach the entries through the X server: on a loaded display a moment later.
        ASSERT_TRUE(GtkTest::iterateUntil([&] { return gtk_entry_get_text_length(GTK_ENTRY(otp)) == 6; }))
            << gtk_entry_get_text_length(GTK_ENTRY(otp));
        EXPECT_FALSE(gtk_widget_get_sensitive(w(dlg, "bt_assinar")));
        GtkTest::sendKey(otp, GDK_KEY_Return);
        EXPECT_TRUE(dlg.aberto());
        // The PIN takes letters, unlike the OTP entry, which drops them.
        GtkTest::type(pin, "r4o");
        ASSERT_TRUE(GtkTest::iterateUntil([&] { return gtk_entry_get_text_length(GTK_ENTRY(pin)) == 3; }))
            << gtk_entry_get_text_length(GTK_ENTRY(pin));
        EXPECT_TRUE(gtk_widget_get_sensitive(w(dlg, "bt_assinar")));
        GtkTest::sendKey(pin, GDK_KEY_Return);
    });
    resultado = dlg.obtemCredencial(nullptr);
    // With a PIN the answer is a CredencialPSC that carries both parts, not a single OTP
    // credential.
    auto psc = std::dynamic_pointer_cast<CredencialPSC>(resultado);
    ASSERT_NE(psc, nullptr);
    EXPECT_EQ(psc->getPin()->getValor(), "r4o");
    EXPECT_EQ(psc->getOtp()->getValor(), "654321");
    // The buffer's type is checked by name: gcr's secure buffer keeps what is typed in
    // non-pageable memory, which GTK's default entry buffer does not.
    for (GtkWidget* e : {pin, otp})
        EXPECT_STREQ(G_OBJECT_TYPE_NAME(gtk_entry_get_buffer(GTK_ENTRY(e))), "GcrSecureEntryBuffer");

    GtkAssinaturaQrCode semPin(ByteArray(), false, false);
    EXPECT_FALSE(gtk_widget_get_visible(w(semPin, "entry_pin")));
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(w(semPin, "bt_assinar"))), "Assinar");
    CallbackGtk::posta([&] {
        ASSERT_TRUE(GtkTest::waitMapped(semPin.obtemJanela()));
        gtk_button_clicked(GTK_BUTTON(w(semPin, "bt_cancelar")));
    });
    // The cancel button ends in the same exception that Escape gives above.
    EXPECT_THROW(semPin.obtemCredencial(nullptr), ExcecaoOperacaoCancelada);
}

} // namespace
} // namespace Qor::Test
