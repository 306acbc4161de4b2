// The service's AES functions: AES-CBC with the initialisation vector taken from the key (its
// first 16 bytes), PKCS#7 padding, and a rule that fits any key text to an AES key length. The
// same key and content always give the same ciphertext, which the lookup of encrypted user names
// relies on. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "lib/error/error.h"
#include "lib/hprose/bind.h"

namespace kovo::crypto {

// Encrypts `content` with `key` used as given (16, 24 or 32 bytes): PKCS#7 padding to a whole
// number of 16-byte blocks, then CBC with the key's first 16 bytes as initialisation vector.
// Any other key length fails with "crypto/aes: invalid key size N".
[[nodiscard]] std::expected<std::string, lib::Error> AesEncrypt(std::string_view content,
                                                                std::string_view key);

// Decrypts `ciphertext` with `key` used as given and removes the padding (PKCS7UnPadding). Fails
// with the key-size error, with "crypto/cipher: input not full blocks" for a length that is not a
// multiple of 16, and with "crypto/cipher: ciphertext is empty". A wrong key or corrupted blocks
// are not detected: the unpadded bytes come back.
[[nodiscard]] std::expected<std::string, lib::Error> AesDecrypt(std::string_view ciphertext,
                                                                std::string_view key);

// Encrypts the text with the fitted key (padKey): {base64 ciphertext, "ok"}, or {"", error text}.
std::pair<std::string, std::string> AesEncryptStr(std::string_view content, std::string_view key);
// Decodes the base64 text leniently (what decodes before a fault is used), decrypts it with the
// fitted key: {plain text, "ok"}, or {"", error text}.
std::pair<std::string, std::string> AesDecryptStr(std::string_view ciphertext,
                                                  std::string_view key);

// The four above as methods of the RPC port: byte lists in and out, and the two texts answered
// as a list.
[[nodiscard]] std::expected<lib::hprose::Bytes, lib::Error> AesEncryptMethod(
    lib::hprose::Bytes content, lib::hprose::Bytes key);
[[nodiscard]] std::expected<lib::hprose::Bytes, lib::Error> AesDecryptMethod(
    lib::hprose::Bytes ciphertext, lib::hprose::Bytes key);
std::tuple<std::string, std::string> AesEncryptStrMethod(std::string content, std::string key);
std::tuple<std::string, std::string> AesDecryptStrMethod(std::string ciphertext, std::string key);

// Appends n = block_size - size % block_size bytes of value n (a whole block for aligned input).
// REQUIRES: 0 < block_size < 256.
std::string PKCS7Padding(std::string_view data, size_t block_size);
// Removes as many bytes as the last byte says, unchecked: "" when that is more than the length,
// the data unchanged for 0 or for empty data.
std::string PKCS7UnPadding(std::string_view data);

// Fits a key text to an AES key length, choosing the row by its length in bytes: below 16 it is
// left-padded with "0" to 16 characters, 17 to 23 to 24, 25 to 31 to 32; 16, 24 and 32 stay; a
// longer key is cut to its first 32 characters. Padding and cut count characters, so a key with
// multi-byte characters can come out longer than an AES key and is then refused.
std::string padKey(std::string_view key);

}  // namespace kovo::crypto
