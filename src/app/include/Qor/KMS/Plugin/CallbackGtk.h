#pragma once

#include <gdk/gdk.h>
#include <glib-object.h>

#include <functional>
#include <string>
#include <type_traits>

namespace Qor::KMS::Plugin {

// Every signal handler and every callback posted to the GTK thread goes through here: an
// exception must never unwind through the toolkit's C frames, so it is logged and the signal
// gets the fallback value. scripts/check-callbacks keeps the bare calls out of other files.
class CallbackGtk {
public:
    CallbackGtk() = delete;

    // Runs the body; whatever it throws is logged under the name.
    static void protege(const char* nome, const std::function<void()>& corpo) noexcept;

    // Connects the handler (the signal's own arguments, without the user data) to a signal of
    // the object; what it throws is logged and the signal answers the fallback.
    template <typename F>
    static gulong conecta(gpointer objeto, const char* sinal, F handler)
    {
        return conectaFuncao(objeto, sinal, std::function(std::move(handler)));
    }
    template <typename F, typename R>
    static gulong conecta(gpointer objeto, const char* sinal, F handler, R seFalhar)
    {
        return conectaFuncao(objeto, sinal, std::function(std::move(handler)), seFalhar);
    }
    static void desconecta(gpointer objeto, gulong id);

    // Runs the function once on the GTK thread the next time its main context runs; returns at
    // once.
    static void posta(std::function<void()> funcao);
    // The same, once the milliseconds have passed.
    static void postaApos(unsigned int milissegundos, std::function<void()> funcao);
    // Tells the function of every X window destroyed (by its id), before the toolkit sees it.
    static void observaJanelasDestruidas(std::function<void(unsigned long janelaX)> observador);

private:
    template <typename R, typename... A>
    struct Ligacao {
        using Valor = std::conditional_t<std::is_void_v<R>, int, R>;
        std::function<R(A...)> handler;
        Valor seFalhar;
        std::string sinal;

        static R chama(A... argumentos, gpointer dados)
        {
            auto* l = static_cast<Ligacao*>(dados);
            if constexpr (std::is_void_v<R>) {
                protege(l->sinal.c_str(), [&] { l->handler(argumentos...); });
            } else {
                R resultado = l->seFalhar;
                protege(l->sinal.c_str(), [&] { resultado = l->handler(argumentos...); });
                return resultado;
            }
        }
        static void libera(gpointer dados, GClosure*) { delete static_cast<Ligacao*>(dados); }
    };

    template <typename R, typename... A>
    static gulong conectaFuncao(gpointer objeto, const char* sinal, std::function<R(A...)> handler,
                                typename Ligacao<R, A...>::Valor seFalhar = {})
    {
        using L = Ligacao<R, A...>;
        return conectaBruto(objeto, sinal, reinterpret_cast<GCallback>(&L::chama),
                            new L{std::move(handler), seFalhar, sinal}, &L::libera);
    }
    static gulong conectaBruto(gpointer objeto, const char* sinal, GCallback chama, gpointer dados,
                               GClosureNotify libera);
};

} // namespace Qor::KMS::Plugin
