#pragma once

#include <Qor/KMS/App/Dialogos.h>
#include <Qor/KMS/App/QorStatusDlg.h>

#include "GuiStandIn.h"
#include "TestEnvironment.h"

#include <Qor/KMS/Conf/VudIvaConf.h>

#include <Poco/Net/ServerSocket.h>

#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

namespace Qor::Test {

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

} // namespace Qor::Test
