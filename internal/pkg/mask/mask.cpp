// Masking of secret arguments in everything the gate writes to logs.
#include "internal/pkg/mask/mask.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <list>
#include <optional>
#include <span>
#include <string>

#include "lib/hprose/reader.h"
#include "lib/hprose/writer.h"

namespace kovo::mask {
namespace {

using lib::hprose::Value;

// What a secret argument is, and so how each log writes it.
enum class Kind {
  kPassword,  // masked in every log
  kPersonal,  // personal data: shortened outside the call log
  kToken,     // a user id or login token: a text is shortened in every log, an id is kept
};

// One secret argument: the argument at `index` itself, or the value under `key` of the map there.
struct Secret {
  size_t index;
  std::string_view key;
  Kind kind = Kind::kPassword;
};

struct SecretMethod {
  std::string_view name;  // lower case
  std::initializer_list<Secret> secrets;
};

constexpr Kind kPersonal = Kind::kPersonal;
constexpr Kind kToken = Kind::kToken;

const SecretMethod kSecretMethods[] = {
    {"userinfo", {{0, {}, kToken}}},
    {"userinfonologindata", {{0, {}, kToken}}},
    {"setuserinfo", {{0, {}, kToken}}},
    {"setuserapp", {{0, {}, kToken}}},
    {"setdevicecode", {{0, {}, kToken}}},
    {"setusertiretime", {{0, {}, kToken}}},
    {"realauth", {{0, {}, kPersonal}, {1, {}, kPersonal}}},
    {"password", {{0, {}, kToken}, {1, {}}}},
    {"passwordbyold", {{0, {}, kToken}, {1, {}}, {2, {}}}},
    {"addaccount", {{2, {}}}},
    {"register",
     {{0, "password"},
      {0, "idcard", kPersonal},
      {0, "realname", kPersonal},
      {0, "phone", kPersonal}}},
    {"registerguest",
     {{0, "password"},
      {0, "idcard", kPersonal},
      {0, "realname", kPersonal},
      {0, "phone", kPersonal}}},
    {"activate",
     {{0, {}, kToken},
      {1, "password"},
      {1, "idcard", kPersonal},
      {1, "realname", kPersonal},
      {1, "phone", kPersonal}}},
    {"username", {{0, {}, kToken}}},
    {"getprop", {{0, {}, kToken}}},
    {"opdatax", {{1, {}, kToken}}},
    {"geteffortex", {{0, {}, kToken}}},
    {"aesencrypt", {{1, {}}}},
    {"aesdecrypt", {{1, {}}}},
    {"aesencryptstr", {{1, {}}}},
    {"aesdecryptstr", {{1, {}}}},
    {"smscaptcha", {{1, {}}}},
};

// One secret argument of a named procedure, at its position in the procedure's own list: a
// password (masked in every log) or personal data (shortened outside the call log).
struct ProcSecret {
  size_t index;
  std::string_view key;  // the map value under this key, when not empty
  bool personal = false;
};

struct SecretProc {
  std::string_view name;  // lower case
  std::initializer_list<ProcSecret> secrets;
};

const SecretProc kSecretProcs[] = {
    {"p_web_login", {{1, {}}}},
    {"p_web_passwordsecond", {{1, {}}}},
    {"p_web_chuserchannel", {{2, {}}}},
    {"p_go_saveserver", {{10, {}}, {13, {}}, {16, {}}}},
    {"p_go_editserver",
     {{1, "CenterServerPassword"}, {1, "DBServerPassword"}, {1, "ParentServerPassword"}}},
    {"p_web_realauth", {{1, {}, true}, {3, {}, true}}},
    {"p_web_bindphone", {{1, {}, true}}},
    {"p_web_idcard", {{1, {}, true}}},
    {"p_web_getuserinfo", {{0, {}, true}}},
};

bool SameIgnoringCase(std::string_view lower, std::string_view name) {
  if (lower.size() != name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Names are matched in any letter case: a call written another way is refused, but still logged.
template <class Table>
auto FindIn(const Table& table, std::string_view name) -> decltype(&table[0]) {
  for (const auto& m : table) {
    if (SameIgnoringCase(m.name, name)) return &m;
  }
  return nullptr;
}

const SecretMethod* FindSecrets(std::string_view method) { return FindIn(kSecretMethods, method); }
const SecretProc* FindProcSecrets(std::string_view proc) { return FindIn(kSecretProcs, proc); }
bool IsProcedure(std::string_view method) { return SameIgnoringCase("procedure", method); }

// The value shortened: a text by ShortText, any other kind by ShortText of its %v form.
Value Shortened(const Value& v) {
  return Value::String(ShortText(v.IsText() ? v.text() : v.DebugString()));
}

Value Masked() { return Value::String(std::string(kMask)); }

Value MaskMapKey(const Value& map, std::string_view key) {
  std::vector<std::pair<Value, Value>> entries = map.entries();
  for (auto& [k, v] : entries) {
    if (k.IsText() && k.text() == key) v = Masked();
  }
  return Value::Map(std::move(entries));
}

// The map with its text under `key` shortened.
Value ShortenMapKey(const Value& map, std::string_view key) {
  std::vector<std::pair<Value, Value>> entries = map.entries();
  for (auto& [k, v] : entries) {
    if (k.IsText() && k.text() == key && v.IsText()) v = Value::String(ShortText(v.text()));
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

// A scan of a request written the way lib::hprose::Writer writes values: texts as `e`, `u` or
// `s` with their UTF-16 length, small integers as a digit, other 32-bit ones as `i`, lists and
// maps with their counts written plainly, and no references. Every value of such a request is
// written back by the writer byte for byte, so masking it can copy the request and replace the
// masked values only. Anything else (other kinds, other spellings, bad input) makes the scan
// fail, and the request is decoded and written again instead.
class WriterFormScan {
 public:
  explicit WriterFormScan(std::string_view data)
      : begin_(data.data()), p_(data.data()), end_(data.data() + data.size()) {}

  size_t pos() const { return static_cast<size_t>(p_ - begin_); }
  void Seek(size_t pos) { p_ = begin_ + pos; }
  bool AtEnd() const { return p_ >= end_; }
  char Peek() const { return p_ < end_ ? *p_ : '\0'; }
  bool Take(char c) {
    if (AtEnd() || *p_ != c) return false;
    ++p_;
    return true;
  }

  // A text in writer form; its content in `text`.
  bool Text(std::string_view* text) {
    if (AtEnd()) return false;
    const char tag = *p_++;
    if (tag == 's') return String(text);
    if (tag == 'e') {
      *text = {};
      return true;
    }
    if (tag == 'u') return Char(text);
    return false;
  }

  // One value in writer form.
  bool Value(int depth) {
    if (AtEnd() || depth > kMaxScanDepth) return false;
    const char tag = *p_;
    if (tag >= '0' && tag <= '9') {
      ++p_;
      return true;
    }
    std::string_view text;
    size_t n = 0;
    switch (tag) {
      case 'n':
      case 't':
      case 'f':
        ++p_;
        return true;
      case 'e':
      case 'u':
      case 's':
        return Text(&text);
      case 'i':
        ++p_;
        return Int();
      case 'a':
        ++p_;
        if (!Count(&n)) return false;
        for (size_t i = 0; i < n; ++i) {
          if (!Value(depth + 1)) return false;
        }
        return Take('}');
      case 'm':
        ++p_;
        if (!Count(&n)) return false;
        for (size_t i = 0; i < 2 * n; ++i) {
          if (!Value(depth + 1)) return false;
        }
        return Take('}');
      default:
        return false;
    }
  }

  // The count of a list or map after its tag, up to and with its `{`: none for 0, else written
  // without leading zeros.
  bool Count(size_t* n) {
    const char* p = p_;
    if (p < end_ && *p == '{') {
      p_ = p + 1;
      *n = 0;
      return true;
    }
    if (!ReadNumber(p, n) || p >= end_ || *p != '{') return false;
    p_ = p + 1;
    return *n <= static_cast<size_t>(end_ - p_);
  }

 private:
  static constexpr int kMaxScanDepth = 64;
  static constexpr size_t kMaxDigits = 10;

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // The decimal number at `p` (1 to kMaxDigits digits, no leading zero), with `p` moved past it.
  bool ReadNumber(const char*& p, size_t* n) const {
    if (p >= end_ || *p < '1' || *p > '9') return false;
    const char* const start = p;
    const char* const limit = p + std::min<size_t>(static_cast<size_t>(end_ - p), kMaxDigits + 1);
    size_t v = 0;
    for (; p < limit && IsDigit(*p); ++p) v = v * 10 + static_cast<size_t>(*p - '0');
    if (static_cast<size_t>(p - start) > kMaxDigits) return false;
    *n = v;
    return true;
  }

  // The bytes of the UTF-8 sequence led by `c` (as the reader steps), 0 for a byte that leads
  // none.
  static size_t SequenceLength(unsigned char c) {
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0) return 2;
    if ((c & 0xF0) == 0xE0) return 3;
    if ((c & 0xF8) == 0xF0) return 4;
    return 0;
  }

  // After `u`: one character of one UTF-16 unit.
  bool Char(std::string_view* text) {
    if (AtEnd()) return false;
    const size_t len = SequenceLength(static_cast<unsigned char>(*p_));
    if (len == 0 || len > static_cast<size_t>(end_ - p_)) return false;
    *text = {p_, len};
    p_ += len;
    return lib::hprose::ValidUtf16Length(*text) == 1;
  }

  // After `s`: the UTF-16 length (2 or more, no leading zeros), the quoted valid UTF-8 text.
  bool String(std::string_view* text) {
    const char* p = p_;
    size_t units = 0;
    if (!ReadNumber(p, &units) || p >= end_ || *p != '"' || units < 2) return false;
    const char* const begin = ++p;
    // A run of ASCII: one unit each, always valid.
    const size_t ascii = AsciiRun(p, std::min(units, static_cast<size_t>(end_ - p)));
    p += ascii;
    if (ascii == units) {
      if (p >= end_ || *p != '"') return false;
      *text = {begin, ascii};
      p_ = p + 1;
      return true;
    }
    for (size_t left = units - ascii; left > 0;) {
      if (p >= end_) return false;
      const size_t len = SequenceLength(static_cast<unsigned char>(*p));
      const size_t count = len == 4 ? 2 : 1;
      if (len == 0 || count > left || len > static_cast<size_t>(end_ - p)) return false;
      p += len;
      left -= count;
    }
    if (p >= end_ || *p != '"') return false;
    *text = {begin, static_cast<size_t>(p - begin)};
    p_ = p + 1;
    return lib::hprose::ValidUtf16Length(*text) == static_cast<int64_t>(units);
  }

  // The length of the run of ASCII bytes at `p`, at most `limit`.
  static size_t AsciiRun(const char* p, size_t limit) {
    size_t n = 0;
    // Eight bytes at a time while none has its high bit set.
    for (uint64_t word = 0; n + 8 <= limit; n += 8) {
      std::memcpy(&word, p + n, 8);
      if ((word & 0x8080808080808080ULL) != 0) break;
    }
    while (n < limit && static_cast<unsigned char>(p[n]) < 0x80) ++n;
    return n;
  }

  // After `i`: a 32-bit integer outside 0..9 in its shortest decimal form, then `;`.
  bool Int() {
    const char* const start = p_;
    const char* p = p_;
    while (p < end_ && static_cast<size_t>(p - start) <= kMaxDigits + 1 && *p != ';') ++p;
    const std::string_view digits(start, static_cast<size_t>(p - start));
    if (p >= end_ || *p != ';') return false;
    p_ = p + 1;
    int64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || end != digits.data() + digits.size()) return false;
    if (v >= 0 && v <= 9) return false;
    if (v < INT32_MIN || v > INT32_MAX) return false;
    char buf[24];
    auto written = std::to_chars(buf, buf + sizeof buf, v);
    return std::string_view(buf, static_cast<size_t>(written.ptr - buf)) == digits;
  }

  const char* const begin_;
  const char* p_;
  const char* const end_;
};

// A part of the request.
struct Range {
  size_t begin;
  size_t end;
};
// A part of the request to be written as `with` instead.
struct Replace {
  Range range;
  std::string_view with;  // kMaskedValue, or a text of the mask's own list of texts
};
constexpr std::string_view kMaskedValue = "s6\"******\"";
// The most ranges a thread keeps room for between two requests.
constexpr size_t kMaxKeptRanges = 1024;

// The value ranges of an argument list in writer form, from its `a` on.
bool ScanArguments(WriterFormScan& scan, std::vector<Range>& items) {
  if (!scan.Take('a')) return false;
  size_t n = 0;
  if (!scan.Count(&n)) return false;
  for (size_t i = 0; i < n; ++i) {
    const size_t begin = scan.pos();
    if (!scan.Value(1)) return false;
    items.push_back({begin, scan.pos()});
  }
  return scan.Take('}');
}

// The entries of a map in writer form at `item`: for each, whether its key is a text, the text,
// and the range of its value.
struct Entry {
  bool text_key;
  std::string_view key;
  Range value;
};
[[gnu::noinline]] std::vector<Entry> MapEntries(std::string_view request, Range item) {
  std::vector<Entry> entries;
  if (request[item.begin] != 'm') return entries;
  // Already scanned whole: every step here succeeds.
  WriterFormScan scan(request.substr(0, item.end));
  scan.Seek(item.begin + 1);
  size_t n = 0;
  (void)scan.Count(&n);
  for (size_t i = 0; i < n; ++i) {
    Entry e{};
    const char tag = scan.Peek();
    e.text_key = tag == 'e' || tag == 'u' || tag == 's';
    if (e.text_key) {
      (void)scan.Text(&e.key);
    } else {
      (void)scan.Value(1);
    }
    const size_t begin = scan.pos();
    (void)scan.Value(1);
    e.value = {begin, scan.pos()};
    entries.push_back(e);
  }
  return entries;
}

// IsAuthMap on a map in writer form.
[[gnu::noinline]] bool IsAuthMapAt(std::string_view request, Range item) {
  bool app = false, ts = false, sign = false;
  for (const Entry& e : MapEntries(request, item)) {
    if (!e.text_key) continue;
    app = app || e.key == "app";
    ts = ts || e.key == "ts";
    sign = sign || e.key == "sign";
  }
  return app && ts && sign;
}

// The replacements of the secrets of one `Procedure` call in writer form, whose arguments (from
// the procedure name on) are `items`. False when a value to be shortened is not a text, which
// only the decoding path writes.
[[gnu::noinline]] bool MaskProcedureInWriterForm(std::string_view request,
                                                 std::span<const Range> items, Personal personal,
                                                 std::vector<Replace>& masked,
                                                 std::list<std::string>& texts) {
  if (items.empty()) return true;
  WriterFormScan name_scan(request.substr(0, items[0].end));
  name_scan.Seek(items[0].begin);
  std::string_view proc;
  if (!name_scan.Text(&proc)) return true;  // no procedure can be named so
  const SecretProc* sp = FindProcSecrets(proc);
  if (!sp) return true;
  std::vector<Range> args(items.begin() + 1, items.end());
  if (!args.empty() && request[args[0].begin] == 'a') {
    WriterFormScan list_scan(request.substr(0, args[0].end));
    list_scan.Seek(args[0].begin);
    std::vector<Range> inner;
    if (!ScanArguments(list_scan, inner)) return false;
    args = std::move(inner);
  }
  for (const ProcSecret& s : sp->secrets) {
    if (s.index >= args.size()) continue;
    const Range r = args[s.index];
    if (request[r.begin] == 'n') continue;
    if (s.personal) {
      if (personal == Personal::kKeep) continue;
      WriterFormScan text_scan(request.substr(0, r.end));
      text_scan.Seek(r.begin);
      std::string_view text;
      if (!text_scan.Text(&text)) return false;
      std::string& with = texts.emplace_back();
      lib::hprose::Writer(with).WriteString(ShortText(text));
      masked.push_back({r, with});
    } else if (s.key.empty()) {
      masked.push_back({r, kMaskedValue});
    } else {
      for (const Entry& e : MapEntries(request, r)) {
        if (e.text_key && e.key == s.key) masked.push_back({e.value, kMaskedValue});
      }
    }
  }
  return true;
}

// Puts the masked text of a request in writer form in `out`; false (and `out` unspecified) when
// the request is not in that form or does not read to its end.
bool MaskInWriterForm(std::string_view request, std::string& out, Personal personal) {
  WriterFormScan scan(request);
  // Kept per thread with their room: the scan of one request allocates nothing for them.
  thread_local std::vector<Replace> masked;
  thread_local std::vector<Range> items;
  masked.clear();
  std::list<std::string> texts;  // the shortened texts that `masked` writes
  // Room grown far by one request of very many arguments is given back.
  struct GiveBack {
    ~GiveBack() {
      if (items.capacity() > kMaxKeptRanges) std::vector<Range>().swap(items);
      if (masked.capacity() > kMaxKeptRanges) std::vector<Replace>().swap(masked);
    }
  } give_back;
  for (;;) {
    if (scan.AtEnd()) return false;
    if (scan.Take('z')) {
      if (!scan.AtEnd()) return false;
      break;
    }
    if (!scan.Take('C')) return false;
    std::string_view name;
    if (!scan.Text(&name)) return false;
    items.clear();
    if (scan.Peek() == 'a' && !ScanArguments(scan, items)) return false;
    scan.Take('T');
    const SecretMethod* m = FindSecrets(name);
    const bool proc = IsProcedure(name);
    if ((!m && !proc) || items.empty()) continue;
    const size_t first =
        request[items.front().begin] == 'm' && IsAuthMapAt(request, items.front()) ? 1 : 0;
    if (proc) {
      if (!MaskProcedureInWriterForm(request, std::span<const Range>(items).subspan(first),
                                     personal, masked, texts)) {
        return false;
      }
      continue;
    }
    for (const Secret& s : m->secrets) {
      const size_t i = s.index + first;
      if (i >= items.size()) continue;
      if (s.kind == Kind::kToken) {
        // A text is a login token; an id is kept.
        WriterFormScan text_scan(request.substr(0, items[i].end));
        text_scan.Seek(items[i].begin);
        std::string_view text;
        if (!text_scan.Text(&text)) continue;
        std::string& with = texts.emplace_back();
        lib::hprose::Writer(with).WriteString(ShortText(text));
        masked.push_back({items[i], with});
        continue;
      }
      if (s.kind == Kind::kPersonal) {
        // Shortened personal data is written by the decoding road.
        if (personal == Personal::kShorten) return false;
        continue;
      }
      if (s.key.empty()) {
        if (request[items[i].begin] != 'n') masked.push_back({items[i], kMaskedValue});
      } else {
        for (const Entry& e : MapEntries(request, items[i])) {
          if (e.text_key && e.key == s.key) masked.push_back({e.value, kMaskedValue});
        }
      }
    }
  }
  if (masked.empty()) {
    out.assign(request);
    return true;
  }
  if (masked.size() > 1) {
    std::sort(masked.begin(), masked.end(),
              [](const Replace& a, const Replace& b) { return a.range.begin < b.range.begin; });
  }
  // The kept parts and the replacements, written once. The ranges are apart (the decoding road
  // takes any request where they are not).
  size_t size = request.size();
  size_t end = 0;
  for (const Replace& r : masked) {
    if (r.range.begin < end) return false;
    end = r.range.end;
    size = size - (r.range.end - r.range.begin) + r.with.size();
  }
  out.resize_and_overwrite(size, [&](char* p, size_t) {
    size_t at = 0;
    for (const Replace& r : masked) {
      std::memcpy(p, request.data() + at, r.range.begin - at);
      p += r.range.begin - at;
      std::memcpy(p, r.with.data(), r.with.size());
      p += r.with.size();
      at = r.range.end;
    }
    std::memcpy(p, request.data() + at, request.size() - at);
    return size;
  });
  return true;
}

}  // namespace

std::string ShortText(std::string_view text) {
  size_t end = 0;
  for (int chars = 0; chars < 4 && end < text.size(); ++chars) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return std::string(text.substr(0, end)) + "...(" + std::to_string(text.size()) + ")";
}

std::vector<Value> MaskProcArgs(std::string_view proc, std::vector<Value> args, Personal personal) {
  const SecretProc* sp = FindProcSecrets(proc);
  if (!sp) return args;
  for (const ProcSecret& s : sp->secrets) {
    if (s.index >= args.size() || args[s.index].IsNull()) continue;
    Value& v = args[s.index];
    if (s.personal) {
      if (personal == Personal::kShorten) v = Shortened(v);
    } else if (s.key.empty()) {
      v = Masked();
    } else if (v.IsMap()) {
      v = MaskMapKey(v, s.key);
    }
  }
  return args;
}

std::vector<Value> MaskValues(std::string_view method, std::vector<Value> values, size_t first) {
  return MaskValues(method, std::move(values), first, Personal::kKeep);
}

std::vector<Value> MaskValues(std::string_view method, std::vector<Value> values, size_t first,
                              Personal personal) {
  if (IsProcedure(method)) {
    // The procedure name at `first`, then its arguments one by one or as one list.
    if (first >= values.size() || !values[first].IsText()) return values;
    const std::string proc = values[first].text();
    if (!FindProcSecrets(proc)) return values;
    if (first + 1 < values.size() && values[first + 1].IsList()) {
      values[first + 1] = Value::List(MaskProcArgs(proc, values[first + 1].items(), personal));
      return values;
    }
    std::vector<Value> args(values.begin() + static_cast<std::ptrdiff_t>(first + 1), values.end());
    args = MaskProcArgs(proc, std::move(args), personal);
    std::move(args.begin(), args.end(), values.begin() + static_cast<std::ptrdiff_t>(first + 1));
    return values;
  }
  const SecretMethod* m = FindSecrets(method);
  if (!m) return values;
  for (const Secret& s : m->secrets) {
    const size_t i = s.index + first;
    if (i >= values.size()) continue;
    if (s.kind == Kind::kToken) {
      if (values[i].IsText()) values[i] = Shortened(values[i]);
      continue;
    }
    if (s.kind == Kind::kPersonal) {
      if (personal == Personal::kKeep) continue;
      if (!s.key.empty() && values[i].IsMap()) {
        values[i] = ShortenMapKey(values[i], s.key);
      } else if (s.key.empty() && !values[i].IsNull()) {
        values[i] = Shortened(values[i]);
      }
      continue;
    }
    if (s.key.empty()) {
      if (!values[i].IsNull()) values[i] = Masked();
    } else if (values[i].IsMap()) {
      values[i] = MaskMapKey(values[i], s.key);
    }
  }
  return values;
}

std::string MaskedRequestDecoded(std::string_view request) {
  return MaskedRequestDecoded(request, Personal::kKeep);
}

std::string MaskedRequestDecoded(std::string_view request, Personal personal) {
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
      secret = secret || FindSecrets(call.name) != nullptr || IsProcedure(call.name);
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
      writer.WriteValue(Value::List(MaskValues(call.name, std::move(values), first, personal)));
    } else if (call.args) {
      writer.WriteValue(*call.args);
    }
    if (call.by_ref) out += 'T';
  }
  out += 'z';
  return out;
}

void MaskRequestInto(std::string_view request, std::string& out) {
  if (!MaskInWriterForm(request, out, Personal::kKeep)) out = MaskedRequestDecoded(request);
}

std::string MaskedRequest(std::string_view request) {
  std::string out;
  MaskRequestInto(request, out);
  return out;
}

std::string MaskedRequest(std::string_view request, Personal personal) {
  std::string out;
  if (!MaskInWriterForm(request, out, personal)) out = MaskedRequestDecoded(request, personal);
  return out;
}

}  // namespace kovo::mask
