/*
 * Gives the program its time stamps, SHA-256 digests and random tokens, with one hexadecimal
 * writer behind the digests and tokens. The only changing state shared between calls is the last
 * unique stamp, an atomic, so no call order is needed. A failure inside OpenSSL aborts the process
 * and is not returned to the caller.
 */
#include "platform/clock.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

namespace corvane {
namespace {

std::atomic<std::uint64_t> g_last_stamp{0};

}  // namespace

void hex_lower_append(std::string_view bytes, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t start = out.size();
  // Sized once, then filled through a pointer; what `out` already held stays in front. The byte
  // 0x0A becomes "0a".
  out.resize(start + bytes.size() * 2);
  char* dst = out.data() + start;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    *dst++ = kHex[b >> 4];
    *dst++ = kHex[b & 0xF];
  }
}

std::string hex_encode_lower(std::string_view bytes) {
  std::string out;
  hex_lower_append(bytes, out);
  return out;
}

std::uint64_t unix_now_secs() { return unix_now_nanos() / 1'000'000'000ull; }

std::uint64_t unix_now_nanos() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// With 100 as the last stamp, a clock reading of 150 gives 150, while 100 or 90 gives 101. Stamps
// can therefore run ahead of the clock.
std::uint64_t unique_timestamp_nanos() {
  const std::uint64_t now = unix_now_nanos();
  std::uint64_t last = g_last_stamp.load();
  for (;;) {
    const std::uint64_t candidate = now > last ? now : last + 1;
    // A failed exchange reloads `last` with the current value, so the next turn computes a fresh
    // candidate and two threads cannot return the same stamp.
    if (g_last_stamp.compare_exchange_weak(last, candidate)) return candidate;
  }
}

namespace {

// Fetched once: a fetch on every digest looks the algorithm up by name under
// the library's locks, which costs more than hashing a small file.
const EVP_MD* sha256_algorithm() {
  static EVP_MD* const algorithm = [] {
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (md == nullptr) std::abort();
    return md;
  }();
  return algorithm;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  const std::string_view pieces[] = {bytes};
  return sha256_hex_of(pieces);
}

std::string sha256_hex_of(std::span<const std::string_view> pieces) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool ok = context != nullptr && EVP_DigestInit_ex2(context, sha256_algorithm(), nullptr) == 1;
  // After a first failure `ok` stays false and the remaining OpenSSL calls are skipped; the
  // context is still freed below.
  for (const auto piece : pieces) ok = ok && EVP_DigestUpdate(context, piece.data(), piece.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(context, digest, &length) == 1;
  EVP_MD_CTX_free(context);
  // As random_bytes: a digest that cannot be taken leaves nothing to stand on.
  if (!ok) std::abort();
  return hex_encode_lower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()),
                              static_cast<int>(count)) != 1) {
    std::abort();
  }
  return out;
}

std::string random_hex(std::size_t count) {
  return hex_encode_lower(random_bytes(count));
}

std::string random_token(std::string_view prefix) {
  std::string out(prefix);
  out += random_hex(32);
  return out;
}

}  // namespace corvane
