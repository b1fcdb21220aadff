#pragma once

#include <exception>
#include <functional>
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <vector>

namespace Qor {

// Where errors leave the system's own code (a public call, a C_* entry, an exit code, a "/gui"
// answer), one table says what each exception class becomes, and one call applies it. Inside,
// errors stay exceptions of the system's own tree; the boundary is the only place they turn.
//
// A boundary declares its table once, as a constant, most derived classes first (the first row
// whose class matches wins); each row is a class and either a value or an action:
//
//     const Qor::Boundary<CK_RV> kEntradas{
//         Qor::Boundary<CK_RV>::on<ExcecaoPinIncorreto>(CKR_PIN_INCORRECT),
//         Qor::Boundary<CK_RV>::on<Qor::ExcecaoApi>([](const Qor::ExcecaoApi& e, const char* onde) {
//             log(onde, e.fullText());
//             return CKR_FUNCTION_FAILED;
//         }),
//         Qor::Boundary<CK_RV>::otherwise(CKR_GENERAL_ERROR),
//     };
//
//     CK_RV C_Login(...) { return kEntradas.call("C_Login", [&] { ...; return CKR_OK; }); }
//
// An action receives the caught exception and the name the call was made under (for its log
// line); it may return the result, throw another exception, or rethrow with `throw;`. In a
// Boundary<void> the rows translate what is thrown: a call keeps its own result type, and an
// action that returns lets the original exception go on (a row that only logs). An exception
// no row matches goes on unchanged. The table costs nothing while no exception is thrown.
template <typename Result>
class Boundary {
    // Runs in a catch block: true when the current exception was this row's and the action
    // returned (the value, when the table has results, is stored through the pointer).
    using Row = std::function<bool(const char* onde, Result* resultado)>;

    template <typename Excecao, typename Acao>
    static Result aplica(const Acao& acao, const Excecao& e, const char* onde)
    {
        if constexpr (std::is_invocable_v<const Acao&, const Excecao&, const char*>)
            return acao(e, onde);
        else
            return acao(e);
    }

    template <typename Excecao, typename Acao>
    static constexpr bool eAcao = std::is_invocable_v<const Acao&, const Excecao&, const char*>
                                  || std::is_invocable_v<const Acao&, const Excecao&>;

public:
    // A row for Excecao and everything derived from it, answered by an action.
    template <typename Excecao, typename Acao, std::enable_if_t<eAcao<Excecao, Acao>, int> = 0>
    static Row on(Acao acao)
    {
        return [acao = std::move(acao)](const char* onde, Result* resultado) -> bool {
            try {
                throw;
            } catch (const Excecao& e) {
                if constexpr (std::is_void_v<Result>)
                    aplica<Excecao>(acao, e, onde);
                else
                    *resultado = aplica<Excecao>(acao, e, onde);
                return true;
            } catch (...) {
                return false;
            }
        };
    }

    // A row for Excecao and everything derived from it, answered by a fixed value.
    template <typename Excecao, typename Valor,
              std::enable_if_t<!eAcao<Excecao, Valor> && !std::is_void_v<Result>, int> = 0>
    static Row on(const Valor& valor)
    {
        return on<Excecao>([resultado = Result(valor)](const Excecao&) { return resultado; });
    }

    // The last row of a table that must never let anything through (a C entry point, main).
    template <typename R = Result, typename = std::enable_if_t<!std::is_void_v<R>>>
    static Row otherwise(const R& valor)
    {
        return [valor](const char*, Result* resultado) {
            *resultado = valor;
            return true;
        };
    }

    // A row that lets its class through unchanged; placed before a broader row.
    template <typename Excecao>
    static Row passes()
    {
        return [](const char*, Result*) -> bool {
            try {
                throw;
            } catch (const Excecao&) {
                throw;
            } catch (...) {
                return false;
            }
        };
    }

    Boundary(std::initializer_list<Row> linhas) : linhas_(linhas) {}

    // Runs the call; an exception it throws is turned by the first matching row.
    template <typename Chamada>
    auto call(const char* onde, Chamada&& chamada) const -> decltype(chamada())
    {
        using Retorno = decltype(chamada());
        static_assert(std::is_void_v<Result> || std::is_convertible_v<Result, Retorno>,
                      "the table's result must be what the call returns");
        try {
            return chamada();
        } catch (...) {
            if constexpr (std::is_void_v<Result>) {
                for (const Row& linha : linhas_) {
                    if (linha(onde, nullptr))
                        break;
                }
                throw;
            } else {
                Result resultado{};
                for (const Row& linha : linhas_) {
                    if (linha(onde, &resultado))
                        return resultado;
                }
                throw;
            }
        }
    }

private:
    std::vector<Row> linhas_;
};

} // namespace Qor
