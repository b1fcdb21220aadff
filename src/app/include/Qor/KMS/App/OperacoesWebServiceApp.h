#pragma once

#include <Qor/KMS/API/AutenticacaoQOrCloud.h>
#include <Qor/KMS/API/Chave.h>
#include <Qor/KMS/API/Compartimento.h>
#include <Qor/KMS/API/TermoDePreAutorizacao.h>
#include <Qor/KMS/App/QorStatusDlg.h>

#include <Poco/Path.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

namespace Poco {
class Task;
}

namespace Qor::KMS::App {

using Compartimentos = std::list<std::shared_ptr<API::Compartimento>>;
using Chaves = std::list<std::shared_ptr<API::Chave>>;

// The manager's web-service operations; no state of its own. Each may run on a task thread or
// on the main thread; an empty dialog pointer makes the progress silent.
class OperacoesWebServiceApp {
public:
    // Portal password login; stores the account (new) or its token (known).
    static API::AutenticacaoQOrCloud loginPortal(const std::string& usuario, const std::string& senha,
                                                 const StatusDlgPtr& dlg);
    static void loginKMS(const std::string& usuario, const std::string& senha, const StatusDlgPtr& dlg);
    // Stores the account's new compartments and refreshes the keys of all of them.
    static void loginKMS(const std::string& usuario, const API::AutenticacaoQOrCloud& token,
                         const StatusDlgPtr& dlg);
    // A provisioning script's login: the account's portal refresh token alone.
    static void loginKMSRefreshToken(const std::string& usuario, const std::string& refreshToken,
                                     const StatusDlgPtr& dlg);
    // After a login on the phone: the portal names the account the token belongs to.
    static void loginKMS(const API::AutenticacaoQOrCloud& token, const StatusDlgPtr& dlg);
    // A new password login for a stored account.
    static API::AutenticacaoQOrCloud reautenticaUsuario(const std::string& usuario,
                                                        const std::string& senha,
                                                        const StatusDlgPtr& dlg);

    // Fetches each compartment's keys and reconciles the local copy; a failure is reported
    // on the dialog and logged, never thrown.
    static void atualizaCacheChaves(const Compartimentos& compartimentos, const StatusDlgPtr& dlg);

    // The account's compartments in the service's order, every page of them.
    static Compartimentos obterCompartimentos(const API::AutenticacaoQOrCloud& token,
                                              const StatusDlgPtr& dlg);
    // Imports one PKCS#12 file after asking its password, an identifier and the credential;
    // true when the key was imported.
    static bool importarChave(API::Compartimento& compartimento, const Poco::Path& arquivo, void* janelaPai);
    // Imports every row of a batch file into a PIN compartment and writes each row's result
    // back into the file; true when at least one key was imported.
    static bool importaLoteChaves(API::Compartimento& compartimento, const Poco::Path& arquivoCsv,
                                  void* janelaPai);

    // Withdraws the pre-authorisation of one key for one application, or of a compartment;
    // true when the caller should refresh what it shows.
    static bool autoRevogaAutorizacao(const std::string& uuidChave, const std::string& aplicacao, void* dlgPai);
    static bool autoRevogaAutorizacaoCompartimento(const std::string& uuidCompartimento, void* dlgPai);

    // A pre-authorisation of the term's key on this computer, for any application, or of every
    // key of the compartment, stored when the service gave it. A cancelled prompt throws
    // ExcecaoOperacaoCancelada; errors the user cannot mend leave after their dialogs.
    static void preAutorizaPc(const API::Compartimento& compartimento, const API::TermoDePreAutorizacao& termo,
                              void* janelaPai);
    static void preAutorizaCompartimento(const API::Compartimento& compartimento,
                                         const API::TermoDePreAutorizacao& termo, void* janelaPai);
    // Revokes every pre-authorisation of the compartment (its keys as loaded) with the
    // credential the user confirms; false when the user gave none.
    static bool removeTodosTokensAssinatura(const API::Compartimento& compartimento, void* janelaPai);
    // Before the compartment leaves the store: its pre-authorisations are revoked and its
    // certificates leave the certificate store; then its rows go. Returns the pre-authorisations
    // the service did not confirm revoked (logged; they may still sign there).
    static std::vector<std::string> removeCompartimento(const API::Compartimento& compartimento, bool silencio);
    // The account and each of its compartments leave this computer, as above; unless silenced,
    // a box names the pre-authorisations that could not be revoked, which are returned.
    static std::vector<std::string> removeUsuarioKMS(const std::string& usuario, bool silencio);

    // The compartment's keys, every page, with the portal token of its account taken afresh
    // for each page; a cancelled task stops before the next page.
    static Chaves obterChaves(const std::shared_ptr<API::Compartimento>& compartimento, Poco::Task* tarefa);
    // The compartments of a stored account; a refused portal token offers the portal login
    // again, as often as the user logs in.
    static Compartimentos obterTodosCompartimentos(const std::string& usuario, Poco::Task* tarefa);
};

// Aligns the stored keys of one compartment with those just fetched; true when anything changed.
bool atualizaChavesCompartimento(const std::shared_ptr<API::Compartimento>& compartimento,
                                 const Chaves& chavesObtidas);
// Tells the user that compartments in a state this program does not know are not listed.
void alertaStatusInvalidos(const std::list<std::string>& compartimentos);

} // namespace Qor::KMS::App
