// What `cmake --install` places for the desktop: the manager's menu entry, accepted by the
// desktop's own checker, starting the installed program, with the windows' icon in the theme;
// and the libraries PKCS#11 clients load, searching no folder but their own.
#include "TestEnvironment.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>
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

// The build installed under a fresh folder (DESTDIR) at the prefix it was configured with (the
// install refuses any other): the folder; empty when the install failed.
std::string instala()
{
    const std::string destino = freshFolder("instalacao");
    const int codigo = run("umask 022 && DESTDIR=" + aspasDoShell(destino) + " " + aspasDoShell(CMAKE_COMMAND_PATH)
                           + " --install " + aspasDoShell(KEYHUB_BUILD_DIR) + " > /dev/null");
    EXPECT_EQ(0, codigo);
    return codigo == 0 ? destino : std::string();
}

// The menu entry alone, as the install writes it for a build configured with that prefix, under
// a fresh folder (DESTDIR): the folder.
std::string escreveEntrada(const std::string& prefixo)
{
    const std::string destino = freshFolder("entrada");
    const std::string regras = freshFolder("regras-entrada") + "/entrada.cmake";
    writeFile(regras, "include(\"" KEYHUB_SOURCE_DIR "/cmake/InstallFolder.cmake\")\n"
                      "set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ "
                      "GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)\n"
                      "set(KEYDESK_ENTRADA_MODELO \"" KEYHUB_BUILD_DIR "/src/app/keydesk.desktop.in\")\n"
                      "set(KEYDESK_PROGRAMA share/keyhub/keydesk)\n"
                      "set(KEYDESK_ENTRADA share/applications/keydesk.desktop)\n"
                      "include(\"" KEYHUB_SOURCE_DIR "/src/app/desktop/InstalaEntrada.cmake\")\n");
    const int codigo = run("umask 022 && DESTDIR=" + aspasDoShell(destino) + " " + aspasDoShell(CMAKE_COMMAND_PATH) +
                           " " + aspasDoShell("-DCMAKE_INSTALL_PREFIX=" + prefixo) + " -P " + aspasDoShell(regras) +
                           " > /dev/null");
    EXPECT_EQ(0, codigo) << prefixo;
    return destino;
}

TEST(InstalacaoTest, MenuEntryStartsTheInstalledManagerWithTheWindowsIcon)
{
    const std::string prefixo = KEYHUB_INSTALL_PREFIX;
    const std::string destino = instala();
    ASSERT_FALSE(destino.empty());
    const std::string raiz = destino + prefixo;
    const std::string entrada = raiz + "/share/applications/keydesk.desktop";
    ASSERT_TRUE(fs::is_regular_file(entrada));

    // No error, warning or hint, and exit code 0.
    EXPECT_EQ("0\n", capture("desktop-file-validate " + aspasDoShell(entrada) + " 2>&1; echo $?"));

    const auto chaves = chavesDaEntrada(readFile(entrada));
    EXPECT_EQ("Application", chaves.at("Type"));
    const auto propriedades = chavesDaEntrada(readFile(raiz + "/share/keyhub/qorkmsplugin.properties"));
    EXPECT_EQ(propriedades.at("APP_NAME"), chaves.at("Name"));
    EXPECT_EQ(prefixo + "/share/keyhub/keydesk", chaves.at("Exec"));
    EXPECT_EQ(prefixo + "/share/keyhub/keydesk", chaves.at("TryExec"));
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

// A prefix with characters the entry's command line reserves: the Exec value as written in the
// file is quoted, with its backslash escapes doubled as in any string value.
TEST(InstalacaoTest, MenuEntryQuotesAPrefixTheCommandLineReserves)
{
    const std::string prefixo = "/opt/Key Hub $1";
    const std::string entrada = escreveEntrada(prefixo) + prefixo + "/share/applications/keydesk.desktop";
    ASSERT_TRUE(fs::is_regular_file(entrada));
    EXPECT_EQ("0\n", capture("desktop-file-validate " + aspasDoShell(entrada) + " 2>&1; echo $?"));
    const auto chaves = chavesDaEntrada(readFile(entrada));
    EXPECT_EQ(R"("/opt/Key Hub \\$1/share/keyhub/keydesk")", chaves.at("Exec"));
    EXPECT_EQ(prefixo + "/share/keyhub/keydesk", chaves.at("TryExec"));
}

// The folders the dynamic section of that library tells the loader to search (RPATH and
// RUNPATH), as the toolchain's own reader shows them.
std::vector<std::string> caminhosDeBusca(const fs::path& biblioteca)
{
    std::vector<std::string> caminhos;
    std::istringstream linhas(capture("readelf -d " + aspasDoShell(biblioteca.string())));
    for (std::string linha; std::getline(linhas, linha);) {
        if (linha.find("(RUNPATH)") == std::string::npos && linha.find("(RPATH)") == std::string::npos)
            continue;
        const auto abre = linha.find('[');
        const auto fecha = linha.rfind(']');
        std::istringstream lista(linha.substr(abre + 1, fecha - abre - 1));
        for (std::string caminho; std::getline(lista, caminho, ':');)
            caminhos.push_back(caminho);
    }
    return caminhos;
}

// The module and every library installed beside it load into a PKCS#11 client's process: each
// searches the folder it is installed in and no other (not the prefix above it).
TEST(InstalacaoTest, TheInstalledModuleAndItsLibrariesSearchOnlyTheirOwnFolder)
{
    const std::string destino = instala();
    ASSERT_FALSE(destino.empty());
    fs::path modulo;
    for (const auto& item : fs::recursive_directory_iterator(destino))
        if (item.path().filename() == "libtokenmod-impl.so")
            modulo = item.path();
    ASSERT_FALSE(modulo.empty());
    EXPECT_EQ(std::vector<std::string>{"$ORIGIN"}, caminhosDeBusca(modulo));
    for (const auto& item : fs::directory_iterator(modulo.parent_path())) {
        if (!item.is_regular_file() || item.path().filename().string().find(".so") == std::string::npos)
            continue;
        for (const std::string& caminho : caminhosDeBusca(item.path()))
            EXPECT_EQ("$ORIGIN", caminho) << item.path().filename();
    }
}

} // namespace
} // namespace Qor::Test
