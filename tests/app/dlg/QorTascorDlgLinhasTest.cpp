#include "../AppFixture.h"
#include "AtspiReader.h"
#include "DialogoFixture.h"
#include "KmsSim.h"
#include "KmsSimStore.h"
#include "Poll.h"
#include "ProgramaLido.h"

#include <Qor/KMS/Conf/RestricaoDeUsoTexto.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Internacionalizacao.h>
#include <Qor/KMS/OperacoesWebService.h>
#include <Qor/KMS/Plugin/Gui.h>
#include <Qor/KMS/Plugin/QorTascorDlg.h>

#include <Poco/TaskManager.h>

#include <algorithm>
#include <sstream>

using namespace Qor::KMS::Plugin;
using Qor::KMS::Conf::VudIvaConf;

namespace Qor::Test {
namespace {

// A certified key and, without certificate, a key restricted to a product; compartments that
// the service gives with less of their holder: no CPF/CNPJ, no holder, no holder nor identifier.
std::string semente()
{
    return R"({"accounts": [
      {"username": "linhas", "accessToken": "tok-linhas", "refreshToken": "refresh-linhas", "compartments": [
        {"uuid": "c-rita", "identificador": "rita", "tipo": "PIN", "pin": "1234",
         "titular": {"nome": "Rita", "cpfCnpj": "123.456.789-01"},
         "keys": [{"uuid": "k-rita", "identificador": "chave-rita", "subject": {"CN": "Rita Certificada"}},
                  {"uuid": "k-restrita", "identificador": "chave-restrita", "certificado": false,
                   "politicaRestricao": {"dominios": ["example.com"], "produto": "Produto X",
                                         "validade": "2030-01-01T00:00:00Z"}}]},
        {"uuid": "c-rui", "identificador": "rui", "tipo": "PIN", "pin": "1234", "titular": {"nome": "Rui"},
         "keys": [{"uuid": "k-rui", "identificador": "chave-rui", "subject": {"CN": "Chave do Rui"}}]},
        {"uuid": "c-sem", "identificador": "compartimento-sem-titular", "tipo": "PIN", "pin": "1234",
         "keys": [{"uuid": "k-sem", "identificador": "chave-sem", "subject": {"CN": "Chave sem titular"}}]},
        {"uuid": "c-anonimo", "identificador": "", "tipo": "PIN", "pin": "1234",
         "vinculo": {"razaoSocial": "Firma Ltda", "cnpj": ""},
         "keys": [{"uuid": "k-anonimo", "identificador": "chave-anonima", "subject": {"CN": "Chave anonima"}}]}]}]})";
}

class QorTascorDlgLinhasTest : public DialogoTest {
protected:
    void SetUp() override
    {
        DialogoTest::SetUp();
        VudIvaConf::getInstance(false).removeTodosUsuarios();
        KMS::OperacoesWebService::invalidarTokenCache("linhas");
        sim_ = std::make_unique<KmsSim>(semente());
        store_ = std::make_unique<KmsSimStore>(*sim_, "linhas", "refresh-linhas",
                                               std::vector<KmsSimStore::Compartimento>{});
        QorTascorDlg::atualizaCacheChaves(nullptr, nullptr, 1, {});
    }
    // The next tests of the program find the store without this account.
    void TearDown() override
    {
        Gui::getTaskManager().cancelAll();
        VudIvaConf::getInstance(false).removeTodosUsuarios();
    }

    static void aguardaAbertura(QorTascorDlg& janela)
    {
        ASSERT_TRUE(GtkTest::iterateUntil([&] { return gtk_widget_get_sensitive(janela.botaoAtualiza()); }));
        ASSERT_TRUE(GtkTest::waitDrawn(janela.obtemJanela()));
    }
    static const ItemCertificado& linha(const QorTascorDlg& janela, const std::string& uuid)
    {
        return janela.itensCertificado().at(janela.indiceDe(uuid));
    }
    static std::string texto(GtkWidget* rotulo) { return gtk_label_get_text(GTK_LABEL(rotulo)); }
    static std::string dica(GtkWidget* w)
    {
        gchar* t = gtk_widget_get_tooltip_text(w);
        std::string r = t ? t : "";
        g_free(t);
        return r;
    }

    std::unique_ptr<KmsSim> sim_;
    std::unique_ptr<KmsSimStore> store_;
};

TEST_F(QorTascorDlgLinhasTest, ARestrictedKeyShowsItsProductAndOpensNothing)
{
    QorTascorDlg janela;
    aguardaAbertura(janela);
    GtkTest::screenshot("restrita");
    const ItemCertificado& r = linha(janela, "k-restrita");
    EXPECT_EQ(KMS::Conf::mensagemRestricaoDeUsoResumida("Produto X"), texto(r.labelSubjectCn));
    EXPECT_EQ("Uso restrito", texto(r.labelValidade));
    const std::string completa = KMS::Conf::mensagemRestricaoDeUso("Produto X");
    for (GtkWidget* w : {r.labelSubjectCn, r.labelValidade, r.btConfigura})
        EXPECT_EQ(completa, dica(w));
    EXPECT_FALSE(gtk_widget_get_sensitive(r.switchAtivo));
    EXPECT_TRUE(gtk_widget_get_sensitive(r.btConfigura));
    // Opacity is kept in 1/255 steps.
    EXPECT_NEAR(0.85, gtk_widget_get_opacity(r.certificadoLista), 1.0 / 255);
    EXPECT_FALSE(gtk_list_box_row_get_selectable(GTK_LIST_BOX_ROW(r.linha)));
    EXPECT_FALSE(gtk_list_box_row_get_activatable(GTK_LIST_BOX_ROW(r.linha)));
    // Its options button, pressed, opens no panel.
    GtkTest::sendKey(r.btConfigura, GDK_KEY_space);
    GtkTest::drain();
    EXPECT_EQ(-1, janela.indiceSelecionado());
    // A restricted key with a certificate: the panel's action says so and cannot be pressed.
    ItemCertificado& certificada = const_cast<ItemCertificado&>(linha(janela, "k-rita"));
    certificada.chave->setPossuiRestricaoUso(true);
    certificada.chave->setProdutoRestricaoUso("Produto X");
    GtkTest::sendKey(certificada.btConfigura, GDK_KEY_space);
    ASSERT_TRUE(GtkTest::iterateUntil([&] { return certificada.botaoAcaoInfo != nullptr; }));
    EXPECT_STREQ("Certificado de uso restrito", gtk_button_get_label(GTK_BUTTON(certificada.botaoAcaoInfo)));
    EXPECT_FALSE(gtk_widget_get_sensitive(certificada.botaoAcaoInfo));
}

// A compartment row, seen from outside as a screen reader reads it, shows and is named by what
// the service told of its holder and company, with no separator around a missing text.
TEST_F(QorTascorDlgLinhasTest, ACompartmentRowShowsAndIsNamedByWhatIsKnownOfIt)
{
    ProgramaLido filho(DIALOGO_FILHO, {"janela", "principal"});
    const std::vector<std::string> nomes = {
        "Rita : 123.456.789-01",            // holder and CPF
        "Rui",                              // holder only
        "compartimento-sem-titular",        // no holder: the compartment's identifier
        "c-anonimo - Firma Ltda",           // nor an identifier: its uuid; a company without CNPJ
    };
    const std::string titulo = KMS::Internacionalizacao::i18n("!{APP_NAME}");
    // The rows as the opening refresh left them: its button takes input again once it ended.
    ASSERT_TRUE(pollUntil([&] {
        return AtspiReader::findActive(AtspiReader::readWindow(filho.id(), titulo), "push button", "Atualizar");
    }));
    std::vector<AtspiNode> nos;
    const bool todas = pollUntil([&] {
        nos = AtspiReader::readWindow(filho.id(), titulo);
        return std::all_of(nomes.begin(), nomes.end(),
                           [&](const std::string& n) { return AtspiReader::find(nos, "list item", n) != nullptr; });
    });
    std::ostringstream lidos;
    for (const AtspiNode& n : nos)
        if (n.role == "list item")
            lidos << "  '" << n.name << "'\n";
    EXPECT_TRUE(todas) << lidos.str();
    const std::vector<std::string> rotulos = AtspiReader::labels(nos);
    for (const std::string& nome : nomes)
        EXPECT_NE(rotulos.end(), std::find(rotulos.begin(), rotulos.end(), nome)) << nome;
    // A separator with nothing on one side: at either end, or beside another separator.
    const auto separadorSolto = [](const std::string& t) {
        const auto termina = [&](const std::string& fim) {
            return t.size() >= fim.size() && t.compare(t.size() - fim.size(), fim.size(), fim) == 0;
        };
        return t.rfind(" : ", 0) == 0 || t.rfind(": ", 0) == 0 || termina(" :") || termina(" : ") || t == ":"
               || t.find(" :  - ") != std::string::npos || t.find(" -  : ") != std::string::npos;
    };
    for (const AtspiNode& n : nos)
        for (const std::string& texto : {n.name, n.text})
            EXPECT_FALSE(separadorSolto(texto)) << n.role << " '" << texto << "'";
}

TEST_F(QorTascorDlgLinhasTest, WithoutTheKmsIdentifierTheSecondColumnIsTheOwner)
{
    if (isTestChild())
        GTEST_SKIP();
    CaixasGravadas caixas;
    QorTascorDlg janela;
    aguardaAbertura(janela);
    EXPECT_NE(nullptr, GtkTest::findLabel(janela.obtemJanela(), "Proprietário"));
    EXPECT_EQ("Rita", texto(linha(janela, "k-rita").labelIdentificadorCertificado));
    // No account left: removing one says so.
    VudIvaConf::getInstance(false).removeTodosUsuarios();
    gtk_button_clicked(GTK_BUTTON(GtkTest::findById(janela.obtemJanela(), "bt_removerUsuario")));
    EXPECT_EQ(std::vector<std::string>{"Remoção de usuário | Nenhum usuário cadastrado."}, caixas.caixas());
}

// The installation's properties are read once per process: the KMS identifier in a child.
TEST_F(QorTascorDlgLinhasTest, WithTheKmsIdentifierTheKeysShowTheirIdentifierAndSize)
{
    if (isTestChild())
        GTEST_SKIP();
    TestStore::setProperty("IDENTIFICADOR_CERTIFICADO", "KMS");
    EXPECT_EQ(runTestInChild("QorTascorDlgLinhasTest.KmsIdentifierChild"), 0);
    TestStore::setProperty("IDENTIFICADOR_CERTIFICADO", "0");
}

TEST_F(QorTascorDlgLinhasTest, KmsIdentifierChild)
{
    if (!isTestChild())
        GTEST_SKIP();
    QorTascorDlg janela;
    aguardaAbertura(janela);
    EXPECT_EQ(nullptr, GtkTest::findLabel(janela.obtemJanela(), "Proprietário"));
    const ItemCertificado& r = linha(janela, "k-rita");
    EXPECT_EQ("chave-rita", texto(r.labelIdentificadorCertificado));
    GtkTest::sendKey(r.btConfigura, GDK_KEY_space);
    ASSERT_TRUE(GtkTest::iterateUntil([&] { return janela.indiceSelecionado() == janela.indiceDe("k-rita"); }));
    GtkTest::waitDrawn(janela.obtemJanela());
    GtkTest::screenshot("painel-kms");
    EXPECT_NE(nullptr, GtkTest::findLabel(janela.obtemJanela(), "RSA - 2048 (Forte)"));
    EXPECT_NE(nullptr, GtkTest::findLabel(janela.obtemJanela(), "chave-rita"));
}

} // namespace
} // namespace Qor::Test
