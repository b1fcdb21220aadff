#include <Qor/KMS/Web/PocoClienteWeb.h>

#include <Qor/KMS/Web/TransporteHttps.h>

#include <fstream>

namespace Qor::KMS::Web {

const char* const PocoClienteWeb::cipherList = "ALL:!ADH:!aNULL:!LOW:!EXP:!MD5:@STRENGTH";

PocoClienteWeb::PocoClienteWeb(const ConfiguracaoServico& configuracao)
    : ClienteWebServiceBase(configuracao)
{
    // Reading a CA bundle costs more than the rest of a module's start together (a system bundle
    // holds some 150 certificates), and a process that loads the module often never connects.
    const ParametrosSSL& ssl = configuracao.parametrosSSL;
    if (ssl.temCertificadoCliente() || ssl.caminhoCA.empty() || !std::ifstream(ssl.caminhoCA).good())
        transporte().prepara();
}

PocoClienteWeb::~PocoClienteWeb() = default;

TransporteHttps& PocoClienteWeb::transporte()
{
    if (!transporte_)
        transporte_ = TransporteHttps::poco(configuracao);
    return *transporte_;
}

std::string PocoClienteWeb::doRequest(const std::string& path, const std::string& body,
                                      const std::string& query, const Cabecalhos& headers,
                                      const std::string& method, const std::string& contentType,
                                      std::int32_t* status, std::uint32_t* totalCount,
                                      std::int32_t segundosExtras)
{
    return transporte().doRequest(path, body, query, headers, method, contentType, status,
                                  totalCount, segundosExtras);
}

std::vector<unsigned char> PocoClienteWeb::download(const std::string& url)
{
    return transporte().download(url);
}

} // namespace Qor::KMS::Web
