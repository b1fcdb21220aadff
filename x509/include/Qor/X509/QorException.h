#pragma once

#include <Qor/Export.h>
#include <Qor/X509/Mensagens.h>

#include <exception>
#include <memory>
#include <string>

namespace Qor::X509 {

// The X.509 library's own error, outside the Qor::Exception tree: what() is the catalogue text
// (Windows-1252), and fullMessage() adds where it was raised and the chain of causes.
class KEYHUB_API QorException : public std::exception {
public:
    struct Location {
        std::string file;     // base name of the raising source file
        std::string function; // qualified name of the raising function
        int line;
    };

    QorException(const Location& location, const std::string& key, int code, const std::string& text);
    QorException(const QorException& other);
    QorException& operator=(const QorException& other);
    ~QorException() override;

    const char* what() const noexcept override;
    virtual std::string fullMessage() const;

    const std::string& key() const noexcept { return key_; }
    int code() const noexcept { return code_; }
    const std::string& file() const noexcept { return file_; }
    const std::string& function() const noexcept { return function_; }
    int line() const noexcept { return line_; }
    const std::shared_ptr<QorException>& cause() const noexcept { return cause_; }
    const std::string& detail() const noexcept { return detail_; }

    void setCause(std::shared_ptr<QorException> cause) { cause_ = std::move(cause); }
    void setDetail(const std::string& detail) { detail_ = detail; }

    // The base name of a source path: what follows its last "/" or "\".
    static std::string baseName(const char* path);

private:
    std::string text_;
    std::string key_;
    int code_;
    std::string file_;
    std::string function_;
    int line_;
    std::shared_ptr<QorException> cause_;
    std::string detail_;
};

} // namespace Qor::X509

// Raises a catalogue message from the current source position; FUNCTION is the qualified name
// of the raising function, as the full message shows it.
#define QOR_X509_THROW(FUNCTION, MENSAGEM)                                                       \
    throw ::Qor::X509::QorException(                                                             \
        ::Qor::X509::QorException::Location{::Qor::X509::QorException::baseName(__FILE__),       \
                                            FUNCTION, __LINE__},                                 \
        (MENSAGEM).chave, (MENSAGEM).codigo, (MENSAGEM).texto)
