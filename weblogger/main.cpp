// weblogger: started by the browser extension through native messaging. The arguments the
// browser passes (the manifest's path, the extension's id) are not used.

#include "WebLogger.h"

#include <Qor/Platform/StandardStreams.h>

#include <cstdio>

int main()
{
    Qor::Platform::StandardStreams::binaryMode();
    Qor::Platform::StandardStreams::ignoreBrokenPipe();
    return Qor::KMS::WebLogger::executa(stdin, stdout);
}
