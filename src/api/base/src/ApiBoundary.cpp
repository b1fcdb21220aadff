/*
 * Builds, once, the table that turns failures into ExcecaoSistema: its handlers log a Qor, Poco or
 * standard exception under the logger named by onde, then throw.
 */
#include <Qor/ApiBoundary.h>

#include <Qor/Excecoes.h>

#include <Poco/Exception.h>
#include <Poco/Logger.h>

namespace Qor {

const Boundary<void>& apiBoundary()
{
    using B = Boundary<void>;
    // Never destroyed: a request may still fail while the process exits.
    static const B* const tabela = new B{
        B::passes<ExcecaoApi>(),
        B::on<Exception>([](const Exception& e, const char* onde) {
            Poco::Logger::get(onde).error(e.fullText());
            // The message is generic; a clone of e goes along as nested().
            throw ExcecaoSistema("Erro inesperado", e);
        }),
        B::on<Poco::Exception>([](const Poco::Exception& e, const char* onde) {
            Poco::Logger::get(onde).error(e.displayText());
            // Poco's what() is only the exception's name, so the detail stays in the log.
            throw ExcecaoSistema(e.what());
        }),
        B::on<std::exception>([](const std::exception& e, const char* onde) {
            Poco::Logger::get(onde).error(e.what());
            throw ExcecaoSistema(e.what());
        }),
    };
    return *tabela;
}

} // namespace Qor
