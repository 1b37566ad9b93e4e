#pragma once

// Hashing and randomness over OpenSSL's libcrypto. Safe to call from any thread; a Sha256 object
// is used by one thread at a time.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wf::crypto {

// Lower-case hexadecimal digits of the bytes.
std::string HexLower(std::string_view bytes);

// Lower-case hexadecimal SHA-256 of the bytes (64 digits).
std::string Sha256Hex(std::string_view data);
// The 32 raw bytes of the SHA-256.
std::string Sha256Raw(std::string_view data);
// The 32 raw bytes of HMAC-SHA-256 (RFC 2104) of the data under the key.
std::string HmacSha256Raw(std::string_view key, std::string_view data);
// The file's SHA-256, read in chunks; empty when the file cannot be opened or read.
std::optional<std::string> Sha256FileHex(const std::filesystem::path& file);
// A short content revision: the first 16 hexadecimal digits of the SHA-256.
std::string Revision(std::string_view data);

// Incremental SHA-256. Finish* may be called once; Update after it throws std::logic_error.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view data);
  std::string FinishHex();
  std::string FinishRaw();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Cryptographically strong random bytes (RAND_bytes). Throws std::runtime_error on failure.
void RandomBytes(std::span<std::byte> out);
std::string RandomBytes(size_t count);
// digits lower-case hexadecimal digits of fresh randomness (any count, odd included).
std::string RandomHex(size_t digits);

// Compares in time that depends only on the lengths, not on where the texts differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace wf::crypto
