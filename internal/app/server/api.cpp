// The method table: every method callers can reach, in binding order. Binding a name makes it
// known to the call gate, which creates its call and time counters and tells bound names from
// others.
#include <string>
#include <tuple>

#include "internal/app/server/server.h"
#include "internal/pkg/crypto/crypto.h"
#include "internal/pkg/funcs/auth.h"
#include "internal/pkg/funcs/base.h"
#include "internal/pkg/funcs/system.h"

namespace kovo::server {
namespace {

using lib::hprose::Bytes;

// Binding one name on the server also binds it on the gate.
class MethodTable {
 public:
  MethodTable(lib::hprose::Server& server, funcs::Gate& gate) : server_(server), gate_(gate) {}
  template <class F>
  void bind(const std::string& name, F fn) {
    gate_.Bind(name);
    server_.Bind(name, std::move(fn));
  }

 private:
  lib::hprose::Server& server_;
  funcs::Gate& gate_;
};

[[nodiscard]] std::expected<Bytes, lib::Error> AesEncryptBytes(Bytes content, Bytes key) {
  auto r = crypto::AesEncrypt(content.data, key.data);
  if (!r) return std::unexpected(r.error());
  return Bytes{std::move(*r)};
}

[[nodiscard]] std::expected<Bytes, lib::Error> AesDecryptBytes(Bytes ciphertext, Bytes key) {
  auto r = crypto::AesDecrypt(ciphertext.data, key.data);
  if (!r) return std::unexpected(r.error());
  return Bytes{std::move(*r)};
}

// The text forms answer two texts: the result and "ok", or "" and the error text.
std::tuple<std::string, std::string> AesEncryptText(std::string content, std::string key) {
  auto [text, msg] = crypto::AesEncryptStr(content, key);
  return {std::move(text), std::move(msg)};
}

std::tuple<std::string, std::string> AesDecryptText(std::string ciphertext, std::string key) {
  auto [text, msg] = crypto::AesDecryptStr(ciphertext, key);
  return {std::move(text), std::move(msg)};
}

}  // namespace

void bindAPI(lib::hprose::Server& server, funcs::Gate& gate) {
  MethodTable table(server, gate);
  table.bind("Test", funcs::Test);
  // The methods of the user store, the data operations and the management helpers join the
  // table here, in its order, as they are built.
  table.bind("LuaCMD", funcs::LuaCMD);
  table.bind("AesEncrypt", AesEncryptBytes);
  table.bind("AesDecrypt", AesDecryptBytes);
  table.bind("AesEncryptStr", AesEncryptText);
  table.bind("AesDecryptStr", AesDecryptText);
}

}  // namespace kovo::server
