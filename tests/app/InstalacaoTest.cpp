// What `cmake --install` places for the desktop: the manager's menu entry, accepted by the
// desktop's own checker, starting the installed program, with the windows' icon in the theme.
#include "TestEnvironment.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace Qor::Test {
namespace {

// The keys of a desktop entry's main group (no localised keys here).
std::map<std::string, std::string> chavesDaEntrada(const std::string& texto)
{
    std::map<std::string, std::string> chaves;
    std::istringstream linhas(texto);
    std::string linha;
    while (std::getline(linhas, linha)) {
        const auto igual = linha.find('=');
        if (igual != std::string::npos && linha[0] != '#' && linha[0] != '[')
            chaves[linha.substr(0, igual)] = linha.substr(igual + 1);
    }
    return chaves;
}

std::string aspasDoShell(const std::string& texto)
{
    std::string resultado = "'";
    for (char c : texto)
        resultado += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return resultado + "'";
}

TEST(InstalacaoTest, MenuEntryStartsTheInstalledManagerWithTheWindowsIcon)
{
    struct Caso {
        std::string prefixo;
        // The Exec value as written in the file: a path with characters the entry's command line
        // reserves is quoted, with its backslash escapes doubled as in any string value.
        std::string exec;
    };
    const Caso casos[] = {
        {"/usr/local", "/usr/local/share/keyhub/keydesk"},
        {"/opt/Key Hub $1", R"("/opt/Key Hub \\$1/share/keyhub/keydesk")"},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.prefixo);
        const std::string destino = freshFolder("instalacao");
        ASSERT_EQ(0, run("umask 022 && DESTDIR=" + aspasDoShell(destino) + " " + aspasDoShell(CMAKE_COMMAND_PATH) +
                         " --install " + aspasDoShell(KEYHUB_BUILD_DIR) + " --prefix " + aspasDoShell(caso.prefixo) +
                         " > /dev/null"));
        const std::string raiz = destino + caso.prefixo;
        const std::string entrada = raiz + "/share/applications/keydesk.desktop";
        ASSERT_TRUE(fs::is_regular_file(entrada));

        // No error, warning or hint, and exit code 0.
        EXPECT_EQ("0\n", capture("desktop-file-validate " + aspasDoShell(entrada) + " 2>&1; echo $?"));

        const auto chaves = chavesDaEntrada(readFile(entrada));
        EXPECT_EQ("Application", chaves.at("Type"));
        const auto propriedades = chavesDaEntrada(readFile(raiz + "/share/keyhub/qorkmsplugin.properties"));
        EXPECT_EQ(propriedades.at("APP_NAME"), chaves.at("Name"));
        EXPECT_EQ(caso.exec, chaves.at("Exec"));
        EXPECT_EQ(caso.prefixo + "/share/keyhub/keydesk", chaves.at("TryExec"));
        EXPECT_EQ(0, access((destino + chaves.at("TryExec")).c_str(), X_OK));
        EXPECT_EQ("false", chaves.at("Terminal"));
        EXPECT_NE(std::string::npos, chaves.at("Categories").find("Security;"));

        // The icon the windows carry, once in the theme, in the folder of its own size.
        ASSERT_EQ("keydesk", chaves.at("Icon"));
        std::vector<fs::path> icones;
        for (const auto& item : fs::recursive_directory_iterator(raiz + "/share/icons"))
            if (item.path().stem() == "keydesk")
                icones.push_back(item.path());
        ASSERT_EQ(1u, icones.size());
        const fs::path icone = icones.front();
        EXPECT_EQ(readFile(raiz + "/share/keyhub/resources/customizacao/velmora/QorCloud.png"), readFile(icone));
        int largura = 0;
        int altura = 0;
        ASSERT_NE(nullptr, gdk_pixbuf_get_file_info(icone.c_str(), &largura, &altura));
        const fs::path esperado = fs::path(raiz) / "share/icons/hicolor" /
                                  (std::to_string(largura) + "x" + std::to_string(altura)) / "apps/keydesk.png";
        EXPECT_EQ(esperado, icone);
    }
}

} // namespace
} // namespace Qor::Test
