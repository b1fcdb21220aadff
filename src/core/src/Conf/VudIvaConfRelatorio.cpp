/*
 * Builds a plain-text diagnostic report of the settings, accounts, compartments, keys and
 * authority certificates, and generates random passwords. The report is written top down into one
 * stream from the store's own getters, so its order is the order of the reads. The two functions
 * share no state.
 */
#include <Qor/KMS/Conf/VudIvaConf.h>

#include <Qor/KMS/API/Chave.h>
#include <Qor/KMS/Conf/InstallConf.h>

#include <Poco/Random.h>

#include <exception>
#include <sstream>

namespace Qor::KMS::Conf {

// A std::exception from a read does not reach the caller: the text gathered up to then is returned
// with the error's message at its end.
std::string VudIvaConf::obtemConfiguracaoParaDiagnostico()
{
    std::ostringstream texto;
    try {
        // Each line is written whole once its value is read: a failure leaves no half line.
        auto linha = [&texto](const char* rotulo, const auto& valor) { texto << rotulo << valor << "\n"; };
        linha("VERSÃO: ", versaoGerenciador());
        linha("CUSTOMIZAÇÃO: ", InstallConf::getValue("CUSTOMIZACAO_ID"));
        linha("KMS URL: ", getUrlWs());
        linha("PORTAL URL: ", getUrlPortal());
        linha("WS TIMEOUT: ", getWSTimeout());
        linha("PROXY HABILITADO: ", getProxyUtilizar());
        linha("PROXY SO: ", getProxyConfiguracaoSO());
        linha("PROXY URL: ", getProxyURL() + ":" + std::to_string(getProxyPorta()));
        // The proxy's credentials only as present or not.
        linha("PROXY LOGIN: ", !getProxyLogin().empty());
        linha("PROXY SENHA: ", !getProxySenha().empty());
        for (const std::string& conta : getListaUsuarios()) {
            texto << "Usuário: " << conta << "\n";
            texto << "  Compartimento:";
            for (const auto& compartimento : getCompartimentosUsuario(conta, true, false)) {
                texto << "    " << compartimento->getUuid() << " - " << compartimento->getIdentificador() << " - "
                      << compartimento->getTitularNome() << "\n";
                for (const auto& chave : compartimento->getChaves()) {
                    texto << "    Chave: " << chave->getUuid() << " - " << chave->getIdentificador() << " - ";
                    // A key without a certificate gets only its uuid and identifier; its chain and
                    // its token are not looked up.
                    if (const auto& certificado = chave->getCertificado()) {
                        texto << certificado->getSubject()->getCommonName() << " - "
                              << certificado->getIssuer()->getCommonName() << " - "
                              << certificadoToBase64(*certificado) << "\n";
                        texto << "    chain:\n";
                        for (const std::string& fingerprint : getFingerPrintCadeia(chave->getUuid()))
                            texto << "      " << fingerprint << "\n";
                        // Only the token's uuid: its value never leaves the store.
                        if (auto token = tokenAssinatura(chave->getUuid()))
                            texto << "\n      Token uuid: " << token->getUuid() << "\n";
                    }
                    texto << "\n";
                }
            }
        }
        texto << "Certificados de autoridade:\n";
        auto autoridades = getCertificadosAutoridade();
        // The two lists run in parallel and the loop follows the first, so the second must be at
        // least as long.
        for (std::size_t i = 0; i < autoridades.first.size(); ++i)
            texto << "  " << autoridades.first[i] << " - " << autoridades.second[i] << "\n";
    } catch (const std::exception& e) {
        // The message can land in the middle of a line: when getCompartimentosUsuario throws, it
        // follows "  Compartimento:" directly.
        texto << "Erro ao tentar obter dados da configuração para diagnóstico: " << e.what();
    }
    return texto.str();
}

// Draws bytes until enough of them fall in the accepted ranges. These hold 8 digits, 24 capitals
// and 24 small letters, 56 of 256 values, so a character takes about 4.6 draws on average. A
// tamanho of 0 gives an empty string.
std::string VudIvaConf::geraSenha(unsigned int tamanho)
{
    Poco::Random gerador(256);
    gerador.seed();
    std::string senha;
    while (senha.size() < tamanho) {
        char c = static_cast<char>((gerador.next() >> 3) & 0xFF);
        // The ranges leave out '0', '9' and the first and last letters: 0x41 ('A') is dropped,
        // 0x42 ('B') is kept.
        if ((c >= '1' && c <= '8') || (c >= 'B' && c <= 'Y') || (c >= 'b' && c <= 'y'))
            senha += c;
    }
    return senha;
}

} // namespace Qor::KMS::Conf
