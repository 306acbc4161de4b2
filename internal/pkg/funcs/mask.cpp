// Masking of secret arguments in everything the gate writes to logs.
#include <span>

#include "internal/pkg/funcs/auth.h"
#include "lib/hprose/reader.h"
#include "lib/hprose/writer.h"

namespace kovo::funcs {
namespace {

using lib::hprose::Value;

// One secret argument: the argument at `index` itself, or the value under `key` of the map there.
struct Secret {
  size_t index;
  std::string_view key;
};

struct SecretMethod {
  std::string_view name;  // lower case
  std::initializer_list<Secret> secrets;
};

const SecretMethod kSecretMethods[] = {
    {"password", {{1, {}}}},         {"passwordbyold", {{1, {}}, {2, {}}}},
    {"addaccount", {{2, {}}}},       {"register", {{0, "password"}}},
    {"activate", {{1, "password"}}}, {"aesencrypt", {{1, {}}}},
    {"aesdecrypt", {{1, {}}}},       {"aesencryptstr", {{1, {}}}},
    {"aesdecryptstr", {{1, {}}}},    {"smscaptcha", {{1, {}}}},
};

// Names are matched in any letter case: a call written another way is refused, but still logged.
const SecretMethod* FindSecrets(std::string_view method) {
  for (const SecretMethod& m : kSecretMethods) {
    if (m.name.size() != method.size()) continue;
    bool same = true;
    for (size_t i = 0; i < method.size() && same; ++i) {
      char c = method[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == m.name[i];
    }
    if (same) return &m;
  }
  return nullptr;
}

Value Masked() { return Value::String(std::string(kMask)); }

Value MaskMapKey(const Value& map, std::string_view key) {
  std::vector<std::pair<Value, Value>> entries = map.entries();
  for (auto& [k, v] : entries) {
    if (k.IsText() && k.text() == key) v = Masked();
  }
  return Value::Map(std::move(entries));
}

// An argument map of the signed-call form leads the arguments.
bool IsAuthMap(const Value& v) {
  return v.IsMap() && v.Find("app") && v.Find("ts") && v.Find("sign");
}

struct Call {
  std::string name;
  std::optional<Value> args;  // the argument list, when sent
  bool by_ref = false;
};

}  // namespace

std::vector<Value> MaskValues(std::string_view method, std::vector<Value> values, size_t first) {
  const SecretMethod* m = FindSecrets(method);
  if (!m) return values;
  for (const Secret& s : m->secrets) {
    const size_t i = s.index + first;
    if (i >= values.size()) continue;
    if (s.key.empty()) {
      if (!values[i].IsNull()) values[i] = Masked();
    } else if (values[i].IsMap()) {
      values[i] = MaskMapKey(values[i], s.key);
    }
  }
  return values;
}

std::string MaskedRequest(std::string_view request) {
  if (request.empty()) return std::string();
  std::vector<Call> calls;
  bool secret = false;
  bool whole = false;
  size_t head = 0;  // the length of the first call tag and method name, once read
  try {
    lib::hprose::Reader reader(request);
    for (;;) {
      const char tag = reader.Next();
      if (tag == 'z') {
        whole = reader.AtEnd();
        break;
      }
      if (tag != 'C') break;
      Call call;
      reader.Reset();
      call.name = reader.ReadText();
      if (calls.empty()) head = reader.position();
      reader.Reset();
      if (reader.Peek() == 'a') call.args = reader.Read();
      if (reader.Peek() == 'T') {
        reader.Next();
        call.by_ref = true;
      }
      secret = secret || FindSecrets(call.name) != nullptr;
      calls.push_back(std::move(call));
    }
  } catch (const std::exception&) {
    // Not read to its end: handled below.
  }
  if (!whole) {
    // Where the request does not read to its end its arguments cannot be told apart, so none
    // of them is written.
    return std::string(request.substr(0, head)) + std::string(kMask);
  }
  if (!secret) return std::string(request);
  std::string out;
  lib::hprose::Writer writer(out);
  for (Call& call : calls) {
    out += 'C';
    writer.WriteString(call.name);
    if (call.args && call.args->IsList()) {
      std::vector<Value> values = call.args->items();
      const size_t first = !values.empty() && IsAuthMap(values.front()) ? 1 : 0;
      writer.WriteValue(Value::List(MaskValues(call.name, std::move(values), first)));
    } else if (call.args) {
      writer.WriteValue(*call.args);
    }
    if (call.by_ref) out += 'T';
  }
  out += 'z';
  return out;
}

}  // namespace kovo::funcs
