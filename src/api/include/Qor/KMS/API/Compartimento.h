#pragma once

#include <Qor/Export.h>
#include <Qor/KMS/API/Credenciais/Credencial.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

namespace Qor::KMS::API {

class Chave;

// A compartment of an account: keys under one holder and one kind of credential; the unit of
// authorisation. Its identity is its uuid.
class KEYHUB_API Compartimento {
public:
    // One permission entry of the service's compartment.
    struct restricao {
        bool allowed = false;
        std::string type;
        std::string value;
    };

    using Tipo = Credenciais::Credencial::Tipo;

    // No texts, no keys, kind INDEFINIDO.
    Compartimento();
    // Throws ExcecaoCredencialNaoSuportada for a kind other than PIN, OTP, PSC or INDEFINIDO.
    Compartimento(const std::string& uuid, const std::string& identificador,
                  const std::string& hsm, const std::string& titularNome,
                  const std::string& titularCpfCnpj, const std::string& vinculoRazaoSocial,
                  const std::string& vinculoCnpj, Tipo tipo,
                  const std::list<std::shared_ptr<Chave>>& chaves);
    // A copy shares the same key objects.
    Compartimento(const Compartimento& other) = default;
    Compartimento& operator=(const Compartimento& other) = default;
    ~Compartimento();

    // Compartments are the same when their uuids are.
    bool operator==(const Compartimento& other) const { return uuid_ == other.uuid_; }
    bool operator!=(const Compartimento& other) const { return !(*this == other); }

    void adicionaChave(std::shared_ptr<Chave> chave);

    const std::vector<restricao>& getRestricoes() const noexcept { return restricoes_; }
    void setRestricoes(std::vector<restricao> restricoes) { restricoes_ = std::move(restricoes); }
    const std::string& getUuid() const noexcept { return uuid_; }
    const std::string& getIdentificador() const noexcept { return identificador_; }
    void setIdentificador(const std::string& v) { identificador_ = v; }
    const std::string& getHsm() const noexcept { return hsm_; }
    void setHsm(const std::string& v) { hsm_ = v; }
    const std::string& getTitularNome() const noexcept { return titularNome_; }
    void setTitularNome(const std::string& v) { titularNome_ = v; }
    const std::string& getTitularCpfCnpj() const noexcept { return titularCpfCnpj_; }
    void setTitularCpfCnpj(const std::string& v) { titularCpfCnpj_ = v; }
    const std::string& getVinculoRazaoSocial() const noexcept { return vinculoRazaoSocial_; }
    void setVinculoRazaoSocial(const std::string& v) { vinculoRazaoSocial_ = v; }
    const std::string& getVinculoCnpj() const noexcept { return vinculoCnpj_; }
    void setVinculoCnpj(const std::string& v) { vinculoCnpj_ = v; }
    Tipo getTipo() const noexcept { return tipo_; }
    // Refuses the same kinds as the constructor.
    void setTipo(Tipo tipo);
    const std::list<std::shared_ptr<Chave>>& getChaves() const noexcept { return chaves_; }
    std::list<std::shared_ptr<Chave>>& getChaves() noexcept { return chaves_; }
    void setChaves(std::list<std::shared_ptr<Chave>> chaves) { chaves_ = std::move(chaves); }

    // Whether a compartment may ask for this kind of credential.
    static bool tipoAceito(Tipo tipo) noexcept;

private:
    std::vector<restricao> restricoes_;
    std::string uuid_;
    std::string identificador_;
    std::string hsm_;
    std::string titularNome_;
    std::string titularCpfCnpj_;
    std::string vinculoRazaoSocial_;
    std::string vinculoCnpj_;
    Tipo tipo_;
    std::list<std::shared_ptr<Chave>> chaves_;
};

// The compartment's label for people: the holder's name, then " - " and the linked company's
// name when there is one.
KEYHUB_API std::string montaNomeComDescricao(const Compartimento& compartimento);

} // namespace Qor::KMS::API
