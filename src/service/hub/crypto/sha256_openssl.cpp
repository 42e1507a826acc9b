// SHA-256 through OpenSSL's EVP interface.
#include "crypto/sha256.h"

#include <openssl/evp.h>

namespace hub {

struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;

bool Sha256::update(std::span<const std::byte> data) {
  if (state_->ok && !data.empty())
    state_->ok = EVP_DigestUpdate(state_->ctx, data.data(), data.size()) == 1;
  return state_->ok;
}

std::optional<Sha256Digest> Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (!state_->ok || EVP_DigestFinal_ex(state_->ctx, digest.data(), &length) != 1 ||
      length != digest.size())
    return std::nullopt;
  state_->ok = false;
  return digest;
}

}  // namespace hub
