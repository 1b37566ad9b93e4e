#include "base/crypto/crypto.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <set>

namespace wf::crypto {
namespace {

TEST(CryptoTest, Sha256KnownVectors) {
  const struct {
    std::string Input;
    const char* Hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sha256Hex(c.Input), c.Hex);
    EXPECT_EQ(HexLower(Sha256Raw(c.Input)), c.Hex);
    // Fed in uneven pieces, the incremental hash gives the same digest.
    Sha256 hash;
    for (size_t at = 0; at < c.Input.size(); at += 7777) {
      hash.Update(std::string_view(c.Input).substr(at, 7777));
    }
    EXPECT_EQ(hash.FinishHex(), c.Hex);
    EXPECT_THROW(hash.Update("x"), std::logic_error);
  }
  EXPECT_EQ(Revision("abc"), "ba7816bf8f01cfea");
}

TEST(CryptoTest, HmacSha256KnownVectors) {
  // RFC 4231, test cases 1, 2 and 6 (a key longer than the block).
  EXPECT_EQ(HexLower(HmacSha256Raw(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(HexLower(HmacSha256Raw("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(HexLower(HmacSha256Raw(std::string(131, '\xaa'),
                                   "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(CryptoTest, FileHashIsStreamedAndFailsSoftly) {
  char folder[] = "/tmp/wf-crypto-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::filesystem::path dir = folder;
  const std::string content(300'000, 'a');
  std::ofstream(dir / "f.bin", std::ios::binary) << content;
  EXPECT_EQ(Sha256FileHex(dir / "f.bin"), Sha256Hex(content));
  EXPECT_FALSE(Sha256FileHex(dir / "missing").has_value());
  EXPECT_FALSE(Sha256FileHex(dir).has_value());  // a folder cannot be read as a file
  std::filesystem::remove_all(dir);
}

TEST(CryptoTest, RandomnessAndComparison) {
  for (const size_t digits : {0u, 1u, 6u, 11u, 32u}) {
    const std::string hex = RandomHex(digits);
    EXPECT_EQ(hex.size(), digits);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
  }
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i)
    seen.insert(RandomHex(32));
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_EQ(RandomBytes(40).size(), 40u);

  EXPECT_EQ(HexLower(std::string_view("\x00\x7f\xff", 3)), "007fff");
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  EXPECT_TRUE(ConstantTimeEquals("token", "token"));
  EXPECT_FALSE(ConstantTimeEquals("token", "tokeN"));
  EXPECT_FALSE(ConstantTimeEquals("token", "token2"));
}

}  // namespace
}  // namespace wf::crypto
