/*
 * Checks certificates, names and requests against three references: the openssl command, hand-made
 * DER, and the library's own full decode. The early tests cover thumbprints, names, dates and
 * conversions, including that bytes come back unchanged and that OpenSSL's error queue is left as
 * it was. Later ones cover certificates decoded at the first read. The last two compare getCampos
 * with the full decode over many odd, cut and altered certificates, built by the small DER writers
 * in the middle.
 */
#include "ScopedEnv.h"
#include "TestEnvironment.h"
#include "TestPki.h"

#include <Qor/ByteArray.h>
#include <Qor/KMS/API/Certificado.h>
#include <Qor/KMS/API/Excecoes.h>
#include <Qor/KMS/API/Requisicao.h>

#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/err.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

using Qor::KMS::API::Certificado;
using Qor::KMS::API::DistinguishedName;
using Qor::Test::CertSpec;
using Qor::Test::ScopedEnv;
using Qor::Test::TestKey;
using Qor::Test::TestPki;

namespace {

std::vector<unsigned char> bytesOf(const std::string& text)
{
    return std::vector<unsigned char>(text.begin(), text.end());
}

// Upper case, to match the digits that the openssl command prints.
std::string hexOf(const std::vector<unsigned char>& bytes)
{
    return Qor::ByteArray(bytes).bytesToHex(true);
}

std::string tmpPath(const std::string& name)
{
    return Qor::Test::TestEnvironment::current().tmp() + "/" + name;
}

std::string trim(std::string text)
{
    // Captured command output ends in a line break, which would spoil the comparison.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

} // namespace

TEST(CertificadoTest, ThumbprintAndSerialMatchOpenssl)
{
    // Serials that need no padding, a sign-padding zero, and the 20-byte maximum.
    for (const char* serial : {"01", "7F", "80", "0A1B2C", "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"}) {
        SCOPED_TRACE(serial);
        CertSpec perfil;
        perfil.serialHex = serial;
        const auto made = TestPki::selfSigned(perfil, TestKey::cached());
        const std::string file = tmpPath("serial.pem");
        // Written out so that the openssl command reads the same certificate that is parsed here.
        made.writePem(file);
        const Certificado cert(made.der());

        std::string fingerprint = trim(Qor::Test::capture(
            "openssl x509 -in " + file + " -noout -fingerprint -sha1"));
        // The output is a label, "=" and pairs of digits with colons between them; what is left
        // after this is plain hexadecimal.
        fingerprint = fingerprint.substr(fingerprint.find('=') + 1);
        fingerprint.erase(std::remove(fingerprint.begin(), fingerprint.end(), ':'),
                          fingerprint.end());
        EXPECT_EQ(cert.getThumbprint().size(), 20u);
        EXPECT_EQ(hexOf(cert.getThumbprint()), fingerprint);

        std::string value = trim(Qor::Test::capture("openssl x509 -in " + file + " -noout -serial"));
        value = value.substr(value.find('=') + 1);
        // A DER INTEGER is signed, so a first octet of 80 or more needs a zero in front. Serial 80
        // becomes 0080, and with its header 02020080; 7F needs none and gives 02017F. The letters
        // A to F sort after '8' in ASCII, so one comparison covers them.
        if (value[0] >= '8')
            value = "00" + value;
        char header[8];
        // Two hexadecimal digits make one octet: the 40 digits of the longest serial give a length
        // of 20, written 14.
        std::snprintf(header, sizeof header, "02%02X", static_cast<unsigned>(value.size() / 2));
        EXPECT_EQ(hexOf(cert.getSerialNumber()), header + value);
    }
    CertSpec one;
    // A single digit must still give a whole octet. getSerialNumber returns the complete element,
    // with tag and length, not just the value.
    one.serialHex = "1";
    EXPECT_EQ(Certificado(TestPki::selfSigned(one, TestKey::cached()).der()).getSerialNumber(),
              (std::vector<unsigned char>{0x02, 0x01, 0x01}));
}

TEST(CertificadoTest, NamesOfACertificateMadeByOpensslReq)
{
    const std::string key = tmpPath("req.key"), file = tmpPath("req.pem");
    // Made by the openssl command and not by TestPki, so that the names are encoded by an
    // independent writer. ASSERT stops the test here if the command fails, since its file is read
    // next.
    ASSERT_EQ(Qor::Test::run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -utf8 -keyout " +
                             key + " -out " + file +
                             " -subj '/C=BR/ST=São Paulo/L=Campinas/O=Qor Teste/OU=Unidade 1"
                             "/CN=Fulano de Tal/otherMailbox=fulano@example.com' 2>/dev/null"),
              0);
    const Certificado cert(Qor::Test::readFile(file));
    // The certificate is self-signed, so subject and issuer are equal and one table serves both.
    for (const auto& name : {cert.getSubject(), cert.getIssuer()}) {
        const std::pair<std::function<std::string()>, std::string> rows[] = {
            {[&] { return name->getCommonName(); }, "Fulano de Tal"},
            {[&] { return name->getCountry(); }, "BR"},
            {[&] { return name->getLocality(); }, "Campinas"},
            {[&] { return name->getState(); }, "São Paulo"},
            {[&] { return name->getOrganization(); }, "Qor Teste"},
            {[&] { return name->getOrganizationalUnit(); }, "Unidade 1"},
            {[&] { return name->getEmail(); }, "fulano@example.com"},
        };
        for (const auto& [getter, expected] : rows)
            EXPECT_EQ(getter(), expected);
    }
}

TEST(CertificadoTest, NameEdgeCases)
{
    // Absent attribute, repeated attribute, oversized value, the PKCS#9 e-mail attribute alone.
    const DistinguishedName twoCns(TestPki::nameDer({{"CN", "primeiro"}, {"CN", "segundo"}}));
    // With a repeated attribute the first one counts; an absent one gives an empty text, not an
    // error.
    EXPECT_EQ(twoCns.getCommonName(), "primeiro");
    EXPECT_EQ(twoCns.getOrganizationalUnit(), "");

    // Values are cut at 999 characters: 1200 go in and 999 come out.
    const std::string longo(1200, 'x');
    EXPECT_EQ(DistinguishedName(TestPki::nameDer({{"O", longo}})).getOrganization(),
              std::string(999, 'x'));

    const DistinguishedName pkcs9(TestPki::nameDer({{"emailAddress", "a@example.com"}}));
    // getEmail read the otherMailbox attribute in the test above; the PKCS#9 attribute is a
    // different one and is reached by its number, 48, OpenSSL's NID for emailAddress.
    EXPECT_EQ(pkcs9.getEmail(), "");
    EXPECT_EQ(pkcs9.getTextByNid(48), "a@example.com");

    // Unlike a certificate, a name built from unusable bytes does not throw: it reads as empty
    // throughout.
    for (const auto& der : {std::vector<unsigned char>{}, bytesOf("not a name")}) {
        const DistinguishedName vazio(der);
        EXPECT_EQ(vazio.getCommonName(), "");
        EXPECT_EQ(vazio.getEmail(), "");
        EXPECT_TRUE(vazio.getEncoded().empty());
    }
}

TEST(CertificadoTest, NamesAreDecodedOnceAndCopiesDecodeTheirOwn)
{
    CertSpec perfil;
    perfil.subject = {{"CN", "Sujeito"}, {"O", "Org"}};
    const Certificado cert(TestPki::selfSigned(perfil, TestKey::cached()).der());
    // The same pointer twice shows that the name is kept after the first read.
    EXPECT_EQ(cert.getSubject().get(), cert.getSubject().get());
    const Certificado copia(cert);
    // A copy hands out a name object of its own, so its lifetime is not tied to the original's,
    // but the contents agree.
    EXPECT_NE(copia.getSubject().get(), cert.getSubject().get());
    EXPECT_EQ(copia.getSubject()->getCommonName(), "Sujeito");
    EXPECT_EQ(copia.getIssuer()->getOrganization(), "Org");
}

TEST(CertificadoTest, DatesAreReadAsUtcInAnyTimeZone)
{
    struct Caso {
        const char* texto;
        std::int64_t esperado;
    };
    const Caso casos[] = {
        {"491231235959Z", 2524607999},     // UTCTime 49 -> 2049
        {"700101000000Z", 0},              // UTCTime 70 -> 1970
        {"690101000000Z", 3124224000},     // UTCTime 69 -> 2069, not 1969
        {"991231235959Z", 946684799},
        {"240229134530Z", 1709214330},
        {"20500101120000Z", 2524651200},   // GeneralizedTime
        {"20500101120000.5Z", 2524651200}, // a fraction of the second is ignored
        {"20240229134530Z", 1709214330},
        {"22620412000000Z", 9223372800},   // past the end of a nanosecond clock
        {"99991231235959Z", 253402300799}, // "no expiry"
    };
    // One zone at UTC, one three hours behind it and one nine hours ahead. A conversion through
    // local time would be off by 10800 or 32400 seconds in the last two.
    for (const char* tz : {"UTC0", "BRT3", "JST-9"}) {
        ScopedEnv fuso("TZ", tz);
        for (const Caso& caso : casos) {
            SCOPED_TRACE(std::string(tz) + " " + caso.texto);
            ASN1_TIME* time = ASN1_TIME_new();
            // The setter chooses the type by the form of the text: a two-digit year makes a
            // UTCTime, a four-digit one a GeneralizedTime.
            ASSERT_EQ(ASN1_TIME_set_string(time, caso.texto), 1);
            EXPECT_EQ(Certificado::asn1TimeToTime(time), caso.esperado);
            ASN1_TIME_free(time);
        }
        // The same conversion again, this time through the dates of a whole certificate, one in
        // each of the two time types.
        CertSpec perfil;
        perfil.notBefore = "240229134530Z";
        perfil.notAfter = "20500101120000Z";
        const Certificado cert(TestPki::selfSigned(perfil, TestKey::cached()).der());
        EXPECT_EQ(cert.getNotBefore(), 1709214330);
        EXPECT_EQ(cert.getNotAfter(), 2524651200);
    }
}

TEST(CertificadoTest, TimesThatHoldNoDateGiveMinusOne)
{
    ASN1_STRING* curto = ASN1_STRING_type_new(V_ASN1_UTCTIME);
    // Has the right type but stops after year and month.
    ASN1_STRING_set(curto, "4912", 4);
    EXPECT_EQ(Certificado::asn1TimeToTime(curto), -1);
    ASN1_STRING_free(curto);
    ASN1_STRING* outro = ASN1_STRING_type_new(V_ASN1_OCTET_STRING);
    // The text is a full date, but the type is not a time, and the type decides.
    ASN1_STRING_set(outro, "20500101120000Z", 15);
    EXPECT_EQ(Certificado::asn1TimeToTime(outro), -1);
    ASN1_STRING_free(outro);
    EXPECT_EQ(Certificado::asn1TimeToTime(nullptr), -1);
}

TEST(CertificadoTest, PemAndDerInputAndOutput)
{
    CertSpec a, b;
    a.subject = {{"CN", "primeiro"}};
    b.subject = {{"CN", "segundo"}};
    const auto primeiro = TestPki::selfSigned(a, TestKey::cached());
    const auto segundo = TestPki::selfSigned(b, TestKey::cached());

    // Of two certificates in one PEM text the first is taken and the second is ignored without an
    // error.
    const Certificado doPem(primeiro.pem() + segundo.pem());
    EXPECT_EQ(doPem.getSubject()->getCommonName(), "primeiro");
    EXPECT_EQ(doPem.getEncoded(), primeiro.der());
    EXPECT_EQ(doPem.toPem(), primeiro.pem());
    // From PEM and back again: the bytes have to be those of the original DER.
    EXPECT_EQ(Certificado(doPem.toPem()).getEncoded(), primeiro.der());

    const std::vector<unsigned char> der = primeiro.der();
    // Each entry fails in the constructor, so it is wrapped in a function and run inside the try
    // below.
    const std::pair<const char*, std::function<void()>> invalidos[] = {
        {"empty DER", [] { (void)Certificado(std::vector<unsigned char>{}); }},
        {"truncated DER", [&] { (void)Certificado(std::vector<unsigned char>(der.begin(), der.begin() + 40)); }},
        {"text that holds no PEM", [] { (void)Certificado(std::string("sem certificado")); }},
        {"empty PEM text", [] { (void)Certificado(std::string()); }},
    };
    for (const auto& [caso, construir] : invalidos) {
        SCOPED_TRACE(caso);
        try {
            construir();
            ADD_FAILURE() << "no exception";
        } catch (const Qor::KMS::API::ExcecaoCertificado& e) {
            EXPECT_EQ(e.message(), "Erro processando certificado");
            EXPECT_EQ(e.key(), "qor.kms.api.certificado.invalido");
        }
        // Nothing is left in the thread's error queue for the next TLS call to trip on.
        EXPECT_EQ(ERR_peek_error(), 0ul);
    }
    (void)Qor::KMS::API::DistinguishedName(std::vector<unsigned char>(der.begin(), der.begin() + 40));
    EXPECT_EQ(ERR_peek_error(), 0ul);
}

TEST(CertificadoTest, WhatIsAcceptedComesBackUnchangedThroughPemAndDer)
{
    CertSpec perfil;
    perfil.subject = {{"CN", "ida e volta"}};
    const std::vector<unsigned char> der = TestPki::selfSigned(perfil, TestKey::cached()).der();
    // The same certificate with BER lengths on the outside, as some issuers send them.
    ASSERT_EQ(der.at(1), 0x82);
    const std::vector<unsigned char> corpo(der.begin() + 4, der.end());
    // The same length in three octets, the first one zero: a header of 30 82 03 21 becomes 30 83
    // 00 03 21. BER allows this, DER does not.
    std::vector<unsigned char> longa{0x30, 0x83, 0x00, der[2], der[3]};
    longa.insert(longa.end(), corpo.begin(), corpo.end());
    // Length 80 leaves the end open; the two zero octets added after the body close it.
    std::vector<unsigned char> indefinida{0x30, 0x80};
    indefinida.insert(indefinida.end(), corpo.begin(), corpo.end());
    indefinida.insert(indefinida.end(), {0x00, 0x00});

    const std::pair<const char*, std::vector<unsigned char>> aceitos[] = {
        {"DER", der}, {"long-form length", longa}, {"indefinite length", indefinida}};
    for (const auto& [caso, bytes] : aceitos) {
        SCOPED_TRACE(caso);
        const Certificado lido(bytes);
        // The bytes are kept as received, not written again as DER; the thumbprint is a hash over
        // them and would change otherwise.
        EXPECT_EQ(hexOf(lido.getEncoded()), hexOf(bytes));
        const Certificado doPem(lido.toPem());
        EXPECT_EQ(hexOf(doPem.getEncoded()), hexOf(bytes));
        EXPECT_EQ(doPem.toPem(), lido.toPem());
        EXPECT_EQ(hexOf(Certificado(doPem.getEncoded()).getThumbprint()), hexOf(lido.getThumbprint()));
    }

    // Bytes after the certificate are not one certificate in DER.
    std::vector<unsigned char> comSobra = der;
    // One stray octet is enough for a refusal, although the certificate before it is complete.
    comSobra.push_back(0x00);
    EXPECT_THROW(Certificado{comSobra}, Qor::KMS::API::ExcecaoCertificado);
    EXPECT_EQ(ERR_peek_error(), 0ul);
}

TEST(CertificadoTest, CopiesAndMovesCarryTheChain)
{
    const auto cas = TestPki::hierarchy(2, "Cadeia");
    Certificado cert(cas[1].der());
    // getCadeia gives a reference on a non-const certificate, so the chain is filled in place.
    cert.getCadeia().emplace_back(cas[0].der());
    const Certificado copia(cert);
    ASSERT_EQ(copia.getCadeia().size(), 1u);
    EXPECT_EQ(copia.getCadeia().front().getEncoded(), cas[0].der());

    Certificado movido(std::move(cert));
    EXPECT_EQ(movido.getCadeia().size(), 1u);
    EXPECT_EQ(movido.getEncoded(), cas[1].der());
    EXPECT_TRUE(cert.getEncoded().empty()); // NOLINT: a moved-from certificate holds nothing
    // A moved-from certificate can still be assigned to, and is whole again afterwards.
    cert = copia;
    EXPECT_EQ(cert.getEncoded(), cas[1].der());
}

namespace {

// The DER of an RSA key made unreadable: its modulus, an INTEGER, turned into an OCTET STRING.
// The certificate or request around it still decodes.
std::vector<unsigned char> chaveIlegivel(std::vector<unsigned char> der)
{
    const unsigned char modulo[] = {0x30, 0x82, 0x01, 0x0a, 0x02, 0x82, 0x01, 0x01};
    auto it = std::search(der.begin(), der.end(), std::begin(modulo), std::end(modulo));
    // Throws when the pattern is absent, so that the test cannot pass with a key that was left
    // readable.
    if (it == der.end())
        throw std::runtime_error("no RSA 2048 key in the DER");
    // Only the tag changes, from INTEGER to OCTET STRING. The length stays, so the lengths of the
    // elements around it still hold.
    it[4] = 0x04;
    return der;
}

} // namespace

TEST(CertificadoTest, ObjectsThatDecodeCopyWithoutLeavingOpenSslErrors)
{
    // The queue belongs to the thread, so errors left by an earlier test would be counted against
    // this one.
    ERR_clear_error();
    const std::vector<unsigned char> certificado = chaveIlegivel(TestPki::selfSigned(CertSpec()).der());
    const std::string key = tmpPath("ilegivel.key"), file = tmpPath("ilegivel.der");
    ASSERT_EQ(Qor::Test::run("openssl req -new -newkey rsa:2048 -nodes -keyout " + key +
                             " -outform DER -out " + file + " -subj '/CN=Ilegivel' 2>/dev/null"),
              0);
    const std::vector<unsigned char> requisicao = chaveIlegivel(bytesOf(Qor::Test::readFile(file)));
    const std::vector<unsigned char> nomeBer = {0x30, 0x82, 0x00, 0x00, 0xba};

    const Certificado cert(certificado);
    EXPECT_EQ(ERR_peek_error(), 0ul);
    // Copy construction and copy assignment are both run, since either could decode again and
    // leave an error behind.
    Certificado copia(cert);
    copia = cert;
    EXPECT_EQ(copia.getEncoded(), certificado);
    EXPECT_EQ(copia.getSubject()->getEncoded(), cert.getSubject()->getEncoded());
    EXPECT_EQ(ERR_peek_error(), 0ul);

    const Qor::KMS::API::Requisicao req(requisicao);
    Qor::KMS::API::Requisicao copiaReq(req);
    copiaReq = req;
    EXPECT_EQ(copiaReq.getEncoded(), requisicao);
    EXPECT_EQ(ERR_peek_error(), 0ul);

    const Qor::KMS::API::DistinguishedName nome(nomeBer);
    Qor::KMS::API::DistinguishedName copiaNome(nome);
    copiaNome = nome;
    EXPECT_EQ(copiaNome.getEncoded(), nome.getEncoded());
    EXPECT_EQ(ERR_peek_error(), 0ul);

    // What the host had on the queue before stays there.
    ERR_raise(ERR_LIB_USER, 1);
    (void)Certificado(certificado);
    (void)Qor::KMS::API::DistinguishedName(nomeBer);
    // ERR_peek_error gives the oldest entry. Clearing the whole queue after a failed decode would
    // remove the one raised above and give 0 here.
    EXPECT_EQ(ERR_GET_LIB(ERR_peek_error()), ERR_LIB_USER);
    // Removes the error raised on purpose before other tests look at the queue.
    ERR_clear_error();
}

TEST(RequisicaoTest, RoundTripAndInvalidBytes)
{
    const std::string key = tmpPath("csr.key"), file = tmpPath("csr.der");
    ASSERT_EQ(Qor::Test::run("openssl req -new -newkey rsa:2048 -nodes -keyout " + key +
                             " -outform DER -out " + file + " -subj '/CN=Requisicao' 2>/dev/null"),
              0);
    const std::vector<unsigned char> der = bytesOf(Qor::Test::readFile(file));
    const Qor::KMS::API::Requisicao requisicao(der);
    // The request also keeps its bytes as received, and so does a copy of it.
    EXPECT_EQ(requisicao.getEncoded(), der);
    EXPECT_EQ(Qor::KMS::API::Requisicao(requisicao).getEncoded(), der);

    for (const auto& invalido : {std::vector<unsigned char>{}, bytesOf("nada")}) {
        try {
            Qor::KMS::API::Requisicao r(invalido);
            ADD_FAILURE() << "no exception";
        } catch (const Qor::KMS::API::ExcecaoCertificado&) {
            ADD_FAILURE() << "a request is not a certificate error";
        } catch (const Qor::ExcecaoApi& e) {
            EXPECT_EQ(e.message(), "Erro processando certificado");
        }
        EXPECT_EQ(ERR_peek_error(), 0ul);
    }
}

// A certificate decoded when first read: its bytes are asked for once, by the first read, and
// copies share what was decoded, on any thread; bytes that hold no certificate fail that read.
TEST(CertificadoTest, ADeferredCertificateIsDecodedOnceWhenFirstRead)
{
    CertSpec perfil;
    const std::vector<unsigned char> der = TestPki::selfSigned(perfil, TestKey::cached()).der();
    // Atomic because the function may run on whichever reader thread comes first.
    std::atomic<int> pedidos{0};
    const Certificado adiado = Certificado::adiado([&] {
        ++pedidos;
        return der;
    });
    // Copied before anything is read, so the copies share a certificate that is still undecoded;
    // the count of 0 shows that copying does not ask for the bytes.
    std::vector<Certificado> copias(4, adiado);
    EXPECT_EQ(pedidos.load(), 0);
    std::vector<std::thread> leitores;
    // The threads hold references to the vector's elements and to der, so they are joined before
    // either goes away.
    for (Certificado& copia : copias)
        leitores.emplace_back([&copia, &der] { EXPECT_EQ(copia.getEncoded(), der); });
    for (auto& t : leitores)
        t.join();
    // Four readers, one request for the bytes: the others wait for the first decode or find it
    // done.
    EXPECT_EQ(pedidos.load(), 1);
    EXPECT_EQ(adiado.getSubject()->getCommonName(), Certificado(der).getSubject()->getCommonName());

    const Certificado invalido = Certificado::adiado([] { return bytesOf("not a certificate"); });
    // The failure shows at the first read, not when the object is made. After it, getX509 and
    // getEncoded answer with null and with no bytes instead of throwing.
    EXPECT_THROW(invalido.getNotAfter(), Qor::KMS::API::ExcecaoCertificado);
    EXPECT_EQ(invalido.getX509(), nullptr);
    EXPECT_TRUE(invalido.getEncoded().empty());
}

namespace {

using Bytes = std::vector<unsigned char>;

// Joins the parts in order. An empty part adds nothing, which is how optional fields of Partes are
// left out.
Bytes junta(std::initializer_list<Bytes> partes)
{
    Bytes b;
    for (const Bytes& p : partes)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

// One element with its length in DER, or in a long form with a superfluous zero octet (BER).
Bytes tlv(unsigned char tag, const Bytes& conteudo, bool longo = false)
{
    Bytes b{tag};
    const std::size_t n = conteudo.size();
    // Writes two octets of length after the extra zero, so content of up to 65535 octets fits.
    // Five octets are written as 83 00 00 05.
    if (longo) {
        b.insert(b.end(), {0x83, 0x00, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
    } else if (n < 0x80) {
        b.push_back(static_cast<unsigned char>(n));
    } else if (n < 0x100) {
        b.insert(b.end(), {0x81, static_cast<unsigned char>(n)});
    } else if (n < 0x10000) {
        b.insert(b.end(), {0x82, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
    } else {
        b.insert(b.end(), {0x83, static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 8),
                           static_cast<unsigned char>(n)});
    }
    b.insert(b.end(), conteudo.begin(), conteudo.end());
    return b;
}

Bytes texto(const std::string& s) { return Bytes(s.begin(), s.end()); }

const Bytes oidCn{0x55, 0x04, 0x03};
const Bytes oidO{0x55, 0x04, 0x0A};

// tipo is the tag of the value, passed separately so that a test can label the same octets as any
// string type, or as none.
Bytes atributo(const Bytes& oid, unsigned char tipo, const Bytes& valor)
{
    return tlv(0x30, junta({tlv(0x06, oid), tlv(tipo, valor)}));
}

// Each argument is the content of one RDN. Two attributes joined into a single argument make one
// RDN of two values, not two RDNs.
Bytes nome(std::initializer_list<Bytes> rdns)
{
    Bytes conteudo;
    for (const Bytes& rdn : rdns)
        conteudo = junta({conteudo, tlv(0x31, rdn)});
    return tlv(0x30, conteudo);
}

// A certificate put together field by field, so that each field can be written oddly. The
// signature is not a real one: nothing here verifies it.
struct Partes {
    // X.509 stores the version less one, so 2 stands for version 3.
    Bytes versao = tlv(0xA0, tlv(0x02, {0x02}));
    Bytes serial = tlv(0x02, {0x01, 0x23});
    // Used twice by der, inside the signed part and after it, so a change to it alters both places
    // alike.
    Bytes algoritmo = tlv(0x30, junta({tlv(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B}), tlv(0x05, {})}));
    Bytes issuer = nome({atributo(oidO, 0x13, texto("Qor")), atributo(oidCn, 0x0C, texto("AC de Teste"))});
    Bytes validade = tlv(0x30, junta({tlv(0x17, texto("250101000000Z")), tlv(0x18, texto("20350101000000Z"))}));
    Bytes subject = nome({atributo(oidCn, 0x0C, texto("Jo\xC3\xA3o da Silva:12345678900"))});
    Bytes chave = TestKey::cached().spkiDer();
    // Empty by default; the slot between the key and the extensions, where the unique identifiers
    // go.
    Bytes depoisDaChave;
    Bytes extensoes = tlv(0xA3, tlv(0x30, tlv(0x30, junta({tlv(0x06, {0x55, 0x1D, 0x0F}), tlv(0x01, {0xFF}),
                                                          tlv(0x04, tlv(0x03, {0x07, 0x80}))}))));
    Bytes assinatura = tlv(0x03, {0x00, 0x01, 0x02, 0x03});
    // Octets placed after the whole certificate, outside its length.
    Bytes depois;
    bool longoPorFora = false;

    // Puts the fields in the order X.509 fixes and works out the lengths anew, so a field of
    // another size still gives a well-formed outer structure.
    Bytes der() const
    {
        const Bytes tbs = tlv(0x30, junta({versao, serial, algoritmo, issuer, validade, subject, chave,
                                           depoisDaChave, extensoes}));
        return junta({tlv(0x30, junta({tbs, algoritmo, assinatura}), longoPorFora), depois});
    }
};

// A certificate's fields as the full decode gives them, or nothing when it refuses the bytes.
std::optional<Certificado::Campos> decodificado(const Bytes& der)
{
    try {
        const Certificado c(der);
        // The fields are read through the ordinary getters, so this reference does not depend on
        // getCampos, the method under test.
        return Certificado::Campos{c.getEncoded(), c.getSubject()->getEncoded(),
                                   c.getIssuer()->getEncoded(), c.getSerialNumber()};
    } catch (const Qor::KMS::API::ExcecaoCertificado&) {
        return std::nullopt;
    }
}

// What getCampos gives for the bytes stored and read when first asked, and from a certificate
// built from them, must be what the full decode gives, or the same refusal.
void comparaComODecodificado(const Bytes& der)
{
    const std::optional<Certificado::Campos> esperado = decodificado(der);
    // The lambda keeps its own copy of the bytes, since they are asked for only at the first read.
    const Certificado adiado = Certificado::adiado([der] { return der; });
    if (!esperado) {
        EXPECT_THROW(adiado.getCampos(), Qor::KMS::API::ExcecaoCertificado);
        // Asked a second time because a refusal has to be repeated; a failed first read must not
        // turn into an empty answer.
        EXPECT_THROW(adiado.getCampos(), Qor::KMS::API::ExcecaoCertificado);
        return;
    }
    const auto campos = adiado.getCampos();
    // ASSERT, because the result is dereferenced in the lines below.
    ASSERT_TRUE(campos);
    EXPECT_EQ(hexOf(campos->der), hexOf(esperado->der));
    EXPECT_EQ(hexOf(campos->subject), hexOf(esperado->subject));
    EXPECT_EQ(hexOf(campos->issuer), hexOf(esperado->issuer));
    EXPECT_EQ(hexOf(campos->serial), hexOf(esperado->serial));
    // The second route: this certificate is already decoded when its fields are asked for, and
    // must give the same four values.
    const auto direto = Certificado(der).getCampos();
    EXPECT_EQ(direto->der, esperado->der);
    EXPECT_EQ(direto->subject, esperado->subject);
    EXPECT_EQ(direto->issuer, esperado->issuer);
    EXPECT_EQ(direto->serial, esperado->serial);
}

// Leaves the bytes as they are when the pattern is not found, where chaveIlegivel throws.
std::string modulusAsOctetString(std::vector<unsigned char> der)
{
    const Bytes modulus{0x30, 0x82, 0x01, 0x0a, 0x02, 0x82, 0x01, 0x01};
    const auto at = std::search(der.begin(), der.end(), modulus.begin(), modulus.end());
    if (at != der.end())
        at[4] = 0x04;
    return std::string(der.begin(), der.end());
}

} // namespace

TEST(CertificadoTest, FieldsFoundByWalkingAreThoseOfAFullDecode)
{
    // The certificates the certificate fuzzer starts from.
    const auto hierarquia = TestPki::hierarchy(2, "Semente AC");
    CertSpec folha;
    folha.subject = {{"C", "BR"}, {"O", "Qor"}, {"CN", "Jo\xC3\xA3o da Silva:12345678900"}};
    folha.extensions = {{"subjectAltName", "email:joao@example.com"}};
    const Bytes leaf = TestPki::issue(hierarquia[1], folha, TestKey::cached()).der();
    CertSpec eterno;
    eterno.notBefore = "20250101000000Z";
    eterno.notAfter = "99991231235959Z";
    const std::string semChave = modulusAsOctetString(leaf);
    std::vector<std::pair<std::string, Bytes>> casos = {
        {"leaf", leaf},
        {"root", hierarquia[0].der()},
        {"EC, GeneralizedTime 9999", TestPki::selfSigned(eterno, TestKey::ec()).der()},
        {"key that does not decode", Bytes(semChave.begin(), semChave.end())},
        {"no bytes", {}},
        {"not DER", bytesOf("not a certificate")},
    };
    // Starts each case from a fresh Partes and changes it through muda, so cases do not affect one
    // another. No expected result is written: comparaComODecodificado takes it from the full
    // decode.
    const auto caso = [&casos](const std::string& nomeDoCaso, const std::function<void(Partes&)>& muda) {
        Partes p;
        muda(p);
        casos.emplace_back(nomeDoCaso, p.der());
    };
    caso("built", [](Partes&) {});
    caso("v1, no version", [](Partes& p) { p.versao.clear(); });
    caso("version 4", [](Partes& p) { p.versao = tlv(0xA0, tlv(0x02, {0x03})); });
    caso("version padded", [](Partes& p) { p.versao = tlv(0xA0, tlv(0x02, {0x00, 0x02})); });
    // In two's complement FF is -1 and FF 00 is -256, both as short as they can be. 00 80 is 128
    // and needs its zero, while 00 01 and FF 80 carry an octet that 01 and 80 do without.
    caso("negative serial", [](Partes& p) { p.serial = tlv(0x02, {0xFF}); });
    caso("serial -256", [](Partes& p) { p.serial = tlv(0x02, {0xFF, 0x00}); });
    caso("serial with its sign octet", [](Partes& p) { p.serial = tlv(0x02, {0x00, 0x80}); });
    caso("serial with a superfluous zero", [](Partes& p) { p.serial = tlv(0x02, {0x00, 0x01}); });
    caso("serial with a superfluous FF", [](Partes& p) { p.serial = tlv(0x02, {0xFF, 0x80}); });
    caso("empty serial", [](Partes& p) { p.serial = tlv(0x02, {}); });
    caso("serial of 40 octets", [](Partes& p) { p.serial = tlv(0x02, Bytes(40, 0x7E)); });
    caso("serial in BER length", [](Partes& p) { p.serial = tlv(0x02, {0x05}, true); });
    caso("empty subject", [](Partes& p) { p.subject = tlv(0x30, {}); });
    caso("empty RDN", [](Partes& p) { p.subject = tlv(0x30, tlv(0x31, {})); });
    caso("RDN of two values", [](Partes& p) {
        p.subject = nome({junta({atributo(oidO, 0x13, texto("Qor")), atributo(oidCn, 0x13, texto("a"))})});
    });
    caso("BMPString", [](Partes& p) { p.subject = nome({atributo(oidCn, 0x1E, {0x00, 0x4A, 0x00, 0xE3})}); });
    caso("BMPString of odd length", [](Partes& p) { p.subject = nome({atributo(oidCn, 0x1E, {0x00, 0x4A, 0x00})}); });
    caso("UniversalString", [](Partes& p) { p.subject = nome({atributo(oidCn, 0x1C, {0, 0, 0, 0x4A})}); });
    caso("T61String in Latin-1", [](Partes& p) { p.subject = nome({atributo(oidCn, 0x14, {0x4A, 0xE3, 0x6F})}); });
    caso("IA5String", [](Partes& p) { p.issuer = nome({atributo(oidCn, 0x16, texto("a@b"))}); });
    caso("PrintableString", [](Partes& p) { p.subject = nome({atributo(oidCn, 0x13, texto("Joao 12"))}); });
    caso("PrintableString of any octets", [](Partes& p) { p.subject = nome({atributo(oidCn, 0x13, {0x00, 0x40, 0xFF})}); });
    caso("NumericString with letters", [](Partes& p) { p.subject = nome({atributo(oidCn, 0x12, texto("12a"))}); });
    caso("VisibleString", [](Partes& p) { p.subject = nome({atributo(oidCn, 0x1A, texto("Joao"))}); });
    caso("VisibleString in the issuer", [](Partes& p) { p.issuer = nome({atributo(oidCn, 0x1A, texto("AC"))}); });
    caso("GeneralString", [](Partes& p) { p.subject = nome({atributo(oidCn, 0x1B, texto("Joao"))}); });
    caso("BMPString with a surrogate", [](Partes& p) { p.subject = nome({atributo(oidCn, 0x1E, {0xD8, 0x00})}); });
    caso("UniversalString beyond Unicode", [](Partes& p) { p.subject = nome({atributo(oidCn, 0x1C, {0, 0x11, 0, 0})}); });
    // The decode reads a name of 1 MiB at most, its tag and length included (25 octets here).
    caso("name of 1 MiB", [](Partes& p) { p.subject = nome({atributo(oidCn, 0x0C, Bytes((1 << 20) - 25, 'a'))}); });
    caso("name of 1 MiB + 1", [](Partes& p) { p.subject = nome({atributo(oidCn, 0x0C, Bytes((1 << 20) - 24, 'a'))}); });
    caso("issuer of 1 MiB + 1", [](Partes& p) { p.issuer = nome({atributo(oidCn, 0x13, Bytes((1 << 20) - 24, 'a'))}); });
    caso("invalid UTF-8", [](Partes& p) { p.subject = nome({atributo(oidCn, 0x0C, {0x4A, 0xC3, 0x28})}); });
    caso("overlong UTF-8", [](Partes& p) { p.subject = nome({atributo(oidCn, 0x0C, {0xC0, 0xAF})}); });
    caso("UTF-8 surrogate", [](Partes& p) { p.subject = nome({atributo(oidCn, 0x0C, {0xED, 0xA0, 0x80})}); });
    caso("INTEGER as a name value", [](Partes& p) { p.subject = nome({atributo(oidCn, 0x02, {0x01})}); });
    caso("SEQUENCE as a name value", [](Partes& p) { p.subject = nome({atributo(oidCn, 0x30, {})}); });
    caso("OID with a leading 0x80", [](Partes& p) { p.subject = nome({atributo({0x55, 0x80, 0x03}, 0x13, texto("a"))}); });
    caso("OID ending mid-arc", [](Partes& p) { p.subject = nome({atributo({0x55, 0x84}, 0x13, texto("a"))}); });
    caso("subject in BER length", [](Partes& p) {
        p.subject = tlv(0x30, tlv(0x31, atributo(oidCn, 0x13, texto("a"))), true);
    });
    caso("issuer with a BER length inside", [](Partes& p) {
        // Written out by hand because atributo gives no way to ask for the long length on the
        // value alone.
        p.issuer = tlv(0x30, tlv(0x31, tlv(0x30, junta({tlv(0x06, oidCn), tlv(0x13, texto("a"), true)}))));
    });
    caso("whole certificate in BER length", [](Partes& p) { p.longoPorFora = true; });
    caso("bytes after the certificate", [](Partes& p) { p.depois = {0x00}; });
    caso("indefinite length", [](Partes& p) {
        p.depois = {};
        p.longoPorFora = false;
        p.versao.clear();
        // The open length is on the subject, inside a certificate whose other lengths are
        // definite, so a walk has to find the end marker to reach the key.
        p.subject = junta({Bytes{0x30, 0x80}, tlv(0x31, atributo(oidCn, 0x13, texto("a"))), Bytes{0x00, 0x00}});
    });
    caso("time of the wrong type", [](Partes& p) {
        p.validade = tlv(0x30, junta({tlv(0x04, texto("250101000000Z")), tlv(0x17, texto("350101000000Z"))}));
    });
    caso("time that holds no date", [](Partes& p) {
        // The types are right and the contents are not dates, which separates this case from the
        // wrong type above.
        p.validade = tlv(0x30, junta({tlv(0x17, texto("x")), tlv(0x17, {})}));
    });
    caso("one time only", [](Partes& p) { p.validade = tlv(0x30, tlv(0x17, texto("250101000000Z"))); });
    caso("INTEGER algorithm parameters", [](Partes& p) {
        p.algoritmo = tlv(0x30, junta({tlv(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B}), tlv(0x02, {0x01})}));
    });
    caso("algorithm without parameters", [](Partes& p) {
        p.algoritmo = tlv(0x30, tlv(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B}));
    });
    caso("NULL with content", [](Partes& p) {
        p.algoritmo = tlv(0x30, junta({tlv(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B}), tlv(0x05, {0x00})}));
    });
    caso("issuer unique identifier", [](Partes& p) { p.depoisDaChave = tlv(0x81, {0x00, 0x01}); });
    caso("no extensions", [](Partes& p) { p.extensoes.clear(); });
    caso("empty extension list", [](Partes& p) { p.extensoes = tlv(0xA3, tlv(0x30, {})); });
    caso("extension marked critical in two octets", [](Partes& p) {
        p.extensoes = tlv(0xA3, tlv(0x30, tlv(0x30, junta({tlv(0x06, {0x55, 0x1D, 0x0F}), tlv(0x01, {0x00, 0xFF}),
                                                        tlv(0x04, {0x03, 0x01, 0x00})}))));
    });
    caso("extension value as a constructed OCTET STRING", [](Partes& p) {
        p.extensoes = tlv(0xA3, tlv(0x30, tlv(0x30, junta({tlv(0x06, {0x55, 0x1D, 0x0F}),
                                                        tlv(0x24, tlv(0x04, {0x03, 0x01, 0x00}))}))));
    });
    caso("signature bits with 8 unused", [](Partes& p) { p.assinatura = tlv(0x03, {0x08, 0x00}); });
    caso("empty signature", [](Partes& p) { p.assinatura = tlv(0x03, {}); });
    caso("high tag number", [](Partes& p) { p.depoisDaChave = {0x9F, 0x1F, 0x01, 0x00}; });

    for (const auto& [nomeDoCaso, der] : casos) {
        SCOPED_TRACE(nomeDoCaso);
        comparaComODecodificado(der);
    }
    // Every certificate that ends early.
    Partes p;
    const Bytes inteiro = p.der();
    // Runs from no octets to one short of the whole, so the cut falls inside every tag, length and
    // value once.
    for (std::size_t n = 0; n < inteiro.size(); ++n) {
        SCOPED_TRACE("cut at " + std::to_string(n));
        comparaComODecodificado(Bytes(inteiro.begin(), inteiro.begin() + static_cast<std::ptrdiff_t>(n)));
    }
}

TEST(CertificadoTest, FieldsOfEveryOneOctetChangeAreThoseOfAFullDecode)
{
    // Each octet of a certificate changed in three ways: a field's tag, length or content
    // turns odd wherever the change falls.
    CertSpec perfil;
    perfil.subject = {{"C", "BR"}, {"CN", "Jo\xC3\xA3o"}};
    perfil.extensions = {{"subjectAltName", "email:joao@example.com"}};
    const Bytes der = TestPki::selfSigned(perfil, TestKey::cached()).der();
    // Counts the altered certificates that the full decode still accepts.
    std::size_t aceitos = 0;
    for (std::size_t i = 0; i < der.size(); ++i) {
        // The masks flip the lowest bit, the highest bit or all eight: a 30 becomes 31, B0 or CF.
        for (unsigned char mascara : {0x01, 0x80, 0xFF}) {
            Bytes mudado = der;
            mudado[i] ^= mascara;
            SCOPED_TRACE("octet " + std::to_string(i) + " ^ " + std::to_string(mascara));
            comparaComODecodificado(mudado);
            aceitos += decodificado(mudado) ? 1 : 0;
            // Stops at the first mismatch; the trace names its octet and mask, and going on could
            // repeat the failure thousands of times.
            if (::testing::Test::HasFailure())
                return;
        }
    }
    // Most changes fall on content the decode does not look at.
    EXPECT_GT(aceitos, der.size());
}
