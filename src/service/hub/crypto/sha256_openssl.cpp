// SHA-256 through OpenSSL's SHA-256 functions. These run the same
// processor-specific block code as the EVP interface, without EVP's
// algorithm fetching: a static link then takes in the digest and the
// processor detection only, not the providers with every algorithm's code
// and tables (about 2.2 MB of text and 0.35 MB of relocated data that the
// loader makes private pages of at every start).
#define OPENSSL_SUPPRESS_DEPRECATED  // the SHA256_* functions are deprecated, not withdrawn
#include "crypto/sha256.h"

#include <openssl/sha.h>

namespace hub {

struct Sha256::State {
  SHA256_CTX ctx{};
  bool ok = SHA256_Init(&ctx) == 1;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;

bool Sha256::update(std::span<const std::byte> data) {
  if (state_->ok && !data.empty()) state_->ok = SHA256_Update(&state_->ctx, data.data(), data.size()) == 1;
  return state_->ok;
}

std::optional<Sha256Digest> Sha256::finish() {
  Sha256Digest digest{};
  if (!state_->ok || SHA256_Final(digest.data(), &state_->ctx) != 1) return std::nullopt;
  state_->ok = false;
  return digest;
}

}  // namespace hub
