#include "platform/clock.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

namespace corvane {
namespace {

std::atomic<std::uint64_t> g_last_stamp{0};

constexpr char kHex[] = "0123456789abcdef";

std::string to_hex(const unsigned char* data, std::size_t n) {
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 0xF];
  }
  return out;
}

}  // namespace

std::uint64_t unix_now_secs() { return unix_now_nanos() / 1'000'000'000ull; }

std::uint64_t unix_now_nanos() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

std::uint64_t unique_timestamp_nanos() {
  const std::uint64_t now = unix_now_nanos();
  std::uint64_t last = g_last_stamp.load();
  for (;;) {
    const std::uint64_t candidate = now > last ? now : last + 1;
    if (g_last_stamp.compare_exchange_weak(last, candidate)) return candidate;
  }
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return to_hex(digest, sizeof digest);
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
  auto raw = random_bytes(count);
  return to_hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

std::string random_token(std::string_view prefix) {
  std::string out(prefix);
  out += random_hex(32);
  return out;
}

}  // namespace corvane
