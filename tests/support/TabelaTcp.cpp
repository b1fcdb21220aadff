/*
 * Looks for one TCP socket by state and port in the kernel's text table, reading it afresh on each
 * call. A table that cannot be opened yields no lines and so the answer false.
 */
#include "TabelaTcp.h"

#include <fstream>
#include <sstream>
#include <string>

namespace Qor::Test {

bool haSocketTcp(const char* estado, Lado lado, unsigned short porta)
{
    std::ifstream tabela("/proc/net/tcp");
    std::string linha;
    std::getline(tabela, linha); // the columns' names
    while (std::getline(tabela, linha)) {
        std::istringstream campos(linha);
        std::string numero, local, remoto, seu;
        campos >> numero >> local >> remoto >> seu;
        const std::string& endereco = lado == Lado::Local ? local : remoto;
        const std::size_t doisPontos = endereco.find(':');
        // The port follows the colon in hexadecimal: "0100007F:1F90" gives 8080.
        if (seu == estado && doisPontos != std::string::npos
            && std::stoul(endereco.substr(doisPontos + 1), nullptr, 16) == porta)
            return true;
    }
    return false;
}

} // namespace Qor::Test
