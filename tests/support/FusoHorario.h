#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

namespace Qor::Test {

// Pins TZ for one test and puts the previous value back.
class FusoHorario {
public:
    explicit FusoHorario(const char* tz)
    {
        const char* antes = std::getenv("TZ");
        if (antes)
            anterior_ = antes;
        tinha_ = antes != nullptr;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~FusoHorario()
    {
        if (tinha_)
            setenv("TZ", anterior_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    FusoHorario(const FusoHorario&) = delete;
    FusoHorario& operator=(const FusoHorario&) = delete;

private:
    std::string anterior_;
    bool tinha_ = false;
};

} // namespace Qor::Test
