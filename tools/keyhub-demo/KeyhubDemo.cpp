// Signs a message through keyhub's KMS client, as an application would: lists the account's
// compartments and keys, signs the message's SHA-256 hash with the compartment's PIN, and writes
// the message, the signature and the key's certificate for an outside check with openssl.
//
//   keyhub-demo URL CA_FILE ACCESS_TOKEN PIN OUT_DIR

#include <Qor/Exception.h>
#include <Qor/KMS/API/AutenticacaoQOrCloud.h>
#include <Qor/KMS/API/Certificado.h>
#include <Qor/KMS/API/Chave.h>
#include <Qor/KMS/API/Compartimento.h>
#include <Qor/KMS/API/ConfiguracaoServicoKmsV1.h>
#include <Qor/KMS/API/ContextoDeAssinatura.h>
#include <Qor/KMS/API/Credenciais/PIN.h>
#include <Qor/KMS/API/KMSService.h>
#include <Qor/KMS/API/TermoDeAutorizacao.h>

#include <openssl/evp.h>

#include <fstream>
#include <iostream>

namespace API = Qor::KMS::API;

namespace {

// The same constant is hashed for signing and written to mensagem.txt, so an outside check digests
// exactly the signed bytes, trailing newline included.
const std::string MENSAGEM = "Documento assinado pela demonstração do keyhub.\n";

void grava(const std::string& caminho, const std::string& bytes)
{
    // Binary mode keeps the signature bytes from newline translation where the platform does it,
    // and an existing file is replaced. No directory is created, so the output folder must exist
    // beforehand.
    std::ofstream out(caminho, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out)
        throw std::runtime_error("não foi possível gravar " + caminho);
}

std::vector<unsigned char> sha256(const std::string& dados)
{
    // EVP_Digest writes straight into this buffer, so it must already have room for the 32 bytes
    // of a SHA-256 digest.
    std::vector<unsigned char> hash(32);
    unsigned int tamanho = 0;
    if (!EVP_Digest(dados.data(), dados.size(), hash.data(), &tamanho, EVP_sha256(), nullptr))
        throw std::runtime_error("SHA-256 falhou");
    return hash;
}

// Walks the compartments until a key qualifies, signs once with it and returns 0; later keys are
// not tried. Reaching the end without such a key returns 1, while failures leave as exceptions for
// main to print.
int executa(const std::string& url, const std::string& caFile, const std::string& token,
            const std::string& pin, const std::string& saida)
{
    const API::ConfiguracaoServicoKmsV1 configuracao(
        url, API::ConfiguracaoServico::ParametrosSSL("", "", "", caFile),
        API::ConfiguracaoServico::ConfiguracaoProxy(false), 30);
    API::KMSService servico(configuracao, "Certificados_AppDesktop_demo", "0.1.0");
    const API::AutenticacaoQOrCloud autenticacao(token, "", 3600);

    unsigned int total = 0;
    std::list<std::string> descartados;
    const auto compartimentos = servico.obterCompartimentos(autenticacao, 0, 50, &total, &descartados);
    std::cout << "compartimentos: " << compartimentos.size() << "\n";
    for (const auto& compartimento : compartimentos) {
        // The command line supplies a PIN and no other credential, so compartments of another type
        // cannot be used for signing here.
        if (compartimento->getTipo() != API::Credenciais::Credencial::Tipo::PIN)
            continue;
        const auto chaves = servico.obterChaves(compartimento, autenticacao, 0, 50, &total);
        for (const auto& chave : chaves) {
            // The outside check needs the certificate, and toPem is called on it below, so a key
            // without one is passed over.
            if (!chave->getCertificado())
                continue;
            std::cout << "chave: " << chave->getIdentificador() << " (" << chave->getUuid()
                      << ") no compartimento " << compartimento->getIdentificador() << "\n";

            API::ContextoDeAssinatura contexto(*chave, true);
            // One hash goes in, so exactly one signature is expected back; the size check after
            // signing relies on this.
            contexto.getHashes().emplace_back(sha256(MENSAGEM), API::ContextoDeAssinatura::Hash::SHA256);
            const API::TermoDeAutorizacao termo("keyhub-demo", "Assinatura de demonstração");
            const auto assinaturas =
                servico.assinar(*compartimento, API::Credenciais::PIN(pin), contexto, termo, autenticacao);
            if (assinaturas.size() != 1)
                throw std::runtime_error("o serviço não devolveu uma assinatura");

            const auto& assinatura = assinaturas.front();
            // Files are written only once the signature has arrived, so a refused signing leaves
            // the results of an earlier run untouched.
            grava(saida + "/mensagem.txt", MENSAGEM);
            grava(saida + "/assinatura.bin", std::string(assinatura.begin(), assinatura.end()));
            grava(saida + "/certificado.pem", chave->getCertificado()->toPem());
            std::cout << "assinatura: " << assinatura.size() << " bytes em " << saida << "\n";
            return 0;
        }
    }
    std::cerr << "nenhuma chave com certificado num compartimento de PIN\n";
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    // Five arguments plus the program name make 6. Wrong usage exits with 64, which keeps it apart
    // from the 1 of a failed run.
    if (argc != 6) {
        std::cerr << "uso: keyhub-demo URL CA_FILE ACCESS_TOKEN PIN OUT_DIR\n";
        return 64;
    }
    try {
        return executa(argv[1], argv[2], argv[3], argv[4], argv[5]);
    } catch (const Qor::Exception& e) {
        std::cerr << "erro: " << e.fullText() << "\n";
    } catch (const std::exception& e) {
        std::cerr << "erro: " << e.what() << "\n";
    }
    // Both handlers fall through to here, so an exception ends with the same exit code as finding
    // no usable key.
    return 1;
}
