// SHA-256 through Windows CNG (bcrypt).
#include "crypto/sha256.h"

// bcrypt.h needs only the basic Windows types, not all of windows.h.
#include <minwindef.h>

#include <bcrypt.h>

#include <algorithm>
#include <limits>

#include "unique_handle.h"

namespace hub {

namespace {

struct AlgorithmTraits {
  using Native = BCRYPT_ALG_HANDLE;
  static Native empty() { return nullptr; }
  static bool is_valid(Native value) { return value != nullptr; }
  static void close(Native value) { BCryptCloseAlgorithmProvider(value, 0); }
};

struct HashTraits {
  using Native = BCRYPT_HASH_HANDLE;
  static Native empty() { return nullptr; }
  static bool is_valid(Native value) { return value != nullptr; }
  static void close(Native value) { BCryptDestroyHash(value); }
};

using AlgorithmHandle = UniqueHandle<AlgorithmTraits>;
using HashHandle = UniqueHandle<HashTraits>;

// Opening a provider is slow compared with one hash, and a provider may be
// shared by threads, so the process opens it once, at first use. Empty when
// the system refused it; every hash then fails.
BCRYPT_ALG_HANDLE sha256_provider() {
  static const AlgorithmHandle provider = [] {
    BCRYPT_ALG_HANDLE raw = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&raw, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
      return AlgorithmHandle();
    return AlgorithmHandle(raw);
  }();
  return provider.get();
}

HashHandle create_hash() {
  BCRYPT_ALG_HANDLE provider = sha256_provider();
  if (provider == nullptr) return HashHandle();
  // A null hash object lets CNG allocate and free the object's memory itself.
  BCRYPT_HASH_HANDLE raw = nullptr;
  if (!BCRYPT_SUCCESS(BCryptCreateHash(provider, &raw, nullptr, 0, nullptr, 0, 0))) return HashHandle();
  return HashHandle(raw);
}

}  // namespace

struct Sha256::State {
  HashHandle hash = create_hash();
  bool ok = hash.valid();
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;

bool Sha256::update(std::span<const std::byte> data) {
  // BCryptHashData takes a ULONG length (and a non-const pointer it only reads).
  while (state_->ok && !data.empty()) {
    const std::size_t part = std::min<std::size_t>(data.size(), std::numeric_limits<ULONG>::max());
    auto* bytes = reinterpret_cast<PUCHAR>(const_cast<std::byte*>(data.data()));
    state_->ok = BCRYPT_SUCCESS(BCryptHashData(state_->hash.get(), bytes, static_cast<ULONG>(part), 0));
    data = data.subspan(part);
  }
  return state_->ok;
}

std::optional<Sha256Digest> Sha256::finish() {
  Sha256Digest digest{};
  if (!state_->ok ||
      !BCRYPT_SUCCESS(BCryptFinishHash(state_->hash.get(), digest.data(), static_cast<ULONG>(digest.size()), 0)))
    return std::nullopt;
  // A finished CNG hash accepts no more data.
  state_->ok = false;
  return digest;
}

}  // namespace hub
