#pragma once

#include <Qor/KMS/App/Dialogos.h>
#include <Qor/KMS/App/QorStatusDlg.h>

#include <memory>
#include <mutex>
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
        antigos_ = KMS::App::defineExibidores(
            {[this](const std::string& m, const std::string& t, void*) { grava(t + " | " + m); },
             [this](const std::string& m, const std::string& t, bool, const std::string& markup) {
                 grava(t + " | " + m + " | " + markup);
             }});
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

} // namespace Qor::Test
