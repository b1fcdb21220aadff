#pragma once

#include <Qor/Export.h>

#include <stdexcept>
#include <string>

namespace winreg {

// A failed registry call: the message and the call's error code.
class KEYHUB_API RegException : public std::runtime_error {
public:
    RegException(const std::string& message, long errorCode);
    RegException(const RegException& other);
    RegException& operator=(const RegException& other);
    ~RegException() override;

    long ErrorCode() const noexcept { return errorCode_; }

private:
    long errorCode_;
};

} // namespace winreg
