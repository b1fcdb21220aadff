// An AT-SPI client in a process of its own, as a screen reader or an inspector is:
//   leitor-atspi le <pid>  -> reads the whole tree of that process once, as a reader that meets
//                             it anew, and prints how many nodes it read
//   leitor-atspi percorre <pid>
//                          -> walks that process's tree once, as an inspector that shows it does:
//                             each object's states and how many children it has, then each
//                             child; prints how many objects it met
//   leitor-atspi acha <pid> <title> [<role> <name>]
//                          -> whether the process shows a window of that title (exit 0) or not
//                             (exit 1); given a role and a name, whether the window holds such
//                             a widget that shows and takes input, whose place on the screen it
//                             prints ("x y width height")
//   leitor-atspi foco <pid> <title>
//                          -> prints the role and the name of the widget with the focus in that
//                             window ("role<TAB>name"), nothing when none has it
//   leitor-atspi ouve      -> listens to every event of every application (each event's source
//                             read as a screen reader reads it) until it is ended; prints
//                             "ouvindo" once it listens
// "percorre", "acha" and "foco" ask over the accessibility bus (see Barramento); "le" and "ouve"
// through the toolkit's client library, as a screen reader does.
#include "LeituraAtspi.h"

#include <atspi/atspi.h>
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace {

void ouvido(AtspiEvent* evento, void*)
{
    if (!evento->source)
        return;
    g_free(atspi_accessible_get_name(evento->source, nullptr));
    g_free(atspi_accessible_get_role_name(evento->source, nullptr));
    if (AtspiStateSet* estados = atspi_accessible_get_state_set(evento->source))
        g_object_unref(estados);
}

int ouve()
{
    if (atspi_init() < 0)
        return 1;
    AtspiEventListener* ouvinte = atspi_event_listener_new(ouvido, nullptr, nullptr);
    for (const char* tipo : {"object:", "window:", "focus:"})
        if (!atspi_event_listener_register(ouvinte, tipo, nullptr))
            return 1;
    std::puts("ouvindo");
    std::fflush(stdout);
    atspi_event_main();
    return 0;
}

// The accessibility bus as a reader meets it: one connection, made once. Applications are asked
// over the bus itself, not over the direct connection each application offers: the toolkit's
// bridge keeps every direct connection a reader ever opened for its process's whole life (each
// one a source its main loop prepares on every turn), so thousands of readers that come and go
// would slow the application down without end. A screen reader opens one; the readers here are
// many.
class Barramento {
public:
    Barramento()
    {
        GDBusConnection* sessao = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!sessao)
            return;
        GVariant* endereco = g_dbus_connection_call_sync(sessao, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                         "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        g_object_unref(sessao);
        if (!endereco)
            return;
        const gchar* texto = nullptr;
        g_variant_get(endereco, "(&s)", &texto);
        conexao_ = g_dbus_connection_new_for_address_sync(
            texto,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                                              | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        g_variant_unref(endereco);
    }
    ~Barramento()
    {
        if (conexao_)
            g_object_unref(conexao_);
    }
    Barramento(const Barramento&) = delete;
    Barramento& operator=(const Barramento&) = delete;

    bool conectado() const { return conexao_ != nullptr; }

    // The answer of that object's method, or nullptr when the call failed (the object gone, as a
    // reader meets it): a reference the caller lets go.
    GVariant* chama(const std::string& destino, const std::string& caminho, const char* interface,
                    const char* metodo, GVariant* argumentos, const char* tipo) const
    {
        return g_dbus_connection_call_sync(conexao_, destino.c_str(), caminho.c_str(), interface, metodo, argumentos,
                                           tipo ? G_VARIANT_TYPE(tipo) : nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                                           nullptr, nullptr);
    }

private:
    GDBusConnection* conexao_ = nullptr;
};

// An object of an application, as the bridge names it.
struct Objeto {
    std::string nome, caminho;
};

Objeto objetoDe(GVariant* referencia)
{
    const gchar* nome = nullptr;
    const gchar* caminho = nullptr;
    g_variant_get(referencia, "(&s&o)", &nome, &caminho);
    return {nome, caminho};
}

const char* const kAcessivel = "org.a11y.atspi.Accessible";

// What a reader asks of one object; a call that fails answers as nothing (no name, no state, no
// children), as the toolkit's own client library does.
class Leitor {
public:
    explicit Leitor(const Barramento& barramento) : b_(barramento) {}

    std::string texto(const Objeto& o, const char* propriedade) const
    {
        std::string r;
        if (GVariant* v = propriedadeDe(o, propriedade)) {
            if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING))
                r = g_variant_get_string(v, nullptr);
            g_variant_unref(v);
        }
        return r;
    }

    std::string papel(const Objeto& o) const
    {
        std::string r;
        if (GVariant* v = b_.chama(o.nome, o.caminho, kAcessivel, "GetRoleName", nullptr, "(s)")) {
            const gchar* t = nullptr;
            g_variant_get(v, "(&s)", &t);
            r = t;
            g_variant_unref(v);
        }
        return r;
    }

    bool tem(const Objeto& o, AtspiStateType estado) const
    {
        bool r = false;
        if (GVariant* v = b_.chama(o.nome, o.caminho, kAcessivel, "GetState", nullptr, "(au)")) {
            GVariant* bits = g_variant_get_child_value(v, 0);
            gsize n = 0;
            const auto* palavras = static_cast<const guint32*>(g_variant_get_fixed_array(bits, &n, sizeof(guint32)));
            const auto i = static_cast<gsize>(estado);
            r = i / 32 < n && (palavras[i / 32] >> (i % 32) & 1u);
            g_variant_unref(bits);
            g_variant_unref(v);
        }
        return r;
    }

    int quantosFilhos(const Objeto& o) const
    {
        int r = 0;
        if (GVariant* v = propriedadeDe(o, "ChildCount")) {
            if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32))
                r = g_variant_get_int32(v);
            g_variant_unref(v);
        }
        return r;
    }

    bool filho(const Objeto& o, int i, Objeto& achado) const
    {
        GVariant* v = b_.chama(o.nome, o.caminho, kAcessivel, "GetChildAtIndex", g_variant_new("(i)", i), "((so))");
        if (!v)
            return false;
        GVariant* referencia = g_variant_get_child_value(v, 0);
        achado = objetoDe(referencia);
        g_variant_unref(referencia);
        g_variant_unref(v);
        return achado.caminho != "/org/a11y/atspi/null";
    }

    // Where the object shows on the screen: "x y width height", empty when it has no place.
    std::string lugar(const Objeto& o) const
    {
        GVariant* v = b_.chama(o.nome, o.caminho, "org.a11y.atspi.Component", "GetExtents",
                               g_variant_new("(u)", static_cast<guint32>(ATSPI_COORD_TYPE_SCREEN)), "((iiii))");
        if (!v)
            return "";
        gint32 x = 0, y = 0, largura = 0, altura = 0;
        g_variant_get(v, "((iiii))", &x, &y, &largura, &altura);
        g_variant_unref(v);
        return std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(largura) + " "
               + std::to_string(altura) + "\n";
    }

    // Each application of that process, in turn, met as a reader meets an application anew:
    // first the objects its bridge keeps for readers, then its tree.
    void cadaAplicacao(int pid, const std::function<void(const Objeto&)>& faz) const
    {
        const Objeto mesa{"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"};
        for (int i = 0, n = quantosFilhos(mesa); i < n; ++i) {
            Objeto aplicacao;
            if (!filho(mesa, i, aplicacao) || processoDe(aplicacao.nome) != pid)
                continue;
            if (GVariant* itens = b_.chama(aplicacao.nome, "/org/a11y/atspi/cache", "org.a11y.atspi.Cache",
                                           "GetItems", nullptr, nullptr))
                g_variant_unref(itens);
            faz(aplicacao);
        }
    }

private:
    GVariant* propriedadeDe(const Objeto& o, const char* propriedade) const
    {
        GVariant* v = b_.chama(o.nome, o.caminho, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", kAcessivel, propriedade), "(v)");
        if (!v)
            return nullptr;
        GVariant* valor = nullptr;
        g_variant_get(v, "(v)", &valor);
        g_variant_unref(v);
        return valor;
    }

    int processoDe(const std::string& nome) const
    {
        GVariant* v = b_.chama("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetConnectionUnixProcessID", g_variant_new("(s)", nome.c_str()), "(u)");
        if (!v)
            return -1;
        guint32 pid = 0;
        g_variant_get(v, "(u)", &pid);
        g_variant_unref(v);
        return static_cast<int>(pid);
    }

    const Barramento& b_;
};

int percorre(const Leitor& leitor, const Objeto& a, int profundidade)
{
    if (profundidade > 40)
        return 0;
    leitor.tem(a, ATSPI_STATE_SHOWING);
    int vistos = 1;
    for (int i = 0, n = leitor.quantosFilhos(a); i < n; ++i) {
        Objeto filho;
        if (leitor.filho(a, i, filho))
            vistos += percorre(leitor, filho, profundidade + 1);
    }
    return vistos;
}

// The first node under the node (itself included) that the test accepts, in tree order.
bool primeiro(const Leitor& leitor, const Objeto& a, const std::function<bool(const Objeto&)>& aceita,
              Objeto& achado, int profundidade = 0)
{
    if (profundidade > 40)
        return false;
    if (aceita(a)) {
        achado = a;
        return true;
    }
    for (int i = 0, n = leitor.quantosFilhos(a); i < n; ++i) {
        Objeto filho;
        if (leitor.filho(a, i, filho) && primeiro(leitor, filho, aceita, achado, profundidade + 1))
            return true;
    }
    return false;
}

// The node the test accepts in the process's window of that title, once the window shows.
bool naJanela(const Leitor& leitor, int pid, const std::string& titulo,
              const std::function<bool(const Objeto&)>& aceita, Objeto& achado)
{
    bool visto = false;
    leitor.cadaAplicacao(pid, [&](const Objeto& aplicacao) {
        for (int i = 0, n = leitor.quantosFilhos(aplicacao); i < n && !visto; ++i) {
            Objeto janela;
            if (leitor.filho(aplicacao, i, janela) && leitor.texto(janela, "Name") == titulo
                && leitor.tem(janela, ATSPI_STATE_SHOWING))
                visto = primeiro(leitor, janela, aceita, achado);
        }
    });
    return visto;
}

int acha(const Leitor& leitor, int pid, const std::string& titulo, const std::string& papel,
         const std::string& nome)
{
    Objeto achado;
    if (!naJanela(leitor, pid, titulo, [&](const Objeto& a) {
            return papel.empty()
                   || (leitor.papel(a) == papel && leitor.texto(a, "Name") == nome
                       && leitor.tem(a, ATSPI_STATE_SHOWING) && leitor.tem(a, ATSPI_STATE_SENSITIVE));
        }, achado))
        return 1;
    if (!papel.empty())
        std::fputs(leitor.lugar(achado).c_str(), stdout);
    return 0;
}

int foco(const Leitor& leitor, int pid, const std::string& titulo)
{
    Objeto focado;
    if (naJanela(leitor, pid, titulo, [&](const Objeto& a) { return leitor.tem(a, ATSPI_STATE_FOCUSED); }, focado))
        std::printf("%s\t%s\n", leitor.papel(focado).c_str(), leitor.texto(focado, "Name").c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string modo = argc > 1 ? argv[1] : "";
    if (modo == "le" && argc == 3) {
        std::printf("%d\n", Qor::Test::leAplicacao(std::atoi(argv[2])));
        return 0;
    }
    if (modo == "ouve" && argc == 2)
        return ouve();
    if ((modo == "percorre" && argc == 3) || (modo == "acha" && (argc == 4 || argc == 6))
        || (modo == "foco" && argc == 4)) {
        const Barramento barramento;
        if (!barramento.conectado())
            return 2;
        const Leitor leitor(barramento);
        const int pid = std::atoi(argv[2]);
        if (modo == "acha")
            return acha(leitor, pid, argv[3], argc == 6 ? argv[4] : "", argc == 6 ? argv[5] : "");
        if (modo == "foco")
            return foco(leitor, pid, argv[3]);
        int vistos = 0;
        leitor.cadaAplicacao(pid, [&](const Objeto& aplicacao) { vistos += percorre(leitor, aplicacao, 0); });
        std::printf("%d\n", vistos);
        return 0;
    }
    std::fprintf(stderr, "uso: leitor-atspi le <pid> | percorre <pid> | acha <pid> <título> [<papel> <nome>] | "
                         "foco <pid> <título> | ouve\n");
    return 2;
}
