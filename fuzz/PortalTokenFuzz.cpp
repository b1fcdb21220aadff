// The portal's token answers: the first byte picks the HTTP status, the rest is the body.
#include "FuzzInput.h"

#include <Qor/KMS/Web/ClienteWebServiceBase.h>
#include <Qor/KMS/Web/ConfiguracaoProxy.h>
#include <Qor/KMS/Web/ParametrosSSL.h>
#include <Qor/Portal/ClientePortal.h>

namespace {

// Takes the place of the HTTP client, so the token request gets the input as its answer without
// any network traffic.
class Resposta : public Qor::KMS::Web::ClienteWebServiceBase {
public:
    explicit Resposta(const Qor::KMS::Web::ConfiguracaoServico& configuracao)
        : ClienteWebServiceBase(configuracao)
    {
    }

    // Ignores the request and fills both output values, so the caller never reads them unset.
    std::string doRequest(const std::string&, const std::string&, const std::string&,
                          const Cabecalhos&, const std::string&, const std::string&,
                          std::int32_t* status, std::uint32_t* totalCount, std::int32_t) override
    {
        *status = statusDaVez;
        *totalCount = 0;
        return corpo;
    }

    std::vector<unsigned char> download(const std::string&) override { return {}; }

    std::int32_t statusDaVez = 200;
    std::string corpo;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::int32_t statuses[] = {200, 400, 401, 403, 500};
    static const Qor::Portal::ConfiguracaoServico configuracao(
        "https://127.0.0.1:9", Qor::KMS::Web::ParametrosSSL(),
        Qor::KMS::Web::ConfiguracaoProxy(false), 1);
    // The first byte is needed for the status, and size - 1 below would wrap round.
    if (size == 0)
        return 0;
    Qor::Fuzz::expectedFailuresOnly([&] {
        Qor::Portal::ClientePortal::restImpl impl(configuracao);
        auto resposta = std::make_shared<Resposta>(configuracao);
        // The remainder keeps the index inside the table: byte 7 gives 7 % 5 = 2, so 401.
        resposta->statusDaVez = statuses[data[0] % (sizeof statuses / sizeof statuses[0])];
        resposta->corpo = Qor::Fuzz::text(data + 1, size - 1);
        // Has to come before the request, which is then answered by this object. The body may be
        // empty, when the input is a single byte.
        impl.cliente = resposta;
        impl.doRequestOauth("grant_type=refresh_token");
    });
    return 0;
}
