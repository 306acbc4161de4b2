/*
 * Encrypts and decrypts byte strings with AES-CBC through OpenSSL. The raw calls pick a cipher by
 * the key's byte length and share one CBC routine; padding is added before it and removed after
 * it, since that routine takes whole blocks only. The text calls first fit the key to a usable
 * length, carry the ciphertext as base64 and turn an error into the second string of a pair. The
 * RPC calls only repack arguments and results around these.
 */
#include "internal/pkg/crypto/crypto.h"

#include <openssl/evp.h>

#include <memory>

#include "lib/utf8/utf8.h"
#include "shared/utils/utils.h"

namespace kovo::crypto {
namespace {

constexpr size_t kBlockSize = 16;

// AesEncrypt and AesDecrypt turn the null result into KeySizeError before they reach Cbc, so Cbc
// gets a cipher that matches its key length.
const EVP_CIPHER* CipherFor(size_t key_size) {
  switch (key_size) {
    case 16:
      return EVP_aes_128_cbc();
    case 24:
      return EVP_aes_192_cbc();
    case 32:
      return EVP_aes_256_cbc();
    default:
      return nullptr;
  }
}

lib::Error KeySizeError(size_t key_size) {
  return lib::Error("crypto/aes: invalid key size " + std::to_string(key_size));
}

// Runs CBC over whole blocks without padding of its own.
[[nodiscard]] std::expected<std::string, lib::Error> Cbc(const EVP_CIPHER* cipher,
                                                         std::string_view in, std::string_view key,
                                                         bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  // The spare block leaves room beyond the input for the cipher calls; the resize at the end cuts
  // the text to the bytes really written.
  std::string out(in.size() + kBlockSize, '\0');
  int n = 0, tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // The chain stops at the first failure, so a null context is not used. Padding is switched off
  // after the init because the setting belongs to a context that is already set up. The key
  // pointer also serves as the IV, which needs at least 16 readable bytes; the smallest size
  // CipherFor accepts is 16.
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), cipher, nullptr, k, k, encrypt ? 1 : 0) != 1 ||  // IV = key[:16]
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + n, &tail) != 1) {
    return std::unexpected(lib::Error("crypto/aes: cipher failure"));
  }
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

// "%0<width>s": left-padded with "0" to `width` characters.
std::string ZeroPad(std::string_view s, size_t width) {
  // Counts characters, not bytes: "中文" has 2, so width 16 adds 14 zeros and the result is 20 bytes
  // long.
  const size_t runes = lib::utf8::RuneCount(s);
  if (runes >= width) return std::string(s);
  return std::string(width - runes, '0') + std::string(s);
}

}  // namespace

std::string PKCS7Padding(std::string_view data, size_t block_size) {
  // Ranges from 1 to block_size, never 0, so the last byte is a count to remove even for aligned
  // input: with blocks of 16, 3 bytes get 13 more and 16 bytes get 16 more.
  const size_t n = block_size - data.size() % block_size;
  std::string out(data);
  out.append(n, static_cast<char>(n));
  return out;
}

std::string PKCS7UnPadding(std::string_view data) {
  if (data.empty()) return std::string();
  // The unsigned cast reads the byte as 0 to 255; a signed char of 0x80 or above would become a
  // huge size_t.
  const size_t n = static_cast<unsigned char>(data.back());
  if (n > data.size()) return std::string();
  return std::string(data.substr(0, data.size() - n));
}

std::string padKey(std::string_view key) {
  const size_t len = key.size();
  if (len < 16) return ZeroPad(key, 16);
  if (len == 16 || len == 24 || len == 32) return std::string(key);
  // The tests build on each other: here the length is above 16 and not 24 or 32, so 17 to 23 land
  // in this row and 25 to 31 in the next.
  if (len < 24) return ZeroPad(key, 24);
  if (len < 32) return ZeroPad(key, 32);
  return shared::utils::Substr(key, 0, 32);
}

std::expected<std::string, lib::Error> AesEncrypt(std::string_view content, std::string_view key) {
  const EVP_CIPHER* cipher = CipherFor(key.size());
  if (cipher == nullptr) return std::unexpected(KeySizeError(key.size()));
  return Cbc(cipher, PKCS7Padding(content, kBlockSize), key, true);
}

std::expected<std::string, lib::Error> AesDecrypt(std::string_view ciphertext,
                                                  std::string_view key) {
  const EVP_CIPHER* cipher = CipherFor(key.size());
  if (cipher == nullptr) return std::unexpected(KeySizeError(key.size()));
  // Needs its own test, because 0 % 16 is 0 and would pass the block check below.
  if (ciphertext.empty()) {
    return std::unexpected(lib::Error("crypto/cipher: ciphertext is empty"));
  }
  if (ciphertext.size() % kBlockSize != 0) {
    return std::unexpected(lib::Error("crypto/cipher: input not full blocks"));
  }
  auto plain = Cbc(cipher, ciphertext, key, false);
  if (!plain) return plain;
  return PKCS7UnPadding(*plain);
}

std::pair<std::string, std::string> AesEncryptStr(std::string_view content, std::string_view key) {
  // The fitted key is a temporary that lives until the call returns, long enough for the view
  // passed in.
  auto encrypted = AesEncrypt(content, padKey(key));
  if (!encrypted) return {std::string(), encrypted.error().text()};
  return {shared::utils::Base64Encode(*encrypted), "ok"};
}

std::pair<std::string, std::string> AesDecryptStr(std::string_view ciphertext,
                                                  std::string_view key) {
  auto plain = AesDecrypt(shared::utils::Base64Decode(ciphertext), padKey(key));
  if (!plain) return {std::string(), plain.error().text()};
  return {std::move(*plain), "ok"};
}

// Uses the key as it comes, without padKey: a 20-byte key fails here, while AesEncryptStrMethod
// pads it to 24.
std::expected<lib::hprose::Bytes, lib::Error> AesEncryptMethod(lib::hprose::Bytes content,
                                                               lib::hprose::Bytes key) {
  auto r = AesEncrypt(content.data, key.data);
  if (!r) return std::unexpected(r.error());
  return lib::hprose::Bytes{std::move(*r)};
}

std::expected<lib::hprose::Bytes, lib::Error> AesDecryptMethod(lib::hprose::Bytes ciphertext,
                                                               lib::hprose::Bytes key) {
  auto r = AesDecrypt(ciphertext.data, key.data);
  if (!r) return std::unexpected(r.error());
  return lib::hprose::Bytes{std::move(*r)};
}

std::tuple<std::string, std::string> AesEncryptStrMethod(std::string content, std::string key) {
  auto [text, msg] = AesEncryptStr(content, key);
  return {std::move(text), std::move(msg)};
}

std::tuple<std::string, std::string> AesDecryptStrMethod(std::string ciphertext, std::string key) {
  auto [text, msg] = AesDecryptStr(ciphertext, key);
  return {std::move(text), std::move(msg)};
}

}  // namespace kovo::crypto
