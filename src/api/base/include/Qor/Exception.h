/*
 * Defines the root of an exception family and the macros that generate the classes below it. A
 * table of rows X(class, base, display name) is expanded once with a DECLARE row adapter in a
 * header and once with a DEFINE adapter in a source file, so the two halves stay in step.
 * Generated constructors pass their arguments down to the root, which holds the message, key,
 * cause and code. Generated classes override clone and rethrow, so a failure handled through a
 * reference to the root keeps its real type when nested or thrown again.
 */
#pragma once

#include <Qor/Export.h>

#include <exception>
#include <string>

namespace Qor {

// Root of the system's errors. Carries a message for the user or the log, a message key, an
// owned nested exception (the cause, always a private clone) and a code. what() returns the
// class's display name; the message is read through message().
class KEYHUB_API Exception : public std::exception {
public:
    // A bare number does not turn into an exception by itself, hence explicit. The message stays
    // empty, so fullText() gives the display name alone.
    explicit Exception(int code = 0);
    explicit Exception(const std::string& message, int code = 0);
    // A second text selects this constructor, a number the one above: ("m", "k") sets the key,
    // ("m", 5) the code.
    Exception(const std::string& message, const std::string& key, int code = 0);
    // Stores nested.clone(), so the caller's exception may end its life right after this call. The
    // key stays empty; it is not taken over from the cause.
    Exception(const std::string& message, const Exception& nested, int code = 0);
    // Copies deeply: cloning the cause copies its own cause in turn, so the whole chain is
    // duplicated. No move constructor is declared, so moving an Exception copies it as well.
    Exception(const Exception& other);
    // Replaces the fields, not the type: assigned through a reference to the root, the left side
    // keeps its own name() and className().
    Exception& operator=(const Exception& other);
    // Deletes the cause, whose destructor deletes its own cause, and so on down the chain.
    ~Exception() override;

    // Goes through the virtual name(), so generated classes need no what() of their own. A handler
    // that logs only what() loses the message.
    const char* what() const noexcept override;
    virtual const char* name() const noexcept;
    // The demangled C++ name, such as Qor::ExcecaoApi, made once per class at the first call and
    // kept for good, so the pointer outlives the exception.
    virtual const char* className() const noexcept;
    // The caller owns the result and must delete it. A derived class needs its own override, since
    // this one would cut the object down to the root.
    virtual Exception* clone() const;
    // Throws a copy typed by the class whose override runs, so catch clauses for the derived type
    // match again. An inherited version would throw the parent's type.
    [[noreturn]] virtual void rethrow() const;

    const std::string& message() const noexcept { return message_; }
    const std::string& key() const noexcept { return key_; }
    // Null when there is no cause. The pointer still belongs to this exception and goes with it;
    // clone() the cause to keep it longer.
    const Exception* nested() const noexcept { return nested_; }
    int code() const noexcept { return code_; }

    // name(), then ": " and the message when there is one and it is not the name itself; the
    // message alone when the class has no name.
    std::string fullText() const;

private:
    std::string message_;
    std::string key_;
    Exception* nested_ = nullptr;
    int code_ = 0;
};

namespace detail {
// The demangled spelling of a type name from std::type_info::name().
KEYHUB_API std::string demangle(const char* mangled);
} // namespace detail

} // namespace Qor

// The family pattern. Every class below Qor::Exception has the root's five constructors passed
// on unchanged, copy assignment, a virtual destructor defined in keyhub (its key function, so
// its type information has one home), and its own name, className, clone and rethrow.
#define QOR_EXCEPTION_MEMBERS(CLS)                                                               \
    CLS& operator=(const CLS& other);                                                            \
    ~CLS() override;                                                                             \
    const char* name() const noexcept override;                                                  \
    const char* className() const noexcept override;                                             \
    CLS* clone() const override;                                                                 \
    [[noreturn]] void rethrow() const override;

// Kept apart from the key constructor so that one list serves both kinds of class: public in an
// ordinary one, protected in a strict one, where derived classes still reach it.
#define QOR_EXCEPTION_VALUE_CONSTRUCTORS(CLS)                                                    \
    explicit CLS(int code = 0);                                                                  \
    explicit CLS(const std::string& message, int code = 0);                                      \
    CLS(const std::string& message, const ::Qor::Exception& nested, int code = 0);

// BASE must already be a complete class, so in a table the row of a base comes before the rows
// that derive from it.
#define QOR_EXCEPTION_DECLARE(CLS, BASE)                                                         \
    class KEYHUB_API CLS : public BASE {                                                         \
    public:                                                                                      \
        QOR_EXCEPTION_VALUE_CONSTRUCTORS(CLS)                                                    \
        CLS(const std::string& message, const std::string& key, int code = 0);                   \
        CLS(const CLS& other);                                                                   \
        QOR_EXCEPTION_MEMBERS(CLS)                                                               \
    };

// Definitions of everything but the constructors.
#define QOR_EXCEPTION_DEFINE_MEMBERS(CLS, BASE, NAME)                                            \
    CLS::CLS(const CLS& other) = default;                                                        \
    CLS& CLS::operator=(const CLS& other) = default;                                             \
    CLS::~CLS() = default;                                                                       \
    const char* CLS::name() const noexcept { return NAME; }                                      \
    const char* CLS::className() const noexcept                                                  \
    {                                                                                            \
        static const std::string* const spelled =                                                \
            new std::string(::Qor::detail::demangle(typeid(CLS).name()));                        \
        return spelled->c_str();                                                                 \
    }                                                                                            \
    CLS* CLS::clone() const { return new CLS(*this); }                                           \
    void CLS::rethrow() const { throw *this; }

// Each value constructor hands its arguments to the one of the same shape in BASE, which may be
// protected there. A class declared by the TEXT row does not fit as BASE, since its constructors
// begin with the text.
#define QOR_EXCEPTION_DEFINE(CLS, BASE, NAME)                                                    \
    CLS::CLS(int code) : BASE(code) {}                                                           \
    CLS::CLS(const std::string& message, int code) : BASE(message, code) {}                      \
    CLS::CLS(const std::string& message, const std::string& key, int code)                       \
        : BASE(message, key, code) {}                                                            \
    CLS::CLS(const std::string& message, const ::Qor::Exception& nested, int code)               \
        : BASE(message, nested, code) {}                                                         \
    QOR_EXCEPTION_DEFINE_MEMBERS(CLS, BASE, NAME)

// Row adapters for the family tables: X(class, base, display name).
#define QOR_EXCEPTION_DECLARE_ROW(CLS, BASE, NAME) QOR_EXCEPTION_DECLARE(CLS, BASE)
// Serves ordinary and strict rows alike, as the declaration alone fixes the access. The row for
// ExcecaoSistema gives constructors that forward to ExcecaoApi and a name() that returns "Exceção
// de Sistema".
#define QOR_EXCEPTION_DEFINE_ROW(CLS, BASE, NAME) QOR_EXCEPTION_DEFINE(CLS, BASE, NAME)

// A strict class: a thrower outside its own hierarchy must give a message and a key, so only
// (message, key, code) and the copy constructor are public.
#define QOR_EXCEPTION_DECLARE_STRICT_ROW(CLS, BASE, NAME)                                        \
    class KEYHUB_API CLS : public BASE {                                                         \
    public:                                                                                      \
        CLS(const std::string& message, const std::string& key, int code = 0);                   \
        CLS(const CLS& other);                                                                   \
        QOR_EXCEPTION_MEMBERS(CLS)                                                               \
    protected:                                                                                   \
        QOR_EXCEPTION_VALUE_CONSTRUCTORS(CLS)                                                    \
    };

// A strict class with an additional text in front of every value constructor's arguments.
#define QOR_EXCEPTION_DECLARE_TEXT_ROW(CLS, BASE, NAME)                                          \
    class KEYHUB_API CLS : public BASE {                                                         \
    public:                                                                                      \
        CLS(std::string text, const std::string& message, const std::string& key, int code = 0); \
        CLS(const CLS& other);                                                                   \
        QOR_EXCEPTION_MEMBERS(CLS)                                                               \
        const std::string& textoAdicional() const noexcept { return text_; }                     \
                                                                                                 \
    protected:                                                                                   \
        explicit CLS(std::string text, int code = 0);                                            \
        CLS(std::string text, const std::string& message, int code = 0);                         \
        CLS(std::string text, const std::string& message, const ::Qor::Exception& nested,        \
            int code = 0);                                                                       \
                                                                                                 \
    private:                                                                                     \
        std::string text_;                                                                       \
    };

// The text arrives by value and is moved into text_ once BASE is built. The defaulted copy
// operations include text_, so clone() and rethrow() keep it; fullText() leaves it out, and
// textoAdicional() is the way to read it.
#define QOR_EXCEPTION_DEFINE_TEXT_ROW(CLS, BASE, NAME)                                           \
    CLS::CLS(std::string text, int code) : BASE(code), text_(std::move(text)) {}                 \
    CLS::CLS(std::string text, const std::string& message, int code)                             \
        : BASE(message, code), text_(std::move(text))                                            \
    {                                                                                            \
    }                                                                                            \
    CLS::CLS(std::string text, const std::string& message, const std::string& key, int code)     \
        : BASE(message, key, code), text_(std::move(text))                                       \
    {                                                                                            \
    }                                                                                            \
    CLS::CLS(std::string text, const std::string& message, const ::Qor::Exception& nested,       \
             int code)                                                                           \
        : BASE(message, nested, code), text_(std::move(text))                                    \
    {                                                                                            \
    }                                                                                            \
    QOR_EXCEPTION_DEFINE_MEMBERS(CLS, BASE, NAME)
