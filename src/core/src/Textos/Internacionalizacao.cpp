#include <Qor/KMS/Internacionalizacao.h>

#include <Qor/KMS/Conf/InstallConf.h>

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <cstring>

namespace Qor::KMS {

namespace {

void substituiTodos(std::string& texto, const std::string& de, const std::string& para)
{
    std::size_t pos = 0;
    while ((pos = texto.find(de, pos)) != std::string::npos) {
        texto.replace(pos, de.size(), para);
        pos += para.size();
    }
}

// Each "<opener>NAME}" found scanning `origem` is replaced everywhere in `resultado` by what
// `valor` gives for NAME; an opener without a closing brace ends the scan.
template <typename Valor>
void substituiMarcadores(const std::string& origem, const char* abertura, std::string& resultado, Valor valor)
{
    std::size_t pos = 0;
    while ((pos = origem.find(abertura, pos)) != std::string::npos) {
        const std::size_t fecha = origem.find('}', pos + 2);
        if (fecha == std::string::npos)
            return;
        const std::string nome = origem.substr(pos + 2, fecha - pos - 2);
        substituiTodos(resultado, abertura + nome + "}", valor(nome));
        pos = fecha + 1;
    }
}

std::string propriedade(const std::string& nome)
{
    try {
        return Conf::InstallConf::getValue(nome);
    } catch (const Poco::Exception& e) {
        // A text still reaches the user, without the edition's name, rather than no text.
        Poco::Logger::get("Qor::KMS::Internacionalizacao::geraMensagem").error(e.displayText());
        return std::string();
    }
}

bool temMarcador(const char* texto)
{
    return std::strstr(texto, "${") || std::strstr(texto, "!{");
}

} // namespace

Internacionalizacao::Internacionalizacao()
{
    configurarIdioma();
}

Internacionalizacao& Internacionalizacao::getInstance()
{
    // Never destroyed: a host's thread may still use it while the process exits.
    static Internacionalizacao* const instancia = new Internacionalizacao;
    return *instancia;
}

void Internacionalizacao::configurarIdioma()
{
    inicializaGetText();
}

void Internacionalizacao::inicializaGetText()
{
}

void Internacionalizacao::internal_alterarIdioma(const std::string&)
{
}

void Internacionalizacao::alterarIdioma(const std::string& idioma)
{
    getInstance().internal_alterarIdioma(idioma);
}

const char* Internacionalizacao::i18n(const char* texto)
{
    if (!texto || !temMarcador(texto))
        return texto;
    return getInstance().geraMensagem(texto);
}

const char* Internacionalizacao::geraMensagem(const char* texto)
{
    const std::string chave(texto);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = cache_.find(chave);
        if (it != cache_.end())
            return it->second.c_str();
    }
    // Expanded without the lock: a "${NAME}" expands NAME through the cache too.
    std::string resultado = expande(chave);
    std::lock_guard<std::mutex> lock(mutex_);
    // A thread that got there first keeps its copy, whose pointer may already be out.
    return cache_.emplace(chave, std::move(resultado)).first->second.c_str();
}

std::string Internacionalizacao::expande(const std::string& texto)
{
    std::string resultado = texto;
    substituiMarcadores(texto, "${", resultado, [](const std::string& nome) { return std::string(i18n(nome.c_str())); });
    const std::string primeiraPassagem = resultado;
    substituiMarcadores(primeiraPassagem, "!{", resultado, propriedade);
    return resultado;
}

std::string Internacionalizacao::formata(const char* formato, const std::vector<Argumento>& argumentos)
{
    const char* texto = i18n(formato);
    if (!texto)
        return std::string();
    std::string resultado;
    std::size_t proximo = 0;
    for (const char* p = texto; *p; ++p) {
        if (*p != '%') {
            resultado += *p;
            continue;
        }
        const char especificador = p[1];
        if (especificador == '\0')
            break;
        ++p;
        if (especificador == '%') {
            resultado += '%';
        } else if (especificador == 's' || especificador == 'd') {
            if (proximo < argumentos.size())
                resultado += argumentos[proximo++].texto();
            else
                resultado.append(p - 1, 2);
        }
    }
    return resultado;
}

} // namespace Qor::KMS
