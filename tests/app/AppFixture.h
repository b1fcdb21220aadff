#pragma once

#include <Qor/KMS/API/Credenciais/OTP.h>
#include <Qor/KMS/API/Credenciais/PIN.h>
#include <Qor/KMS/App/Dialogos.h>
#include <Qor/KMS/App/QorStatusDlg.h>

#include "GuiStandIn.h"
#include "TestEnvironment.h"
#include "TestPki.h"

#include <Qor/KMS/Conf/VudIvaConf.h>

#include <Poco/Net/ServerSocket.h>

#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

namespace Qor::Test {

// A PKCS#12 file with a self-signed certificate named CN=nome and its key, under the password.
inline void escreveP12(const std::string& caminho, const std::string& senha, const std::string& nome)
{
    CertSpec perfil;
    perfil.subject = {{"CN", nome}};
    const auto bytes = TestPki::selfSigned(perfil).pkcs12(senha);
    writeFile(caminho, std::string(bytes.begin(), bytes.end()));
}

// A status dialog that writes down every report as one line ("inicia: ...", "conclui: ok ...").
class StatusGravado : public KMS::App::QorStatusDlg {
public:
    void iniciaEtapa(const std::string& t) override { grava("inicia: " + t); }
    void alteraTextoEtapa(const std::string& t) override { grava("altera: " + t); }
    void concluiEtapa(bool ok, const std::string& t) override { grava(std::string("conclui: ") + (ok ? "ok " : "falha ") + t); }
    void concluiOperacao(bool ok) override { grava(std::string("operacao: ") + (ok ? "ok" : "falha")); }
    void finalizaDlg() override { grava("fim"); }

    std::vector<std::string> linhas() const
    {
        std::lock_guard<std::mutex> l(m_);
        return linhas_;
    }

private:
    void grava(const std::string& s)
    {
        std::lock_guard<std::mutex> l(m_);
        linhas_.push_back(s);
    }
    mutable std::mutex m_;
    std::vector<std::string> linhas_;
};

// Collects the message boxes the operations show, instead of showing them, while it lives.
class CaixasGravadas {
public:
    CaixasGravadas()
    {
        KMS::App::Exibidores e;
        e.alerta = [this](const std::string& m, const std::string& t, void*) { grava(t + " | " + m); };
        e.informativo = [this](const std::string& m, const std::string& t, bool, const std::string& markup) {
            grava(t + " | " + m + " | " + markup);
        };
        antigos_ = KMS::App::defineExibidores(e);
    }
    ~CaixasGravadas() { KMS::App::defineExibidores(antigos_); }

    std::vector<std::string> caixas() const
    {
        std::lock_guard<std::mutex> l(m_);
        return caixas_;
    }

private:
    void grava(const std::string& s)
    {
        std::lock_guard<std::mutex> l(m_);
        caixas_.push_back(s);
    }
    KMS::App::Exibidores antigos_;
    mutable std::mutex m_;
    std::vector<std::string> caixas_;
};

// The service refuses connections until the first "/gui" dialog arrives (the user edits the
// connection settings while it is open): the client points at a port nobody listens on, then
// back at the service's address before the dialog answers. Answers that should come after
// the repair wait for `reparado()`.
class ServicoRecusado {
public:
    ServicoRecusado(const GuiStandIn& gui, std::string url)
        : marca_(gui.dir() + "/reparado"), url_(std::move(url))
    {
        Poco::Net::ServerSocket livre(Poco::Net::SocketAddress("127.0.0.1", 0));
        const std::string fechada = "https://127.0.0.1:" + std::to_string(livre.address().port());
        livre.close();
        aponta(fechada);
        vigia_ = std::thread([this, &gui] {
            try {
                gui.waitForRequests(1);
            } catch (const std::exception&) {
                // No dialog came: the test's own expectations say so.
            }
            aponta(url_);
            writeFile(marca_, "");
        });
    }
    ~ServicoRecusado() { vigia_.join(); }

    const std::string& reparado() const { return marca_; }

private:
    static void aponta(const std::string& url)
    {
        auto& conf = KMS::Conf::VudIvaConf::getInstance(false);
        conf.setUrlWs(url);
        conf.getKmsService(true);
    }

    std::string marca_, url_;
    std::thread vigia_;
};

// The manager's own prompts and boxes for one operation: credential prompts answer the PINs
// given, in turn, then cancel (`pedidos` names them); text prompts answer the texts given, in
// turn, then cancel; boxes and status reports are written down.
class Respostas {
public:
    explicit Respostas(std::deque<std::string> pins, std::deque<std::string> textos = {})
        : pins_(std::move(pins)), textos_(std::move(textos))
    {
        KMS::App::Exibidores e;
        e.alerta = [this](const std::string& m, const std::string& t, void*) { caixas.push_back(t + " | " + m); };
        e.credencial = [this](KMS::API::Credenciais::Credencial::Tipo tipo, const std::string& titulo,
                              const std::string&, void*, bool) -> std::shared_ptr<KMS::API::Credenciais::Credencial> {
            if (antesDaCredencial)
                antesDaCredencial();
            pedidos.push_back(titulo);
            if (pins_.empty())
                return nullptr;
            std::shared_ptr<KMS::API::Credenciais::Credencial> c;
            if (tipo == KMS::API::Credenciais::Credencial::OTP)
                c = std::make_shared<KMS::API::Credenciais::OTP>(pins_.front());
            else
                c = std::make_shared<KMS::API::Credenciais::PIN>(pins_.front());
            pins_.pop_front();
            return c;
        };
        e.informacao = [this](const std::string&, const std::string&, const std::string&, bool) {
            if (textos_.empty())
                return std::string();
            std::string texto = textos_.front();
            textos_.pop_front();
            return texto;
        };
        e.status = [this](const std::string& titulo) {
            titulos.push_back(titulo);
            return status;
        };
        antigos_ = KMS::App::defineExibidores(e);
    }
    ~Respostas() { KMS::App::defineExibidores(antigos_); }

    std::vector<std::string> caixas, pedidos, titulos;
    std::shared_ptr<StatusGravado> status = std::make_shared<StatusGravado>();
    // Run before each credential is given: what the user waits for before typing it.
    std::function<void()> antesDaCredencial;

private:
    std::deque<std::string> pins_, textos_;
    KMS::App::Exibidores antigos_;
};

} // namespace Qor::Test
