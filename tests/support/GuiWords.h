#pragma once

#include <Qor/KMS/API/Compartimento.h>
#include <Qor/KMS/API/ContextoDeAssinatura.h>
#include <Qor/KMS/API/Credenciais/Credencial.h>
#include <Qor/KMS/API/Credenciais/TokenAssinatura.h>
#include <Qor/ByteArray.h>

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

// Every request word of the "/gui" bridge as a row: how keyhub's Gui calls it, what it sends,
// and what the call comes to for each answer. The rows serve the scriptable stand-in and the
// real manager alike.
namespace Qor::Test::GuiWords {

// What a call came to, in words a table can hold ("cancelled", "gui error", the exception's
// class and text, or the call's own result).
std::string outcome(const std::function<std::string()>& call);
std::string describe(const std::shared_ptr<KMS::API::Credenciais::Credencial>& c);
std::string b64(const std::string& bytes);
// A request as the bridge sends it: the word, then each parameter's Base64 and a blank; all of
// it in Base64.
std::string request(const std::string& word, const std::vector<std::string>& parameters = {});
// Bytes that vary with the seed.
std::string bytesOf(std::size_t size, unsigned seed);

const KMS::API::Compartimento& compartimento();
KMS::API::ContextoDeAssinatura contexto();
// The phone approval, with what it filled in.
std::string signOnline(std::list<std::vector<unsigned char>>& assinaturas,
                       std::shared_ptr<KMS::API::Credenciais::TokenAssinatura>& token,
                       std::shared_ptr<ByteArray>& qr);
std::string signOnline();
std::string signPin();

extern const std::string kQr;

// One request word: how to call it, the data lines of its answer "0", the parameters it must
// send, and what the call comes to for each result code of kCodes.
struct Word {
    std::string word;
    std::function<std::string()> call;
    std::vector<std::string> data;
    std::vector<std::string> parameters;
    std::vector<std::string> outcomes;
};

extern const int kCodes[11];

std::vector<Word> words();

// What a call comes to when the manager reports a failed request ("8", exit code 8).
extern const char* const kFailedRequest;

} // namespace Qor::Test::GuiWords
