#pragma once

#include <Qor/KMS/EscadaDeErros.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace Qor::KMS::App::cascata {

// The manager's interactive service operations climb the signing operations' ladder below
// rungs of their own; those rungs show the manager's own boxes over the operation's window.
// The credential kind changes once per operation: a service that names the other kind again
// would otherwise flip it for ever, a box and a prompt each time. The too-many choice's
// revocation is the manager's own, under its progress, with the window's loop running.
struct Situacao : escada::Situacao {
    Situacao(Poco::Logger& log, API::Compartimento& compartimento, std::string operacao, void* janela);
    void* janelaPai;
};

// The too-many choice's revocation before a pre-authorisation: one not done (the user gave up
// its credential, or it failed and said so) gives the whole action up, as "Cancelar" does, rather
// than ask for the pre-authorisation again.
std::function<bool(const API::Compartimento&)> revogaOuDesiste(std::function<bool(const API::Compartimento&)> revoga);

// Import of one key: a refused credential is asked again (none: the operation gives up).
const std::vector<escada::Degrau>& importacao();
// Pre-authorisations: too many of them is offered a way out; a refused credential starts a new
// attempt, which asks it again itself.
const std::vector<escada::Degrau>& preAutorizacao();
// Revocation of every pre-authorisation: the service's message, then the credential again.
const std::vector<escada::Degrau>& revogacao();

} // namespace Qor::KMS::App::cascata
