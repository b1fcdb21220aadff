#include <Qor/KMS/Web/TransporteHttps.h>

#include <Qor/Excecoes.h>
#include <Qor/Platform/IsolatedLibrary.h>
#include <Qor/Platform/PlatformError.h>

#include <Poco/Logger.h>

#include <atomic>

namespace Qor::KMS::Web {

namespace {

using Fabrica = decltype(&keyhub_web_transporte_poco);

// The web library, once loaded: kept for the rest of the process, since transports it made may
// outlive any owner of it.
const Qor::Platform::IsolatedLibrary* g_bibliotecaWeb = nullptr;

std::atomic<bool> g_saidaComecou{false};
std::atomic<TransporteHttps::Resolucao> g_resolucao{nullptr};

// Loaded once, beside keyhub and bound like keyhub to its own dependencies first. A failed load
// is tried again by the next client.
Fabrica fabrica()
{
    static const Fabrica carregada = [] {
        auto aberta = Qor::Platform::IsolatedLibrary::openBeside(reinterpret_cast<const void*>(&fabrica),
                                                                 KEYHUB_WEB_LIBRARY);
        auto f = reinterpret_cast<Fabrica>(aberta->symbol("keyhub_web_transporte_poco"));
        if (f == nullptr)
            throw Qor::Platform::PlatformError(0, KEYHUB_WEB_LIBRARY " has no transport");
        g_bibliotecaWeb = aberta.release();
        return f;
    }();
    return carregada;
}

} // namespace

TransporteHttps::~TransporteHttps() = default;

std::unique_ptr<TransporteHttps> TransporteHttps::poco(const ConfiguracaoServico& configuracao)
{
    Fabrica f = nullptr;
    try {
        f = fabrica();
    } catch (const Qor::Platform::PlatformError& e) {
        Poco::Logger::get("Qor::KMS::Web::TransporteHttps::poco").error(e.what());
        throw Qor::ExcecaoSistema(std::string("Cliente web indisponível: ") + e.what());
    }
    return std::unique_ptr<TransporteHttps>(f(&configuracao));
}

void TransporteHttps::carregaBiblioteca() noexcept
{
    // The line of a failed load is written inside the same try: a log that fails (its memory,
    // its file) must not end the host's process.
    try {
        try {
            fabrica();
        } catch (const std::exception& e) {
            Poco::Logger::get("Qor::KMS::Web::TransporteHttps::carregaBiblioteca").error(e.what());
        }
    } catch (...) {
    }
}

bool TransporteHttps::saidaComecou() noexcept
{
    return g_saidaComecou.load();
}

void TransporteHttps::comecaSaida() noexcept
{
    g_saidaComecou.store(true);
}

void TransporteHttps::substituiResolucao(Resolucao resolucao) noexcept
{
    g_resolucao.store(resolucao);
}

TransporteHttps::Resolucao TransporteHttps::resolucao() noexcept
{
    return g_resolucao.load();
}

void TransporteHttps::preparaProcesso(const std::string& caminhoCA)
{
    ParametrosSSL ssl;
    ssl.caminhoCA = caminhoCA;
    // No connection is made: the address only names the context's host.
    poco(ConfiguracaoServico("https://localhost/", ssl, ConfiguracaoProxy(false), 0))->prepara();
}

} // namespace Qor::KMS::Web
