#pragma once

#include "ScopedEnv.h"

namespace Qor::Test {

// Pins TZ for one test and puts the previous value back.
class FusoHorario : public ScopedEnv {
public:
    explicit FusoHorario(const char* tz) : ScopedEnv("TZ", tz) {}
};

} // namespace Qor::Test
