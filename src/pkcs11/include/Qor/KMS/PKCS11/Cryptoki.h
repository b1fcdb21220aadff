#pragma once

// The PKCS#11 interface as every Linux host sees it: the standard header p11-kit ships
// (native CK_ULONG, natural alignment).
#include <p11-kit/pkcs11.h>
