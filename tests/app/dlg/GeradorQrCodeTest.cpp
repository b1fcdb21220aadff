#include "LogCapture.h"

#include <Qor/Excecoes.h>
#include <Qor/KMS/Plugin/GeradorQrCode.h>

#include <gtest/gtest.h>

using Qor::KMS::Plugin::GeradorQrCode;

namespace Qor::Test {
namespace {

// Without an encoder the generator says so in the log and fails: its callers fall back.
TEST(GeradorQrCodeTest, WithoutAnEncoderItLogsAndFails)
{
    Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::Plugin::GeradorQrCode::gerar"));
    EXPECT_THROW(GeradorQrCode::gerar("https://portal.example/login?x=1"), Qor::ExcecaoSistema);
    log->detach();
    EXPECT_EQ(log->lines(), (std::vector<std::string>{
                                "Gerando QR Code. tamanho=32",
                                "A geração de QR Code está desativada. É necessário corrigir o link com a biblioteca qrencode."}));
    EXPECT_EQ(log->priorities(), (std::vector<Poco::Message::Priority>{Poco::Message::PRIO_INFORMATION,
                                                                        Poco::Message::PRIO_ERROR}));
}

} // namespace
} // namespace Qor::Test
