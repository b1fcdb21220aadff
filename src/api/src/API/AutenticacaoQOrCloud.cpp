/*
 * Keeps an access token, its refresh token and the moment the access token ends, and wipes both
 * texts when they are replaced or destroyed. The lifetime received in seconds is turned into an
 * absolute time at construction, which expirado later compares with the same clock.
 */
#include <Qor/KMS/API/AutenticacaoQOrCloud.h>

#include <Qor/KMS/API/Credenciais/Credencial.h>
#include <Qor/Platform/Clock.h>

#include <utility>

namespace Qor::KMS::API {

namespace {
// A token this close to its end is renewed rather than sent.
constexpr std::int64_t margemRenovacao = 15;

std::int64_t agora()
{
    return Qor::Platform::Clock::now();
}
} // namespace

AutenticacaoQOrCloud::AutenticacaoQOrCloud(const std::string& accessToken,
                                           const std::string& refreshToken, std::int64_t expiresIn)
    : accessToken_(accessToken), refreshToken_(refreshToken), expiracao_(agora() + expiresIn)
{
}

AutenticacaoQOrCloud::AutenticacaoQOrCloud(const std::string& refreshToken)
    : refreshToken_(refreshToken)
{
}

AutenticacaoQOrCloud::AutenticacaoQOrCloud(AutenticacaoQOrCloud&& other) noexcept
    : accessToken_(std::move(other.accessToken_)), refreshToken_(std::move(other.refreshToken_)),
      expiracao_(other.expiracao_)
{
}

AutenticacaoQOrCloud& AutenticacaoQOrCloud::operator=(const AutenticacaoQOrCloud& other)
{
    if (this != &other) {
        // The copy is made first, so an allocation that fails leaves this object's tokens as they
        // were.
        AutenticacaoQOrCloud copia(other);
        *this = std::move(copia);
    }
    return *this;
}

AutenticacaoQOrCloud& AutenticacaoQOrCloud::operator=(AutenticacaoQOrCloud&& other) noexcept
{
    if (this != &other) {
        // Wiped before the move, which may release the old buffers with their text still in them.
        Credenciais::apagaSegredo(accessToken_);
        Credenciais::apagaSegredo(refreshToken_);
        accessToken_ = std::move(other.accessToken_);
        refreshToken_ = std::move(other.refreshToken_);
        expiracao_ = other.expiracao_;
    }
    return *this;
}

AutenticacaoQOrCloud::~AutenticacaoQOrCloud()
{
    Credenciais::apagaSegredo(accessToken_);
    Credenciais::apagaSegredo(refreshToken_);
}

bool AutenticacaoQOrCloud::expirado() const
{
    // An end of 0 counts as expired at any time. With expiresIn 3600 taken at second 1000 the end
    // is 4600, and the token counts as expired from second 4586 on.
    return expiracao_ == 0 || agora() > expiracao_ - margemRenovacao;
}

} // namespace Qor::KMS::API
