#pragma once

#include "Faults.h"
#include "Server.h"
#include "State.h"

#include <string>

namespace KmsSim {

struct Service {
    State& state;
    Faults& faults;
    std::string baseUrl;
};

// The KMS REST API, under "/kms/rest/".
void addKmsRoutes(Router& router, Service& service);
// The portal: the OAuth token endpoint and the user lookup.
void addPortalRoutes(Router& router, Service& service);
// "/_sim/...": faults, approvals, settings; loopback only.
void addControlRoutes(Router& router, Service& service);

// Shared by the route files; the caller holds the state's mutex.
// Waits until the request is decided or the wait ends; returns with the lock held.
void awaitDecision(State& state, std::unique_lock<std::mutex>& lock, Pending& p, int seconds);

} // namespace KmsSim
