#pragma once

#include <p11-kit/pkcs11.h>

#include <vector>

// Every entry point of a loaded module, called in a given state with given arguments, against
// the return code the standard asks for. Prints one line per case that answers otherwise and
// returns how many did.
int verificaCodigosDoPadrao(CK_FUNCTION_LIST* f, const std::vector<unsigned char>& dados);
