// Who may connect to the Agent, judged on a request head from the input: the head is read or
// refused, never half-read; an origin comes out in one form (lower case, scheme://host[:port],
// the same form when read again) or not at all; and nothing gets in but a page of the one allowed
// origin or a program with the secret.
#include "agent/access_policy.h"
#include "agent/agent_secret.h"
#include "fuzz/fuzz_support.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

const std::string ALLOWED = "https://ok.example";
std::shared_ptr<pylox::TAccessPolicy> GPolicy;
std::string GSecret;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                     ("solvanta-fuzz-secret-" + std::to_string(::getpid()));
  std::filesystem::remove(file);
  GPolicy = std::make_shared<pylox::TAccessPolicy>();
  GPolicy->SetSecretFile(file.string());
  GPolicy->LoadSecret();
  GPolicy->SetAllowedOrigins({ALLOWED});
  GSecret = pylox::LoadOrCreateAgentSecret(file.string());
  std::atexit([] {
    std::filesystem::remove(std::filesystem::temp_directory_path() /
                            ("solvanta-fuzz-secret-" + std::to_string(::getpid())));
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  const std::string origin = pylox::NormalizedOrigin(text);
  if (!origin.empty()) {
    FUZZ_CHECK(pylox::NormalizedOrigin(origin) == origin);
    FUZZ_CHECK(origin.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ/?#@ ", origin.find("://") + 3) ==
               std::string::npos);
  }
  if (const auto token = pylox::BearerToken(text)) {
    FUZZ_CHECK(!token->empty() && token->front() != ' ' && token->back() != ' ');
  }

  const auto head = pylox::ParseHandshakeHead(text);
  if (!head) return 0;
  const pylox::TAccessDecision decision = GPolicy->JudgeHandshake(*head, "fuzz");
  if (!decision.Accepted) {
    FUZZ_CHECK(decision.HttpStatus >= 400 && decision.HttpStatus < 500);
    return 0;
  }
  FUZZ_CHECK(!head->Ambiguous);
  if (head->Origin) {
    FUZZ_CHECK(pylox::NormalizedOrigin(*head->Origin) == ALLOWED && decision.Origin == ALLOWED);
  } else {
    FUZZ_CHECK(head->Authorization && pylox::BearerToken(*head->Authorization) == GSecret);
  }
  return 0;
}
