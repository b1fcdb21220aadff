#pragma once

#include <Qor/Exception.h>

#include <string>

// A failed operating-system call: which call, and the system's error code. It carries no text
// of its own; name() is the display text.
class KEYHUB_API ExcecaoSO : public ::Qor::Exception {
public:
    ExcecaoSO(std::string operacao, unsigned long erro, const std::string& message,
              const std::string& key, int code = 0);
    ExcecaoSO(std::string operacao, unsigned long erro, const std::string& message,
              const ::Qor::Exception& nested, int code = 0);
    ExcecaoSO(std::string operacao, unsigned long erro, const std::string& message, int code = 0);
    ExcecaoSO(std::string operacao, unsigned long erro, int code = 0);
    ExcecaoSO(const ExcecaoSO& other);
    QOR_EXCEPTION_MEMBERS(ExcecaoSO)

    const std::string& operacao() const noexcept { return operacao_; }
    unsigned long erro() const noexcept { return erro_; }

private:
    std::string operacao_;
    unsigned long erro_ = 0;
};
