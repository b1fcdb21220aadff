#pragma once

#include <Qor/Export.h>

#include <string>

namespace Qor::X509 {

// The library's message catalogue: a dotted key, a negative code grouped by area (-100xx
// certificates, -101xx revocation, -102xx cryptographic helpers, -103xx files, -104xx dates and
// network, -105xx stores, -106xx time stamps and numbers, -107xx signatures, -108xx smart cards,
// -109xx signing) and the Portuguese text. The texts are Windows-1252 bytes, unlike the UTF-8
// texts of the rest of the system, and are handed out unchanged.
struct Mensagem {
    const char* chave;
    int codigo;
    const char* texto;
};

// X(identifier, key, code, Windows-1252 text)
#define QOR_X509_MENSAGENS(X) \
    X(CERTIFICATE_NOT_YET_VALID, "certificate.notYetValid", -10001, "Certificado digital ainda n\xE3o \xE9 v\xE1lido.") \
    X(CERTIFICATE_EXPIRED, "certificate.expired", -10002, "Certificado digital expirado.") \
    X(CERTIFICATE_NOT_SIGNATURE_VALID, "certificate.notSignatureValid", -10003, "Assinatura do certificado digital inv\xE1lida.") \
    X(CERTIFICATE_REVOKED, "certificate.revoked", -10004, "Certificado digital revogado.") \
    X(CERTIFICATE_NOT_END_ENTITY, "certificate.notEndEntity", -10005, "Certificado digital n\xE3o \xE9 de entidade final.") \
    X(CERTIFICATE_NULL, "certificate.null", -10008, "Certificado digital nulo.") \
    X(CERTIFICATE_NOT_KEY_USAGE_VALID, "certificate.notKeyUsageValid", -10006, "Uso de chave do certificado inv\xE1lido.") \
    X(CERTIFICATE_NOT_EXTENDED_KEY_USAGE_VALID, "certificate.notExtendedKeyUsageValid", -10007, "Uso estendido de chave do certificado inv\xE1lido.") \
    X(CERTIFICATE_DECODE, "certificate.decode", -10014, "Erro ao decodificar Certificado.") \
    X(CERTIFICATE_DECODE_AUTHORITY_KEY_IDENTIFIER, "certificate.decode.authorityKeyIdentifier", -10009, "Erro ao decodificar o identificador da chave da autoridade.") \
    X(CERTIFICATE_DECODE_SUBJECT_KEY_IDENTIFIER, "certificate.decode.subjectKeyIdentifier", -10010, "Erro ao decodificar o identificador da chave do titular.") \
    X(CERTIFICATE_DECODE_BASIC_CONSTRAINTS, "certificate.decode.basicConstraints", -10011, "Erro ao decodificar as restri\xE7\xF5" "es b\xE1sicas.") \
    X(CERTIFICATE_DECODE_KEY_USAGE, "certificate.decode.keyUsage", -10012, "Erro ao decodificar o uso de chave.") \
    X(CERTIFICATE_DECODE_EXTENDED_KEY_USAGE, "certificate.decode.extendedKeyUsage", -10013, "Erro ao decodificar o uso estendido de chave.") \
    X(CERTIFICATE_DECODE_DISTINGUISHED_NAME, "certificate.decode.DistinguishedName", -10015, "Erro ao decodificar o nome distinto.") \
    X(CERTIFICATE_DECODE_PUBLIC_KEY_INFO, "certificate.decode.publicKeyInfo", -10016, "Erro ao decodificar a chave p\xFA" "blica.") \
    X(CERTIFICATE_DECODE_SUBJECT_ALTERNATIVE_NAME, "certificate.decode.SubjectAlternativeName", -10017, "Erro ao decodificar o nome alternativo do titular.") \
    X(CERTIFICATE_FIND_SIGNER_CERTIFICATE, "certificate.find.signerCertificate", -10018, "N\xE3o foi poss\xEDvel localizar o certificado do assinante.") \
    X(CERTIFICATE_FIND_PRIVATE_KEY, "certificate.find.PrivateKey", -10041, "N\xE3o foi poss\xEDvel localizar a chave privada do certificado.") \
    X(CERTIFICATE_ADD_CONTEXT_RSA_FULL, "certificate.add.contextRsaFull", -10019, "Erro ao associar o certificado ao provedor RSA.") \
    X(CERTIFICATE_REMOVE, "certificate.remove", -10020, "Erro ao remover certificado.") \
    X(CERTIFICATE_CHAIN_INVALID, "certificateChain.invalid", -10061, "Cadeia de certifica\xE7\xE3o inv\xE1lida.") \
    X(CERTIFICATE_CHAIN_PARTIAL, "certificateChain.partial", -10062, "Cadeia de certifica\xE7\xE3o incompleta.") \
    X(CERTIFICATE_CHAIN_CONSTRUCT, "certificateChain.construct", -10063, "Erro ao construir a cadeia de certifica\xE7\xE3o.") \
    X(CERTIFICATE_CHAIN_NULL, "certificateChain.null", -10064, "Cadeia de certifica\xE7\xE3o nula.") \
    X(REVOCATION_INFORMATION_CHAIN_CONSTRUCT, "revocationInformationChain.construct", -10101, "Erro ao construir a cadeia de informa\xE7\xF5" "es de revoga\xE7\xE3o.") \
    X(REVOCATION_INFORMATION_CHAIN_PARTIAL, "revocationInformationChain.partial", -10102, "Cadeia de informa\xE7\xF5" "es de revoga\xE7\xE3o incompleta.") \
    X(REVOCATION_INFORMATION_CHAIN_INVALID, "revocationInformationChain.invalid", -10103, "Cadeia de informa\xE7\xF5" "es de revoga\xE7\xE3o inv\xE1lida.") \
    X(REVOCATION_INFORMATION_EXISTS, "revocationInformation.exists", -10104, "Informa\xE7\xE3o de revoga\xE7\xE3o j\xE1 existe.") \
    X(REVOCATION_INFORMATION_ADD, "revocationInformation.add", -10105, "Erro ao adicionar informa\xE7\xE3o de revoga\xE7\xE3o.") \
    X(REVOCATION_INFORMATION_DECODE_CRL_NUMBER, "revocationInformation.decode.crlNumber", -10106, "Erro ao decodificar o n\xFAmero da LCR.") \
    X(REVOCATION_INFORMATION_DECODE_CRL_REASON_CODE, "revocationInformation.decode.crlReasonCode", -10107, "Erro ao decodificar o motivo de revoga\xE7\xE3o.") \
    X(REVOCATION_INFORMATION_DECODE, "revocationInformation.decode", -10108, "Erro ao decodificar a informa\xE7\xE3o de revoga\xE7\xE3o.") \
    X(REVOCATION_INFORMATION_NULL, "revocationInformation.null", -10109, "Informa\xE7\xE3o de revoga\xE7\xE3o nula.") \
    X(REVOCATION_INFORMATION_FIND, "revocationInformation.find", -10110, "Informa\xE7\xE3o de revoga\xE7\xE3o n\xE3o encontrada.") \
    X(REVOCATION_INFORMATION_FIND_CERT_REVOKED, "revocationInformation.find.certRevoked", -10111, "Certificado revogado n\xE3o encontrado na LCR.") \
    X(REVOCATION_INFORMATION_FIND_CRL, "revocationInformation.find.crl", -10112, "LCR n\xE3o encontrada.") \
    X(REVOCATION_INFORMATION_FIND_CRL_FROM_INTERNET, "revocationInformation.find.crlFromInternet", -10113, "N\xE3o foi poss\xEDvel obter a LCR pela internet.") \
    X(REVOCATION_INFORMATION_CRL_EXPIRED, "revocationInformation.crlExpired", -10114, "LCR expirada.") \
    X(REVOCATION_INFORMATION_CRL_NOT_YET_VALID, "revocationInformation.crlNotYetValid", -10115, "LCR ainda n\xE3o \xE9 v\xE1lida.") \
    X(REVOCATION_INFORMATION_REMOVE, "revocationInformation.remove", -10116, "Erro ao remover informa\xE7\xE3o de revoga\xE7\xE3o.") \
    X(CRYPT_CRYPTOGRAPHIC_SERVICE_PROVIDER_NULL, "crypt.cryptographicServiceProviderNull", -10202, "Provedor de Servi\xE7os Criptogr\xE1" "ficos nulo.") \
    X(CRYPT_CRYPTOGRAPHIC_SERVICE_PROVIDER_ACQUIRE, "crypt.cryptographicServiceProviderAcquire", -10203, "N\xE3o foi poss\xEDvel obter o Provedor de Servi\xE7os Criptogr\xE1" "ficos.") \
    X(CRYPT_CRYPTOGRAPHIC_MESSAGE_NULL, "crypt.cryptographicMessageNull", -10201, "Mensagem Criptogr\xE1" "fica nula.") \
    X(CRYPT_CRYPTOGRAPHIC_MESSAGE_GET_PARAM, "crypt.cryptographicMessageGetParam", -10204, "N\xE3o foi poss\xEDvel obter informa\xE7\xE3o da Mensagem Criptogr\xE1" "fica.") \
    X(CRYPT_DECODE_OBJECT, "crypt.decodeObject", -10205, "Erro ao decodificar objeto.") \
    X(CRYPT_HASH_COMPUTING, "crypt.hashComputing", -10206, "Erro ao calcular o resumo criptogr\xE1" "fico.") \
    X(CRYPT_HASH_NULL, "crypt.hashNull", -10207, "Resumo criptogr\xE1" "fico nulo.") \
    X(CRYPT_HASH_INVALID, "crypt.hashInvalid", -10208, "Resumo criptogr\xE1" "fico inv\xE1lido.") \
    X(CRYPT_SIGN_HASH, "crypt.signHash", -10209, "Erro ao assinar o resumo criptogr\xE1" "fico.") \
    X(CRYPT_HASH_UNKNOWN, "crypt.hashUnknown", -10210, "Algoritmo de resumo criptogr\xE1" "fico desconhecido.") \
    X(CRYPT_SIGNATURE_ALGORITHM_UNKNOWN, "crypt.signatureAlgorithmUnknown", -10211, "Algoritmo de assinatura desconhecido.") \
    X(CRYPT_ENCODE_OBJECT, "crypt.encodeObject", -10212, "Erro ao codificar objeto.") \
    X(CRYPT_ENCRYPT, "crypt.encrypt", -10213, "Erro ao cifrar dados.") \
    X(FILE_DATA_NULL, "file.dataNull", -10304, "Arquivo vazio.") \
    X(FILE_DATA_PATH_INVALID, "file.dataPathInvalid", -10301, "Caminho de arquivo inv\xE1lido.") \
    X(FILE_DATA_READING, "file.dataReading", -10302, "Erro ao ler arquivo.") \
    X(FILE_CONVERT, "file.convert", -10303, "Erro ao converter arquivo.") \
    X(FILE_WRITE, "file.write", -10305, "Erro ao gravar arquivo.") \
    X(OBJECT_NONEXISTENT, "Object.nonexistent", -10401, "Objeto inexistente.") \
    X(DATE_FORMAT_INVALID, "dateFormat.invalid", -10411, "Formato de data inv\xE1lido.") \
    X(DATE_FORMAT_PARSE, "dateFormat.parse", -10412, "Erro ao interpretar data.") \
    X(NETWORK_URL_CRACK, "network.urlCrack", -10421, "Endere\xE7o (URL) inv\xE1lido.") \
    X(NETWORK_REQUEST, "network.request", -10422, "Erro na requisi\xE7\xE3o de rede.") \
    X(NETWORK_CONNECTION, "network.connection", -10423, "Erro de conex\xE3o de rede.") \
    X(NETWORK_TIME_OUT, "network.timeOut", -10424, "Tempo de conex\xE3o esgotado.") \
    X(NETWORK_SSL_CONNECTION, "network.sslConnection", -10425, "Erro na conex\xE3o segura (SSL).") \
    X(NETWORK_SSL_DOMAIN, "network.sslDomain", -10426, "Dom\xEDnio do certificado do servidor inv\xE1lido.") \
    X(NETWORK_SSL_NEEDS_CERTIFICATE, "network.sslNeedsCertificate", -10427, "O servidor exige um certificado de cliente.") \
    X(STORE_NULL, "store.null", -10501, "Reposit\xF3rio nulo.") \
    X(STORE_LOCATION_INVALID, "store.locationInvalid", -10502, "Localiza\xE7\xE3o de reposit\xF3rio inv\xE1lida.") \
    X(STORE_SYSTEM_STORE_INVALID, "store.systemStoreInvalid", -10505, "Reposit\xF3rio do sistema inv\xE1lido.") \
    X(STORE_OPEN, "store.open", -10506, "Erro ao abrir reposit\xF3rio.") \
    X(STORE_PKCS12_OPEN, "store.pkcs12.open", -10504, "Ao abrir reposit\xF3rio P12/PFX.") \
    X(STORE_PKCS12_OPEN_INVALID_PASSWORD, "store.pkcs12.open.invalidPassword", -10503, "Ao abrir reposit\xF3rio P12/PFX, a senha informada \xE9 inv\xE1lida.") \
    X(STORE_PKCS12_OPEN_INTERNAL_ERROR, "store.pkcs12.open.internalError", -10504, "Ao abrir reposit\xF3rio P12/PFX, ocorreu um erro interno ao utilizar as fun\xE7\xF5" "es de seguran\xE7" "a do Windows.") \
    X(TIME_STAMP_DECODE, "timeStamp.decode", -10601, "Erro ao decodificar carimbo de tempo.") \
    X(TIME_STAMP_DECODE_TST_INFO, "timeStamp.decode.tstInfo", -10602, "Erro ao decodificar as informa\xE7\xF5" "es do carimbo de tempo.") \
    X(CONVERT_NUMBER_DEC_TO_BASE256_BIG_NUMBER, "convert.number.decToBase256BigNumber", -10611, "Erro ao converter n\xFAmero decimal para base 256.") \
    X(CONVERT_NUMBER_BASE256_TODEC_BIG_NUMBER, "convert.number.base256TodecBigNumber", -10612, "Erro ao converter n\xFAmero em base 256 para decimal.") \
    X(CONVERT_NUMBER_HEX_TO_DEC, "convert.number.hexToDec", -10613, "Erro ao converter n\xFAmero hexadecimal para decimal.") \
    X(SIGNATURE_DECODE_ENCAPSULATED_CONTENT_INFO, "signature.decode.EncapsulatedContentInfo", -10701, "Erro ao decodificar o conte\xFA" "do encapsulado da assinatura.") \
    X(SIGNATURE_DECODE, "signature.decode", -10702, "Erro ao decodificar assinatura.") \
    X(SIGNATURE_INVALID, "signature.invalid", -10703, "Assinatura inv\xE1lida.") \
    X(SIGNATURE_CHECK_INTEGRITY, "signature.check.Integrity", -10704, "Falha na verifica\xE7\xE3o de integridade da assinatura.") \
    X(DOUBTS_CRYPTOGRAPHIC_SERVICE_PROVIDER_NOT_SUPORT, "doubts.cryptographicServiceProviderNotSuport", -10801, "Provedor de Servi\xE7os Criptogr\xE1" "ficos n\xE3o suportado.") \
    X(SMARTCARD_PIN_INVALID, "smartcard.pin.invalid", -10811, "PIN inv\xE1lido.") \
    X(SMARTCARD_PIN_ERROR, "smartcard.pin.error", -10812, "Erro ao verificar o PIN.") \
    X(SMARTCARD_PIN_NEED_UI, "smartcard.pin.needUi", -10813, "\xC9 necess\xE1ria intera\xE7\xE3o do usu\xE1rio para informar o PIN.") \
    X(ACCESS_DENIED, "access.denied", -10821, "Acesso negado.") \
    X(GERAL_ERRO_CALCULAR_HASH, "geral.erro.calcularHash", -10901, "Erro ao calcular o hash.") \
    X(GERAL_ERRO_ASSINATURA_INVALIDA, "geral.erro.assinaturaInvalida", -10902, "Assinatura inv\xE1lida.") \
    X(ASSINATURA_ASSINA_ERRO_ASSINAR, "assinatura.assina.erro.assinar", -10911, "Erro ao assinar.") \
    X(ASSINATURA_ASSINA_ERRO_ASSINAR_HASH, "assinatura.assina.erro.assinarHash", -10912, "Erro ao assinar o hash.") \
    X(ASSINATURA_VERIFICAR_ERRO_DECODIFICAR_CHAVE_PUBLICA, "assinatura.verificar.erro.decodificarChavePublica", -10913, "Erro ao decodificar a chave p\xFA" "blica.") \
    X(ASSINATURA_ASSINA_ERRO_CONTEXTO_INVALIDO, "assinatura.assina.erro.contextoInvalido", -10914, "Contexto de assinatura inv\xE1lido.") \
    X(ASSINATURA_ASSINA_ERRO_PARAMETRO_INVALIDO, "assinatura.assina.erro.parametroInvalido", -10915, "Par\xE2metro de assinatura inv\xE1lido.") \
    X(ASSINATURA_ASSINA_ERRO_TAMANHO_BUFFER_RESULTADO_ASSINATURA, "assinatura.assina.erro.tamanhoBufferResultadoAssinatura", -10916, "Tamanho do buffer do resultado da assinatura insuficiente.") \
    X(ASSINATURA_ASSINA_ERRO_ALGORITMO_HASH_NAO_SUPORTADO, "assinatura.assina.erro.algoritmoHashNaoSuportado", -10917, "Algoritmo de hash n\xE3o suportado.") \
    X(ASSINATURA_ASSINA_ERRO_CONTAINER_DO_HASH_INVALIDO, "assinatura.assina.erro.containerDoHashInvalido", -10918, "Cont\xEAiner do hash inv\xE1lido.") \
    X(ASSINATURA_ASSINA_ERRO_CSP_CONTAINER_DO_HASH_NAO_ENCONTRADO, "assinatura.assina.erro.cspContainerDoHashNaoEncontrado", -10919, "Cont\xEAiner do hash n\xE3o encontrado no provedor.") \
    X(ASSINATURA_ASSINA_ERRO_CHAVE_PRIVADA_NAO_ENCONTRADA, "assinatura.assina.erro.chavePrivadaNaoEncontrada", -10920, "Chave privada n\xE3o encontrada.") \
    X(ASSINATURA_ASSINA_ERRO_CSP_SEM_MEMORIA, "assinatura.assina.erro.cspSemMemoria", -10921, "Provedor sem mem\xF3ria suficiente.") \
    X(ASSINATURA_ASSINA_ERRO_OPERACAO_CANCELADA_PELO_USUARIO, "assinatura.assina.erro.operacaoCanceladaPeloUsuario", -10922, "Opera\xE7\xE3o cancelada pelo usu\xE1rio.") \
    X(ASSINATURA_ASSINA_ERRO_PIN_BLOQUEADO, "assinatura.assina.erro.pinBloqueado", -10923, "PIN bloqueado.") \
    X(ASSINATURA_ASSINA_ERRO_ERRO_INTERNO, "assinatura.assina.erro.erroInterno", -10924, "Erro interno.") \
    X(CERTIFICATE_ADD_EXISTS, "certificate.add.exists", -10021, "Certificado j\xE1 existe.") \
    X(CERTIFICATE_ADD, "certificate.add", -10022, "Ao adicionar Certificado.")

namespace Mensagens {
#define QOR_X509_DECLARE_MENSAGEM(ID, KEY, CODE, TEXT) inline constexpr Mensagem ID{KEY, CODE, TEXT};
QOR_X509_MENSAGENS(QOR_X509_DECLARE_MENSAGEM)
#undef QOR_X509_DECLARE_MENSAGEM
} // namespace Mensagens

// The catalogue entry of a key, or null.
KEYHUB_API const Mensagem* procuraMensagem(const std::string& chave);

// Key-usage names, in the order of the keyUsage bits (offlineCrlSign last).
inline constexpr const char* KEY_USAGE_NAMES[] = {
    "digitalSignature", "nonRepudiation", "keyEncipherment", "dataEncipherment", "keyAgreement",
    "keyCertSign",      "cRLSign",        "encipherOnly",    "decipherOnly",     "offlineCrlSign"};

inline constexpr const char* EXTENDED_KEY_USAGE_NAMES[] = {
    "serverAuth", "clientAuth", "codeSigning", "emailProtection", "timeStamping", "OCSPSigning"};

// Public-key algorithm names and the identifiers RFC 3279 assigns to the last three.
inline constexpr const char* ALGORITMO_RSA = "RSA";
inline constexpr const char* ALGORITMO_DSA = "DSA";
inline constexpr const char* ALGORITMO_DIFFIEHELLMAN = "DIFFIEHELLMAN";
inline constexpr const char* ALGORITMO_KEA = "KEA";
inline constexpr const char* ALGORITMO_ECDSA_ECDH = "ECDSA_ECDH";
inline constexpr const char* OID_DIFFIEHELLMAN = "1.2.840.10046.2.1";
inline constexpr const char* OID_KEA = "2.16.840.1.101.2.1.1.22";
inline constexpr const char* OID_ECDSA_ECDH = "1.2.840.10045.2.1";

// System certificate-store names.
inline constexpr const char* STORE_MY = "MY";
inline constexpr const char* STORE_ROOT = "Root";
inline constexpr const char* STORE_TRUST = "Trust";
inline constexpr const char* STORE_CA = "CA";
inline constexpr const char* STORE_ADDRESS_BOOK = "AddressBook";

// ICP-Brasil certificate fields (otherName identifiers).
inline constexpr const char* ICP_BRASIL_OIDS[] = {
    "2.16.76.1.3.1", "2.16.76.1.3.2", "2.16.76.1.3.3", "2.16.76.1.3.4",    "2.16.76.1.3.5",
    "2.16.76.1.3.6", "2.16.76.1.3.7", "2.16.76.1.3.8", "2.16.76.1.4.2.1.1"};

} // namespace Qor::X509
