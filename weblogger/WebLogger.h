#pragma once

// The browser's native-messaging host: one message per start, recorded as the page that asked
// for a signature and echoed back.

#include <cstdio>

namespace Qor::KMS::WebLogger {

// How a run ended, as the process's exit code. Anything but a complete run leaves no reply on
// the output: a partial one would put the browser's reader out of step.
enum CodigoSaida : int {
    SAIDA_CONCLUIDA = 0,                // row written (unless the installation is read-only), reply sent
    SAIDA_MENSAGEM_INVALIDA = 65,       // bad frame, not a JSON object, no "url" or a null one
    SAIDA_FALHA = 70,                   // the configuration store failed, or anything unforeseen
    SAIDA_RESPOSTA_NAO_ENVIADA = 74,    // the reply could not be written whole
};

// Reads one message from the input, records its "url" with the browser among this process's
// ancestors and the start time, and writes the same message to the output. Every failure is
// logged and turned into its exit code here.
int executa(std::FILE* entrada, std::FILE* saida);

} // namespace Qor::KMS::WebLogger
