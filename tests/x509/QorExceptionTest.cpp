#include <Qor/X509/QorException.h>

#include <Poco/TextConverter.h>
#include <Poco/UTF8Encoding.h>
#include <Poco/Windows1252Encoding.h>

#include <gtest/gtest.h>

#include <memory>

using Qor::X509::QorException;

namespace {

std::string toWindows1252(const std::string& utf8)
{
    Poco::UTF8Encoding from;
    Poco::Windows1252Encoding to;
    Poco::TextConverter converter(from, to);
    std::string out;
    converter.convert(utf8, out);
    return out;
}

const char* const CATALOGUE_KEYS[] = {
    "certificate.notYetValid", "certificate.expired", "certificate.notSignatureValid",
    "certificate.revoked", "certificate.notEndEntity", "certificate.null",
    "certificate.notKeyUsageValid", "certificate.notExtendedKeyUsageValid", "certificate.decode",
    "certificate.decode.authorityKeyIdentifier", "certificate.decode.subjectKeyIdentifier", "certificate.decode.basicConstraints",
    "certificate.decode.keyUsage", "certificate.decode.extendedKeyUsage", "certificate.decode.DistinguishedName",
    "certificate.decode.publicKeyInfo", "certificate.decode.SubjectAlternativeName", "certificate.find.signerCertificate",
    "certificate.find.PrivateKey", "certificate.add.contextRsaFull", "certificate.remove",
    "certificateChain.invalid", "certificateChain.partial", "certificateChain.construct",
    "certificateChain.null", "revocationInformationChain.construct", "revocationInformationChain.partial",
    "revocationInformationChain.invalid", "revocationInformation.exists", "revocationInformation.add",
    "revocationInformation.decode.crlNumber", "revocationInformation.decode.crlReasonCode", "revocationInformation.decode",
    "revocationInformation.null", "revocationInformation.find", "revocationInformation.find.certRevoked",
    "revocationInformation.find.crl", "revocationInformation.find.crlFromInternet", "revocationInformation.crlExpired",
    "revocationInformation.crlNotYetValid", "revocationInformation.remove", "crypt.cryptographicServiceProviderNull",
    "crypt.cryptographicServiceProviderAcquire", "crypt.cryptographicMessageNull", "crypt.cryptographicMessageGetParam",
    "crypt.decodeObject", "crypt.hashComputing", "crypt.hashNull",
    "crypt.hashInvalid", "crypt.signHash", "crypt.hashUnknown",
    "crypt.signatureAlgorithmUnknown", "crypt.encodeObject", "crypt.encrypt",
    "file.dataNull", "file.dataPathInvalid", "file.dataReading",
    "file.convert", "file.write", "Object.nonexistent",
    "dateFormat.invalid", "dateFormat.parse", "network.urlCrack",
    "network.request", "network.connection", "network.timeOut",
    "network.sslConnection", "network.sslDomain", "network.sslNeedsCertificate",
    "store.null", "store.locationInvalid", "store.systemStoreInvalid",
    "store.open", "store.pkcs12.open", "store.pkcs12.open.invalidPassword",
    "store.pkcs12.open.internalError", "timeStamp.decode", "timeStamp.decode.tstInfo",
    "convert.number.decToBase256BigNumber", "convert.number.base256TodecBigNumber", "convert.number.hexToDec",
    "signature.decode.EncapsulatedContentInfo", "signature.decode", "signature.invalid",
    "signature.check.Integrity", "doubts.cryptographicServiceProviderNotSuport", "smartcard.pin.invalid",
    "smartcard.pin.error", "smartcard.pin.needUi", "access.denied",
    "geral.erro.calcularHash", "geral.erro.assinaturaInvalida", "assinatura.assina.erro.assinar",
    "assinatura.assina.erro.assinarHash", "assinatura.verificar.erro.decodificarChavePublica", "assinatura.assina.erro.contextoInvalido",
    "assinatura.assina.erro.parametroInvalido", "assinatura.assina.erro.tamanhoBufferResultadoAssinatura", "assinatura.assina.erro.algoritmoHashNaoSuportado",
    "assinatura.assina.erro.containerDoHashInvalido", "assinatura.assina.erro.cspContainerDoHashNaoEncontrado", "assinatura.assina.erro.chavePrivadaNaoEncontrada",
    "assinatura.assina.erro.cspSemMemoria", "assinatura.assina.erro.operacaoCanceladaPeloUsuario", "assinatura.assina.erro.pinBloqueado",
    "assinatura.assina.erro.erroInterno",
};

} // namespace

TEST(QorExceptionTest, CatalogueHoldsEveryKey)
{
    EXPECT_EQ(std::size(CATALOGUE_KEYS), 106u);
    for (const char* key : CATALOGUE_KEYS) {
        SCOPED_TRACE(key);
        const Qor::X509::Mensagem* m = Qor::X509::procuraMensagem(key);
        ASSERT_NE(m, nullptr);
        EXPECT_LT(m->codigo, 0);
        EXPECT_NE(std::string(m->texto), "");
    }
    EXPECT_EQ(Qor::X509::procuraMensagem("no.such.key"), nullptr);
}

// The messages the library raises: key, code and the Windows-1252 bytes of the text.
TEST(QorExceptionTest, RaisedMessagesHaveTheirCodesAndWindows1252Texts)
{
    struct Case {
        const char* key;
        int code;
        const char* utf8Text;
    };
    const Case cases[] = {
        {"certificate.null", -10008, "Certificado digital nulo."},
        {"certificate.decode", -10014, "Erro ao decodificar Certificado."},
        {"certificate.find.PrivateKey", -10041, "Não foi possível localizar a chave privada do certificado."},
        {"crypt.cryptographicServiceProviderNull", -10202, "Provedor de Serviços Criptográficos nulo."},
        {"crypt.cryptographicServiceProviderAcquire", -10203,
         "Não foi possível obter o Provedor de Serviços Criptográficos."},
        {"crypt.cryptographicMessageGetParam", -10204,
         "Não foi possível obter informação da Mensagem Criptográfica."},
        {"file.dataNull", -10304, "Arquivo vazio."},
        {"store.null", -10501, "Repositório nulo."},
        {"store.pkcs12.open.invalidPassword", -10503,
         "Ao abrir repositório P12/PFX, a senha informada é inválida."},
        {"store.pkcs12.open.internalError", -10504,
         "Ao abrir repositório P12/PFX, ocorreu um erro interno ao utilizar as funções de segurança do Windows."},
        {"store.pkcs12.open", -10504, "Ao abrir repositório P12/PFX."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const Qor::X509::Mensagem* m = Qor::X509::procuraMensagem(c.key);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->codigo, c.code);
        EXPECT_EQ(std::string(m->texto), toWindows1252(c.utf8Text));
    }
    // One byte per accented letter.
    EXPECT_EQ(std::string(Qor::X509::Mensagens::STORE_NULL.texto), "Reposit\xF3rio nulo.");
}

TEST(QorExceptionTest, FullMessageNamesWhereItWasRaisedAndItsCauses)
{
    using Qor::X509::Mensagens::STORE_PKCS12_OPEN_INVALID_PASSWORD;
    QorException outer({"storefactory.cpp", "Qor::X509::StoreFactory::fromPkcs12", 1234567},
                       STORE_PKCS12_OPEN_INVALID_PASSWORD.chave, STORE_PKCS12_OPEN_INVALID_PASSWORD.codigo,
                       STORE_PKCS12_OPEN_INVALID_PASSWORD.texto);
    EXPECT_EQ(outer.code(), -10503);
    EXPECT_STREQ(outer.what(), STORE_PKCS12_OPEN_INVALID_PASSWORD.texto);
    const std::string own = std::string(" ") + STORE_PKCS12_OPEN_INVALID_PASSWORD.texto +
                            " File: storefactory.cpp Function: Qor::X509::StoreFactory::fromPkcs12"
                            " Line: 1234567";
    EXPECT_EQ(outer.fullMessage(), own);

    auto cause = std::make_shared<QorException>(QorException::Location{"store.cpp", "Qor::X509::Store::isHCertStoreValid", 7},
                                                "store.null", -10501, "Reposit\xF3rio nulo.");
    outer.setCause(cause);
    EXPECT_EQ(outer.fullMessage(), own + " -->" + cause->fullMessage());
    EXPECT_EQ(cause->fullMessage(),
              " Reposit\xF3rio nulo. File: store.cpp Function: Qor::X509::Store::isHCertStoreValid Line: 7");

    // Copies share the cause.
    QorException copy(outer);
    EXPECT_EQ(copy.cause(), cause);
    EXPECT_EQ(copy.fullMessage(), outer.fullMessage());
}

TEST(QorExceptionTest, RaiseRecordsTheSourceBaseName)
{
    EXPECT_EQ(QorException::baseName("C:\\src\\x509\\storefactory.cpp"), "storefactory.cpp");
    EXPECT_EQ(QorException::baseName("/src/x509/store.cpp"), "store.cpp");
    EXPECT_EQ(QorException::baseName("utilcrypt.cpp"), "utilcrypt.cpp");
    try {
        QOR_X509_THROW("Qor::X509::Store::isHCertStoreValid", Qor::X509::Mensagens::STORE_NULL);
    } catch (const std::exception& e) {
        auto& q = dynamic_cast<const QorException&>(e);
        EXPECT_EQ(q.file(), "QorExceptionTest.cpp");
        EXPECT_EQ(q.key(), "store.null");
        EXPECT_EQ(q.code(), -10501);
        EXPECT_GT(q.line(), 0);
    }
}
