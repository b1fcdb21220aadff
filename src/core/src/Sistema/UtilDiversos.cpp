// Dates, certificates and other small helpers.

#include <Qor/KMS/Util.h>

#include "../Conf/FilaDoLog.h"
#include <Qor/KMS/API/Certificado.h>
#include <Qor/KMS/Internacionalizacao.h>
#include <Qor/Platform/Clock.h>
#include <Qor/Platform/FatalSignals.h>

#include <Poco/DateTimeFormatter.h>
#include <Poco/Timestamp.h>

#include <algorithm>

namespace Qor::KMS {

namespace {

// Texts for users pass through the placeholder expansion.
std::string textoUsuario(const char* texto)
{
    return Internacionalizacao::i18n(texto);
}

} // namespace

std::string Util::dataFormatada(long long segundos, const std::string& formato)
{
    const long long local = segundos + Platform::Clock::utcOffset(segundos);
    // The local wall-clock time written as if it were UTC.
    const Poco::Timestamp instante(static_cast<Poco::Timestamp::TimeVal>(local) * Poco::Timestamp::resolution());
    return Poco::DateTimeFormatter::format(instante, formato);
}

std::string Util::infoCertificado(const API::Certificado& certificado)
{
    struct Campo {
        const char* rotulo;
        std::string (API::DistinguishedName::*valor)() const;
    };
    static const Campo kCampos[] = {
        {"Nome(CN): ", &API::DistinguishedName::getCommonName},
        {"Organização(O): ", &API::DistinguishedName::getOrganization},
        {"Departamento(OU): ", &API::DistinguishedName::getOrganizationalUnit},
        {"E-mail(E): ", &API::DistinguishedName::getEmail},
        {"País(C): ", &API::DistinguishedName::getCountry},
        {"Estado(ST): ", &API::DistinguishedName::getState},
        {"Localização(L): ", &API::DistinguishedName::getLocality},
    };
    const auto nome = [](const API::DistinguishedName& dn) {
        std::string texto;
        for (const Campo& campo : kCampos) {
            const std::string valor = (dn.*campo.valor)();
            if (!valor.empty())
                texto += "\n         " + textoUsuario(campo.rotulo) + valor;
        }
        return texto;
    };
    std::string info = textoUsuario("Emitido Para:");
    info += nome(*certificado.getSubject());
    info += "\n" + textoUsuario("Emitido Por:");
    info += nome(*certificado.getIssuer());
    info += "\n" + textoUsuario("Emissão: ") + dataFormatada(certificado.getNotBefore(), "%d/%m/%Y");
    info += "\n" + textoUsuario("Validade: ") + dataFormatada(certificado.getNotAfter(), "%d/%m/%Y");
    return info;
}

void signalHandle(int sinal)
{
    // Inside a signal handler only async-signal-safe calls may run: no log, no dialog, no
    // process start. The line goes to the standard error, the log's own thread is given a moment
    // to write what is queued, and the signal does the rest.
    Platform::FatalSignals::report(sinal);
    Conf::FilaDoLog::aguardaNoSinal();
    Platform::FatalSignals::endWith(sinal);
}

void Util::registraSinais()
{
    Platform::FatalSignals::install(&signalHandle);
}

std::string Util::printCallStack()
{
    return std::string();
}

void Util::reverseBytes(void* dados, int tamanho)
{
    if (dados == nullptr || tamanho < 2)
        return;
    auto* bytes = static_cast<unsigned char*>(dados);
    std::reverse(bytes, bytes + tamanho);
}

} // namespace Qor::KMS
