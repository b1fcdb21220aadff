#pragma once

#include <Qor/Export.h>

#include <map>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

namespace Qor::KMS {

// The texts shown to users, with the names that differ between editions filled in: "!{NAME}"
// becomes the value of NAME in the installation properties (nothing when it has none), and
// "${NAME}" the expansion of NAME itself. The language is fixed: nothing is translated.
class KEYHUB_API Internacionalizacao {
public:
    // One argument of i18n_args, taken by its own type: the format cannot make the call read
    // an argument that was not given, nor read one as something it is not.
    class KEYHUB_API Argumento {
    public:
        Argumento(const char* texto) : texto_(texto ? texto : "") {}
        Argumento(const std::string& texto) : texto_(texto) {}
        template <typename T, typename = std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>>
        Argumento(T numero) : texto_(std::to_string(numero))
        {
        }
        const std::string& texto() const { return texto_; }

    private:
        std::string texto_;
    };

    // The expanded text. A text without "!{" or "${" is returned as the same pointer; any
    // other is expanded once per process, and the pointer stays valid and unchanged until the
    // process ends. nullptr gives nullptr.
    static const char* i18n(const char* texto);

    // i18n, then "%%" becomes "%", and "%s" and "%d" the next argument in its own text form;
    // "%" with any other character is dropped with it and takes no argument. A "%s" or "%d"
    // left without an argument stays as it is, and a final lone "%" is dropped.
    template <typename... Args>
    static std::string i18n_args(const char* formato, const Args&... argumentos)
    {
        return formata(formato, std::vector<Argumento>{Argumento(argumentos)...});
    }
    static std::string formata(const char* formato, const std::vector<Argumento>& argumentos);

    // Makes sure the texts are ready; the language cannot be changed.
    static void alterarIdioma(const std::string& idioma);

private:
    Internacionalizacao();
    static Internacionalizacao& getInstance();
    const char* geraMensagem(const char* texto);
    std::string expande(const std::string& texto);
    void configurarIdioma();
    void inicializaGetText();
    void internal_alterarIdioma(const std::string& idioma);

    std::mutex mutex_;
    std::map<std::string, std::string> cache_;
};

} // namespace Qor::KMS
