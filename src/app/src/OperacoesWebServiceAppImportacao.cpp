/*
 * Imports certificates into a compartment, from one PKCS#12 file or from a batch listed in a CSV.
 * Both paths gather input through dialogs, hand the work to a task under a status dialog, wait for
 * it, then read the outcome it left in a local variable of the caller. The single import repeats
 * through the error cascade, which is given access to the credential; the batch has its own loop,
 * which asks for the PIN again while the last one was refused. A false result covers a cancelled
 * prompt as well as a failure.
 */
#include <Qor/KMS/App/OperacoesWebServiceApp.h>

#include <Qor/KMS/API/Excecoes.h>
#include <Qor/KMS/API/KMSService.h>
#include <Qor/KMS/App/CascataDeErros.h>
#include <Qor/KMS/App/Dialogos.h>
#include <Qor/KMS/App/ImportacaoLote.h>
#include <Qor/KMS/App/Tarefas.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/EscadaDeErros.h>
#include <Qor/KMS/Internacionalizacao.h>
#include <Qor/KMS/OperacoesWebService.h>
#include <Qor/KMS/Plugin/Gui.h>

#include <Poco/Logger.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>

namespace Qor::KMS::App {

namespace {

void informa(const char* logger, const std::string& texto)
{
    Poco::Logger& log = Poco::Logger::get(logger);
    if (log.information())
        log.information(texto);
}

// Gives the certificate's SHA-1 digest as uppercase hex, two digits per byte, so 20 bytes become
// 40 characters. importarChave offers the first eight as the default identifier and logs the whole
// string.
std::string impressaoDigital(X509* certificado)
{
    unsigned char resumo[SHA_DIGEST_LENGTH];
    unsigned int n = 0;
    X509_digest(certificado, EVP_sha1(), resumo, &n);
    std::string hex;
    // Room for two digits and the terminating zero. The %02X format keeps a leading zero, so byte
    // 0x0A adds "0A" and not "A".
    char par[3];
    for (unsigned int i = 0; i < n; ++i) {
        std::snprintf(par, sizeof par, "%02X", resumo[i]);
        hex += par;
    }
    return hex;
}

} // namespace

bool OperacoesWebServiceApp::importarChave(API::Compartimento& compartimento, const Poco::Path& arquivo,
                                           void* janelaPai)
{
    const char* logger = "Qor::KMS::App::OperacoesWebServiceApp::importarChave";
    informa(logger, "Iniciando importação de chave para o compartimento: " + compartimento.getUuid()
                        + ", Arquivo P12: " + arquivo.toString());
    Pkcs12Ptr p12 = passeP12File(arquivo.toString());
    if (!p12) {
        exibeAlerta("Arquivo inválido, não é um arquivo de certificado no padrão PKCS#12.", "Atenção!", janelaPai);
        return false;
    }
    X509Ptr certificado;
    std::string senha;
    // The file is parsed once, before the loop, and only the password is asked for again. The loop
    // ends with a certificate or with an empty answer, which abandons the import.
    for (;;) {
        senha = solicitaInformacao("Senha do certificado", "Informe a senha do arquivo do certificado.", "", true);
        if (senha.empty())
            return false;
        certificado = verifyP12Pass(p12.get(), senha);
        if (certificado)
            break;
        Poco::Logger::get(logger).error("Arquivo: " + arquivo.toString()
                                        + " não foi possível interpretar o arquivo arquivo, verifique se a senha está correta.");
        exibeAlerta("Senha do arquivo de certificado incorreta, tente novamente.", "Atenção!", janelaPai);
    }
    const std::string digital = impressaoDigital(certificado.get());
    const std::string identificador = solicitaInformacao(
        "Identificador do certificado", "Informe um identificador para o certificado a ser importado.",
        digital.substr(0, 8), false);
    if (identificador.empty())
        return false;
    // Used for the first prompt and also handed to situacao, so a repeated request shows the same
    // dialog. The compartment is captured by reference, so its type is read at the time of each
    // prompt.
    const auto pedeCredencial = [&] {
        return obtemCredencial(compartimento.getTipo(), "Importação de certificado.",
                               "Informe sua credencial para para importação de certificado.", janelaPai, true);
    };
    std::shared_ptr<API::Credenciais::Credencial> credencial = pedeCredencial();
    if (!credencial)
        return false;
    // Serialised once, outside the attempts, because a retry changes neither the file nor the
    // password.
    const std::vector<unsigned char> bytes = serializaP12(p12.get());
    const StatusDlgPtr dlg = criaStatusDlg("Importação de certificado.");
    Poco::Logger& log = Poco::Logger::get(logger);
    cascata::Situacao situacao(log, compartimento, Internacionalizacao::i18n("Importação de certificado"), janelaPai);
    // Passed by address: a credential replaced through situacao is the one the lambda below reads
    // on its next attempt. The variable must therefore outlive the call to tenta.
    situacao.credencial = &credencial;
    situacao.pedeCredencial = pedeCredencial;
    // Every attempt is a new task with the same arguments and the credential held now.
    const bool importado = escada::tenta(cascata::importacao(), situacao, [&] {
        std::unique_ptr<Qor::Exception> erro;
        // The task reports failure through erro, a local of this attempt, so the wait must be over
        // before the block is left. An empty holder afterwards means success.
        executaEEspera(new ImportadorChave(compartimento, credencial, identificador, bytes, senha, dlg, &erro), dlg);
        if (erro) {
            log.warning(erro->message());
            // Throwing here, inside the lambda, is what turns the task's stored error into a
            // failed attempt that tenta can act on.
            erro->rethrow();
        }
    });
    if (!importado)
        return false;
    informa(logger, "Certificado importado com sucesso.Identificador Chave: " + identificador
                        + " fingerPrintHex:" + digital);
    exibeAlerta("Certificado importado com sucesso.", "Certificado importado com sucesso.", janelaPai);
    return true;
}

bool OperacoesWebServiceApp::importaLoteChaves(API::Compartimento& compartimento, const Poco::Path& arquivoCsv,
                                               void* janelaPai)
{
    const char* logger = "Qor::KMS::App::OperacoesWebServiceApp::importaLoteChaves";
    informa(logger, "Iniciando importação em lote de chaves para o compartimento: " + compartimento.getUuid()
                        + ", Arquivo CSV: " + arquivoCsv.toString());
    // Checked before the CSV is read or anything is asked: one PIN serves all the rows of a run,
    // so other compartment types are turned away.
    if (compartimento.getTipo() != API::Credenciais::Credencial::PIN) {
        exibeAlerta("Operação não disponível para o tipo de compartimento.\nO compartimento deve ser do tipo PIN.",
                    "Atenção!");
        return false;
    }
    auto conf = &Conf::VudIvaConf::getInstance(false);
    LinhasLote linhas = leLoteCsv(arquivoCsv.toString(), conf->getIdentificadoresChave(compartimento));
    auto alvo = std::make_shared<API::Compartimento>(compartimento);
    // Declared outside the loop, as are the rows, so that a run repeated with another PIN
    // continues with the same counters and the summary covers the whole batch.
    ImportadorLoteChaves::Contadores contadores;
    const StatusDlgPtr dlg = criaStatusDlg("Importação de certificados.");
    // Rows a run stopped by a refused PIN imported are in the file already; a cancel of the
    // next prompt still reports them.
    bool interrompido = false;
    do {
        auto pin = obtemCredencial(compartimento.getTipo(), "Autenticação importação de certificados.",
                                   "Informe o PIN do compartimento para realizar a importação dos certificados.",
                                   janelaPai, true);
        if (!pin) {
            if (contadores.importados == 0 && contadores.erroEscrita.empty())
                return false;
            // Selects the error summary even when no row failed. With 5 rows, 2 imported, then a
            // refused PIN and a cancelled prompt, the user reads 2 imported out of 5 and 0 errors.
            interrompido = true;
            break;
        }
        executaEEspera(new ImportadorLoteChaves(linhas, contadores, arquivoCsv.toString(), alvo, pin, dlg), dlg);
        if (contadores.recusaDefinitiva) {
            // Another PIN would only count against the user: the service's word ends the batch.
            Poco::Logger::get(logger).error("Recusa definitiva do servidor, importação encerrada. compartimento="
                                            + compartimento.getUuid() + " detalhe="
                                            + escada::textoDe(*contadores.recusaDefinitiva));
            exibeAlerta(escada::mensagemDe(*contadores.recusaDefinitiva), "Atenção!");
            return false;
        }
        if (contadores.pinIncorreto)
            exibeAlerta("Pin incorreto!", "Atenção!");
    } while (contadores.pinIncorreto);

    const std::string total = std::to_string(linhas.size());
    // Skipped rows alone do not select the error text. With 10 rows, 8 imported, 2 skipped and no
    // error, the message ends in "Total de 8 de 10 importados."; a single error switches to the
    // detailed counts.
    std::string resumo =
        contadores.erros != 0 || interrompido
            ? "Erro na importação do lote de certificados.\nEm um total de " + total + " certificados:\n"
                  + std::to_string(contadores.importados) + " certificado(s) importado(s) com sucesso.\n"
                  + std::to_string(contadores.erros) + " erro(s) ao tentar importar o certificado.\n"
                  + std::to_string(contadores.ignorados) + " ignorado(s), certificado(s) já importado(s).\n"
                  + "Verifique os logs e o CSV atualizado para mais informações sobre os erros.\nCSV atualizado em: "
                  + arquivoCsv.toString() + "\nUtilize o CSV atualizado para novas tentativas de importação."
            : "Todos os certificados foram importados com sucesso.\nTotal de " + std::to_string(contadores.importados)
                  + " de " + total + " importados.";
    // Added to either text, since the rows can be imported at the service while the CSV could not
    // be rewritten.
    if (!contadores.erroEscrita.empty())
        resumo += "\n\nAtenção: o CSV não pôde ser atualizado (" + contadores.erroEscrita
                  + ").\nO arquivo anterior foi mantido, sem o resultado desta importação.";
    informa(logger, resumo);
    exibeAlerta(resumo, "Atenção!");
    // One imported row is enough for true, even if others failed or the batch was interrupted.
    return contadores.importados != 0;
}

} // namespace Qor::KMS::App
