#include "base/crypto/crypto.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <stdexcept>
#include <vector>

#include "base/crypto/openssl_api.h"

namespace wf::crypto {

struct Sha256::State {
  EVP_MD_CTX* Ctx = nullptr;
  bool Finished = false;
  ~State() {
    if (Ctx != nullptr) OpenSsl().EVP_MD_CTX_free(Ctx);
  }
};

std::string HexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0x0F];
  }
  return out;
}

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->Ctx = OpenSsl().EVP_MD_CTX_new();
  if (state_->Ctx == nullptr ||
      OpenSsl().EVP_DigestInit_ex(state_->Ctx, OpenSsl().EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256: could not initialise the digest");
  }
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(std::string_view data) {
  if (!state_ || state_->Finished) throw std::logic_error("SHA-256: update after finish");
  if (data.empty()) return;
  if (OpenSsl().EVP_DigestUpdate(state_->Ctx, data.data(), data.size()) != 1) {
    throw std::runtime_error("SHA-256: digest update failed");
  }
}

std::string Sha256::FinishRaw() {
  if (!state_ || state_->Finished) throw std::logic_error("SHA-256: finished twice");
  state_->Finished = true;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (OpenSsl().EVP_DigestFinal_ex(state_->Ctx, digest, &length) != 1) {
    throw std::runtime_error("SHA-256: digest final failed");
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string Sha256::FinishHex() {
  return HexLower(FinishRaw());
}

std::string Sha256Raw(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (OpenSsl().EVP_Digest(data.data(), data.size(), digest, &length, OpenSsl().EVP_sha256(),
                           nullptr) != 1) {
    throw std::runtime_error("SHA-256: digest failed");
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string HmacSha256Raw(std::string_view key, std::string_view data) {
  constexpr size_t kBlock = 64;
  std::string block = key.size() > kBlock ? Sha256Raw(key) : std::string(key);
  block.resize(kBlock, '\0');
  std::string inner = block;
  std::string outer = block;
  for (size_t i = 0; i < kBlock; ++i) {
    inner[i] = static_cast<char>(inner[i] ^ 0x36);
    outer[i] = static_cast<char>(outer[i] ^ 0x5c);
  }
  return Sha256Raw(outer + Sha256Raw(inner + std::string(data)));
}

std::string Sha256Hex(std::string_view data) {
  return HexLower(Sha256Raw(data));
}

std::optional<std::string> Sha256FileHex(const std::filesystem::path& file) {
  int fd = -1;
  do {
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  Sha256 hash;
  std::vector<char> buffer(1 << 16);
  bool ok = true;
  while (true) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ok = false;  // EISDIR for a folder, EIO, ...
      break;
    }
    if (got == 0) break;
    hash.Update(std::string_view(buffer.data(), static_cast<size_t>(got)));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return hash.FinishHex();
}

std::string Revision(std::string_view data) {
  return Sha256Hex(data).substr(0, 16);
}

void RandomBytes(std::span<std::byte> out) {
  size_t done = 0;
  while (done < out.size()) {
    const size_t chunk = std::min<size_t>(out.size() - done, INT_MAX);
    if (OpenSsl().RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done),
                             static_cast<int>(chunk)) != 1) {
      throw std::runtime_error("random bytes: the system's random generator failed");
    }
    done += chunk;
  }
}

std::string RandomBytes(size_t count) {
  std::string out(count, '\0');
  RandomBytes(std::as_writable_bytes(std::span<char>(out.data(), out.size())));
  return out;
}

std::string RandomHex(size_t digits) {
  std::string hex = HexLower(RandomBytes((digits + 1) / 2));
  hex.resize(digits);
  return hex;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return OpenSsl().CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace wf::crypto
