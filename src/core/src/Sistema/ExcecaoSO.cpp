/*
 * An exception that carries, beside what its base holds, the name of the failed operating system
 * operation and its error number. The constructors differ only in what they hand to the base, and
 * clone and rethrow keep the full type.
 */
#include <ExcecaoSO.h>

#include <typeinfo>
#include <utility>

ExcecaoSO::ExcecaoSO(std::string operacao, unsigned long erro, const std::string& message,
                     const std::string& key, int code)
    : ::Qor::Exception(message, key, code), operacao_(std::move(operacao)), erro_(erro)
{
}

ExcecaoSO::ExcecaoSO(std::string operacao, unsigned long erro, const std::string& message,
                     const ::Qor::Exception& nested, int code)
    : ::Qor::Exception(message, nested, code), operacao_(std::move(operacao)), erro_(erro)
{
}

ExcecaoSO::ExcecaoSO(std::string operacao, unsigned long erro, const std::string& message, int code)
    : ::Qor::Exception(message, code), operacao_(std::move(operacao)), erro_(erro)
{
}

ExcecaoSO::ExcecaoSO(std::string operacao, unsigned long erro, int code)
    : ::Qor::Exception(code), operacao_(std::move(operacao)), erro_(erro)
{
}

ExcecaoSO::ExcecaoSO(const ExcecaoSO& other) = default;

ExcecaoSO& ExcecaoSO::operator=(const ExcecaoSO& other)
{
    ::Qor::Exception::operator=(other);
    operacao_ = other.operacao_;
    erro_ = other.erro_;
    return *this;
}

ExcecaoSO::~ExcecaoSO() = default;

const char* ExcecaoSO::name() const noexcept
{
    return "Exceções lançada a partir do sistema operacional.";
}

const char* ExcecaoSO::className() const noexcept
{
    // Built once and never freed, so the returned pointer stays valid even while static objects
    // are being destroyed.
    static const std::string* const spelled = new std::string(::Qor::detail::demangle(typeid(ExcecaoSO).name()));
    return spelled->c_str();
}

ExcecaoSO* ExcecaoSO::clone() const
{
    // The copy belongs to the caller, who must delete it.
    return new ExcecaoSO(*this);
}

void ExcecaoSO::rethrow() const
{
    throw *this;
}
