/*
 * Checks the AES calls against fixed ciphertexts, then their errors, and the key fitting and
 * padding helpers on their own. The known answers tie encryption to an outside tool, so a change
 * made alike to both directions would still be noticed, which a round trip alone cannot do. The
 * raw calls are tested with keys used as given, the text calls also with keys that must be fitted
 * first. Error texts are compared word for word, so rewording one in the code breaks these tests.
 */
#include "internal/pkg/crypto/crypto.h"

#include <gtest/gtest.h>

#include "shared/utils/utils.h"

namespace kovo::crypto {
namespace {

using shared::utils::Base64Decode;
using shared::utils::Base64Encode;

// The three keys start with the same 16 bytes and so share one initialisation vector; their
// vectors differ by key length alone.
constexpr char kKey16[] = "0123456789abcdef";
constexpr char kKey24[] = "0123456789abcdef01234567";
constexpr char kKey32[] = "0123456789abcdef0123456789abcdef";

// Made with `openssl enc -aes-N-cbc -K <hex of key> -iv <hex of the key's first 16 bytes>`
// (PKCS#7 padding), written in base64.
struct Vector {
  const char* key;
  std::string plain;
  const char* cipher_b64;
};
// For each key length the plain texts have 0, 5, 16 and 26 bytes: nothing, part of a block,
// exactly one block, and multi-byte text that runs into a second block.
const Vector kVectors[] = {
    {kKey16, "", "7Uf+4FRcP6fdBw1EuG6Y2Q=="},
    {kKey16, "hello", "MOfLtxzZ0YgS4+5cPylFYw=="},
    {kKey16, "0123456789abcdef", "C5sV2ktEoPUVHc/EwB811b8xuRnjiS3cO1khLWp7EeY="},
    {kKey16, "中文手机号13800138000", "gFpt1nun1RdvYV+o+bXQB3LQHQZyUEtB1zINIOZG3hk="},
    {kKey24, "", "/F9gLgyMARgqLH9oqdFyNA=="},
    {kKey24, "hello", "IYW6eSwJzjmDBeZHnWyjgg=="},
    {kKey24, "0123456789abcdef", "YBz4OYIouXYx+tix0AXnBTES3p1ICyTz6DtqtRN5tLI="},
    {kKey24, "中文手机号13800138000", "IxGHo+fc0J5k60CbWbas5gMEoxaqvvMgJlPWUfSoctQ="},
    {kKey32, "", "OK6Do+3SKnHs8pZTnd9zIA=="},
    {kKey32, "hello", "UQdw44JDqzsxYpkSCwXDIA=="},
    {kKey32, "0123456789abcdef", "fb2IJy+yWTdpKjuBAEdBdVzCRgU8FQbFdK3yxA9c3n4="},
    {kKey32, "中文手机号13800138000", "CckHklFsMnM/673j7CvFWSnNFKCyzbSJfMPHrQCLoIs="},
};

TEST(Aes, KnownAnswersInBothDirections) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(std::string(v.key) + " / " + v.plain);
    auto encrypted = AesEncrypt(v.plain, v.key);
    ASSERT_TRUE(encrypted.has_value()) << encrypted.error().text();
    EXPECT_EQ(Base64Encode(*encrypted), v.cipher_b64);
    // Padding adds at least one byte, so the block count is size / 16 + 1: 0 and 5 bytes give 16,
    // while 16 and 26 bytes give 32.
    EXPECT_EQ(encrypted->size(), (v.plain.size() / 16 + 1) * 16);
    auto decrypted = AesDecrypt(Base64Decode(v.cipher_b64), v.key);
    ASSERT_TRUE(decrypted.has_value()) << decrypted.error().text();
    EXPECT_EQ(*decrypted, v.plain);
    // The text forms agree, since keys of 16, 24 and 32 bytes are used unchanged.
    EXPECT_EQ(AesEncryptStr(v.plain, v.key),
              std::make_pair(std::string(v.cipher_b64), std::string("ok")));
    EXPECT_EQ(AesDecryptStr(v.cipher_b64, v.key), std::make_pair(v.plain, std::string("ok")));
  }
}

TEST(Aes, Failures) {
  struct Case {
    const char* rule;
    std::string ciphertext;
    std::string key;
    const char* want;
  };
  // Each case breaks one rule and keeps the other argument valid, so the expected error can come
  // from one check only.
  const Case cases[] = {
      {"key of 20 bytes", std::string(16, 'a'), "12345678901234567890",
       "crypto/aes: invalid key size 20"},
      {"empty key", std::string(16, 'a'), "", "crypto/aes: invalid key size 0"},
      {"not whole blocks", std::string(17, 'a'), kKey16, "crypto/cipher: input not full blocks"},
      {"empty ciphertext", "", kKey16, "crypto/cipher: ciphertext is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    auto r = AesDecrypt(c.ciphertext, c.key);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.want);
  }
  // Encryption applies the same key rule; content of any length is padded, so it has no block-size
  // error to test.
  auto r = AesEncrypt("x", "12345678901234567890");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "crypto/aes: invalid key size 20");
}

TEST(Aes, TextFormsFitTheKey) {
  // A 20-character key is padded to 24 ("0000" in front), so the text form succeeds.
  EXPECT_EQ(AesEncryptStr("hello", "1234567890123456789a"),
            std::make_pair(std::string("BVmZvOVpv4WKCUg924Jkjg=="), std::string("ok")));
  // Decryption must fit the key by the same rule, or the two text forms would not invert each
  // other.
  EXPECT_EQ(AesDecryptStr("BVmZvOVpv4WKCUg924Jkjg==", "1234567890123456789a"),
            std::make_pair(std::string("hello"), std::string("ok")));
  // A short key is padded to 16.
  EXPECT_EQ(AesEncryptStr("hello", "abc").first, "eitk9b3ox2Sbu3akkIt5FA==");
  // A 40-character key is cut to its first 32.
  const std::string long_key = std::string(kKey32) + "XXXXXXXX";
  EXPECT_EQ(AesEncryptStr("hello", long_key).first, "UQdw44JDqzsxYpkSCwXDIA==");
  // Empty content is one block, 24 base64 characters, and decrypts back to empty content.
  const auto empty = AesEncryptStr("", "k");
  EXPECT_EQ(empty.first.size(), 24u);
  // "k" is fitted to 15 zeros and "k". The empty plain text comes with "ok", which tells it from a
  // failure, whose first string is empty too.
  EXPECT_EQ(AesDecryptStr(empty.first, "k"), std::make_pair(std::string(), std::string("ok")));
  // Round trip under a key of every fitting row.
  for (const std::string& key : std::vector<std::string>{
           "", "short", std::string(17, 'k'), std::string(30, 'k'), std::string(33, 'k')}) {
    // The lengths 0, 5, 17, 30 and 33 are fitted to 16, 16, 24, 32 and 32 bytes, the last one by
    // cutting.
    SCOPED_TRACE(key.size());
    const auto enc = AesEncryptStr("明文 text", key);
    ASSERT_EQ(enc.second, "ok");
    EXPECT_EQ(AesDecryptStr(enc.first, key),
              std::make_pair(std::string("明文 text"), std::string("ok")));
  }
}

TEST(Aes, TextFormErrors) {
  struct Case {
    const char* rule;
    std::string ciphertext;
    std::string key;
    const char* want;
  };
  // The first ciphertext is one whole block, so only the key can fail there. In the next two the
  // decoded bytes are empty, which gives the same error whether the text was empty or undecodable.
  const Case cases[] = {
      // 8 characters in 20 bytes: padded to 24 characters, 36 bytes.
      {"multi-byte key", "7Uf+4FRcP6fdBw1EuG6Y2Q==", "中文中文中文ab",
       "crypto/aes: invalid key size 36"},
      {"nothing decodes", "!!!!", kKey16, "crypto/cipher: ciphertext is empty"},
      {"empty text", "", kKey16, "crypto/cipher: ciphertext is empty"},
      {"decodes to 3 bytes", "YWJj", kKey16, "crypto/cipher: input not full blocks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(AesDecryptStr(c.ciphertext, c.key),
              std::make_pair(std::string(), std::string(c.want)));
  }
  EXPECT_EQ(AesEncryptStr("x", "中文中文中文ab"),
            std::make_pair(std::string(), std::string("crypto/aes: invalid key size 36")));
  // A fault part-way keeps the blocks before it: the valid text followed by garbage.
  EXPECT_EQ(AesDecryptStr("MOfLtxzZ0YgS4+5cPylFYw==!!!!", kKey16).first, "hello");
  // 22 characters carry 132 bits, enough for the 16 bytes of the block without the "==".
  EXPECT_EQ(AesDecryptStr("MOfLtxzZ0YgS4+5cPylFYw", kKey16).first, "hello");  // padding repaired
}

// CBC carries no checksum and the unpadding rejects nothing, so a wrong key still yields a value,
// just not the right text.
TEST(Aes, WrongKeyIsNotDetected) {
  auto r = AesDecrypt(Base64Decode("MOfLtxzZ0YgS4+5cPylFYw=="), "fedcba9876543210");
  EXPECT_TRUE(r.has_value());
  // The fallback equals the forbidden text, so a failed decryption fails this check too instead of
  // reading a missing value.
  EXPECT_NE(r.value_or("hello"), "hello");
}

TEST(PadKey, RowsByBytesPaddingByCharacters) {
  struct Case {
    std::string key;
    std::string want;
  };
  // The row is chosen by bytes but filled by characters: 25 bytes get 7 zeros to reach 32. The
  // last key has 36 bytes and so takes the cutting row, yet its 32 characters all stay.
  const Case cases[] = {
      {"", std::string(16, '0')},
      {"abc", "0000000000000abc"},
      {std::string(16, 'k'), std::string(16, 'k')},
      {"12345678901234567890", "000012345678901234567890"},
      {std::string(24, 'k'), std::string(24, 'k')},
      {std::string(25, 'k'), "0000000" + std::string(25, 'k')},
      {std::string(32, 'k'), std::string(32, 'k')},
      {std::string(32, 'k') + "12345678", std::string(32, 'k')},
      {"中文", std::string(14, '0') + "中文"},                         // 6 bytes, 2 characters
      {std::string(30, 'k') + "中文", std::string(30, 'k') + "中文"},  // 36 bytes, 32 characters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(padKey(c.key), c.want);
  }
}

TEST(Pkcs7, PadAndUnpad) {
  EXPECT_EQ(PKCS7Padding("", 16), std::string(16, '\x10'));
  EXPECT_EQ(PKCS7Padding("abc", 16), "abc" + std::string(13, '\x0d'));
  EXPECT_EQ(PKCS7Padding(std::string(16, 'a'), 16), std::string(16, 'a') + std::string(16, '\x10'));
  // With blocks of 4, 3 bytes need just one more, of value 1.
  EXPECT_EQ(PKCS7Padding("abc", 4), std::string("abc\x01"));
  struct Case {
    std::string in;
    std::string want;
  };
  // The zero-byte case passes its length, since a plain literal would end at the zero. "abcd\x04"
  // has 5 bytes and loses 4, real text included, which leaves "a".
  const Case cases[] = {
      {"abc\x02\x02", "abc"},
      {std::string("abc\x00", 4), std::string("abc\x00", 4)},  // 0 removes nothing
      {"abc\x05", ""},                                         // more than the length
      {"abcd\x04", "a"},                                       // padding bytes unchecked
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(PKCS7UnPadding(c.in), c.want);
}

}  // namespace
}  // namespace kovo::crypto
