/*
 * Passes the command line to iniciaAplicacao, whose result becomes the exit status.
 */
#include <Qor/KMS/KeydeskApp.h>

int main(int argc, char** argv)
{
    return Qor::KMS::iniciaAplicacao(argc, argv);
}
