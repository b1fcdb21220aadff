#pragma once

#include <Qor/KMS/API/Compartimento.h>
#include <Qor/KMS/API/ContextoDeAssinatura.h>
#include <Qor/KMS/API/TermoDeAutorizacao.h>

#include <chrono>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace Qor::KMS::PKCS11 {

// Everything the module asks of keyhub, in one place: the store's keys, the remote signature
// and its clean-up, the dialogs, and the start and end of keyhub's work inside the host.
// Tests of the module's own rules put a stand-in in its place.
class Nucleo {
public:
    virtual ~Nucleo();

    // The host's one-time set-up: OpenSSL, the configuration store, the log channel.
    virtual void preparaProcesso() = 0;
    // Every compartment with a credential kind, with its keys and their chains.
    virtual std::list<std::shared_ptr<API::Compartimento>> compartimentos() = 0;
    // Builds the service client from the stored settings when none is held.
    virtual void preparaServico() = 0;
    // In a child made by fork, before its first start: what the parent's threads shared (the
    // service clients, which one of them may have been using) is made anew for the child.
    virtual void preparaFilho() {}
    // C_Finalize began: the host's calls inside stop waiting for keyhub (a renewal, a prompt)
    // and end. Gives how long they, and the work they started, may still take.
    virtual std::chrono::milliseconds interrompe() { return std::chrono::seconds(30); }
    // Ends the work keyhub does for the module, once no host call is inside: a renewal in
    // flight (its answer stored), database sessions, task threads and pools.
    virtual void encerra() = 0;
    // Whether the process is exiting, as the module's end without C_Finalize needs to know:
    // unloaded, the module finalises; at the exit, it leaves keyhub's work as it is (threads of
    // the host may still be inside it), and everything ends with the process.
    virtual bool processoSaindo() { return false; }
    // Loads what a signature's requests need, on the host's thread before its call counts as
    // inside the module: a load takes the dynamic loader's lock, which a host's dlclose holds
    // while the module's end waits for the calls inside.
    virtual void preparaRede() {}

    // The manager's version text from the installation properties.
    virtual std::string versaoGerenciador() = 0;
    // The host application's name and the description suggested for its signature.
    virtual std::string aplicacaoSolicitante() = 0;
    virtual std::string descricaoSugerida() = 0;

    // Held for the whole of one operation that reads the store several times (a signature),
    // so that the store looks for other processes' changes once; nothing by default.
    virtual std::shared_ptr<void> operacao() { return nullptr; }
    virtual std::list<std::vector<unsigned char>> assina(const API::Compartimento& compartimento,
                                                         const API::ContextoDeAssinatura& contexto,
                                                         API::TermoDeAutorizacao& termo) = 0;
    virtual void removeCompartimento(const API::Compartimento& compartimento) = 0;
    virtual void removeTokenPreAutorizacao(const std::string& uuidChave) = 0;
    virtual void alerta(const std::string& mensagem, const std::string& titulo) = 0;
    // Writes what was logged so far, on the calling thread: a host may end at once on a failed
    // call, through _exit (ssh when its authentication fails), where nothing of ours runs.
    virtual void escreveLog() {}

    // The implementation on keyhub itself.
    static std::shared_ptr<Nucleo> keyhub();
};

} // namespace Qor::KMS::PKCS11
