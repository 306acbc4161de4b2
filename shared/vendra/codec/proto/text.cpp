// The compact one-line text form of a message: each set field as "name:value " in field order
// (a repeated field once per element, a map once per entry in ascending key order as
// "name:<key:K value:V > "), texts quoted with C escapes and octal for other bytes, nested
// messages in "<...>", then the retained unknown fields by number.
#include <algorithm>
#include <string>
#include <vector>

#include "lib/gofmt/gofmt.h"
#include "shared/vendra/codec/proto/table.h"

namespace shared::vendra::codec::proto {
namespace {

// Writes s between double quotes, one byte at a time. The loop variable is unsigned so that bytes
// from 0x80 up compare and shift as 128 to 255, not as negative numbers. UTF-8 text outside ASCII
// therefore comes out as octal escapes, byte by byte.
void Quote(std::string& out, const std::string& s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out += static_cast<char>(c);
        } else {
          // Octal is written with three digits, so a digit that follows in the text can't be read
          // as part of the escape. Byte 0xE9 (233) gives 233 >> 6 = 3, (233 >> 3) & 7 = 5 and 233
          // & 7 = 1, hence \351.
          out += '\\';
          out += static_cast<char>('0' + (c >> 6));
          out += static_cast<char>('0' + ((c >> 3) & 7));
          out += static_cast<char>('0' + (c & 7));
        }
    }
  }
  out += '"';
}

// T must be exactly the type stored for the field's kind: the cast from void* checks nothing, so a
// new case in AppendText has to name the right one. The const_cast only serves the call to
// f.member; the result is const again.
template <class T>
const T& Member(const FieldInfo& f, const void* msg) {
  return *static_cast<const T*>(f.member(const_cast<void*>(msg)));
}

void Name(std::string& out, const FieldInfo& f) {
  out += f.proto_name;
  out += ':';
}

// An unordered_map has no defined iteration order, so the entries are copied and sorted to give
// equal maps equal text. Keys are unique, so the sort needs no tie-break.
template <class K, class V>
std::vector<std::pair<K, V>> Sorted(const std::unordered_map<K, V>& m) {
  std::vector<std::pair<K, V>> v(m.begin(), m.end());
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return v;
}

void AppendValue(std::string& out, const std::string& s) { Quote(out, s); }
// Takes the integer types. For a std::string the plain overload above is an equally good match and
// wins over a template, so map keys and values that are text get quoted.
template <class T>
void AppendValue(std::string& out, T v) {
  out += std::to_string(v);
}

// Key and value are both written even when zero or empty, unlike a plain scalar field: the entry 1
// to 0 in a field called name gives "name:<key:1 value:0 > ".
template <class M>
void AppendScalarMap(std::string& out, const FieldInfo& f, const M& m) {
  for (const auto& [k, v] : Sorted(m)) {
    Name(out, f);
    out += "<key:";
    AppendValue(out, k);
    out += " value:";
    AppendValue(out, v);
    out += " > ";
  }
}

void AppendText(std::string& out, const MessageInfo& info, const void* msg);

// Walks the raw bytes as a flat run of keys and payloads. A read that fails ends the walk without
// an error and keeps the text written so far; the fault in f is not passed on. The bytes 08 96 01
// have key 8, so field 1 with wire type 0, and give "1:150 ".
void AppendUnknown(std::string& out, const std::string& data) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data());
  const uint8_t* begin = p;
  const uint8_t* end = p + data.size();
  FaultInfo f;
  while (p < end) {
    uint64_t key;
    if (!ReadVarint(p, end, key, f)) return;
    uint32_t wire = key & 7;
    // A group is shown only by its braces, with no recursion or depth count. The end key prints no
    // field number and brings its own space, hence the continue. Bytes 1B 08 05 1C give "3 { 1:5 }
    // ".
    if (wire == kWireEndGroup) {
      out += "} ";
      continue;
    }
    out += std::to_string(key >> 3);
    if (wire != kWireStartGroup) out += ':';
    if (wire == kWireStartGroup) out += ' ';
    switch (wire) {
      case kWireBytes: {
        size_t n;
        // Success means that n bytes lie between p and end, which the string copy and the advance
        // below rely on.
        if (!ReadLength(p, begin, end, n, f)) return;
        // Unknown bytes are quoted by the formatter's %q and not by Quote, so a change to the
        // escapes in Quote does not reach them.
        lib::gofmt::Arg arg =
            lib::gofmt::Arg::String(std::string(reinterpret_cast<const char*>(p), n));
        out += lib::gofmt::Format("%q", std::span<const lib::gofmt::Arg>(&arg, 1));
        p += n;
        break;
      }
      case kWireFixed32:
      case kWireFixed64: {
        size_t width = wire == kWireFixed32 ? 4 : 8;
        if (static_cast<size_t>(end - p) < width) return;
        uint64_t v = 0;
        // Assembles the little-endian value byte by byte, which works for any host byte order and
        // alignment. Bytes 01 02 00 00 give 1 + 2 * 256 = 513. The number is printed unsigned,
        // since the field's declared type is not known here.
        for (size_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
        p += width;
        out += std::to_string(v);
        break;
      }
      case kWireStartGroup:
        out += '{';
        break;
      case kWireVarint: {
        uint64_t v;
        if (!ReadVarint(p, end, v, f)) return;
        out += std::to_string(v);
        break;
      }
      // Wire types 6 and 7 land here. They have no known payload size, so nothing is skipped and
      // the next byte is read as a key.
      default:
        out += "/* unknown wire type " + std::to_string(wire) + " */";
        break;
    }
    out += ' ';
  }
}

void AppendText(std::string& out, const MessageInfo& info, const void* msg) {
  for (const FieldInfo& f : info.fields) {
    switch (f.kind) {
      case FieldKind::kUint32:
        // Zero counts as unset and prints nothing. The commas join the three steps into one
        // statement, so the if guards them all; splitting them with semicolons would need braces.
        if (auto v = Member<uint32_t>(f, msg)) Name(out, f), AppendValue(out, v), out += ' ';
        break;
      case FieldKind::kInt32:
        if (auto v = Member<int32_t>(f, msg)) Name(out, f), AppendValue(out, v), out += ' ';
        break;
      case FieldKind::kUint64:
        if (auto v = Member<uint64_t>(f, msg)) Name(out, f), AppendValue(out, v), out += ' ';
        break;
      case FieldKind::kInt64:
        if (auto v = Member<int64_t>(f, msg)) Name(out, f), AppendValue(out, v), out += ' ';
        break;
      case FieldKind::kString:
      case FieldKind::kBytes: {
        const std::string& s = Member<std::string>(f, msg);
        if (!s.empty()) Name(out, f), Quote(out, s), out += ' ';
        break;
      }
      case FieldKind::kRepeatedString:
        // Elements are not tested for emptiness: an empty string still prints as name:"", so the
        // number of elements stays visible.
        for (const std::string& s : Member<std::vector<std::string>>(f, msg)) {
          Name(out, f), Quote(out, s), out += ' ';
        }
        break;
      case FieldKind::kPackedInt32:
        // Zero elements are printed too, each under its own name: {0, 7} gives "name:0 name:7 ".
        for (int32_t v : Member<std::vector<int32_t>>(f, msg)) {
          Name(out, f), AppendValue(out, v), out += ' ';
        }
        break;
      case FieldKind::kMapInt32Int32:
        AppendScalarMap(out, f, Member<std::unordered_map<int32_t, int32_t>>(f, msg));
        break;
      case FieldKind::kMapInt32Int64:
        AppendScalarMap(out, f, Member<std::unordered_map<int32_t, int64_t>>(f, msg));
        break;
      case FieldKind::kMapStringString:
        AppendScalarMap(out, f, Member<std::unordered_map<std::string, std::string>>(f, msg));
        break;
      case FieldKind::kSharedMapStringString: {
        const auto& m =
            Member<std::shared_ptr<std::unordered_map<std::string, std::string>>>(f, msg);
        // A null pointer prints nothing, just like an empty map.
        if (m) AppendScalarMap(out, f, *m);
        break;
      }
      case FieldKind::kMapInt32Message: {
        struct Entry {
          int32_t key;
          const void* value;
        };
        std::vector<Entry> entries;
        // The map's message type is not known here, so its entries are visited through map_ops.
        // The lambda captures nothing and gets the vector through the void* argument. Only value
        // pointers are collected, so the message must not change until the loop below is done.
        f.map_ops->for_each(f.member(const_cast<void*>(msg)), &entries,
                            [](void* c, int32_t k, const void* v) {
                              static_cast<std::vector<Entry>*>(c)->push_back({k, v});
                            });
        std::sort(entries.begin(), entries.end(),
                  [](const Entry& a, const Entry& b) { return a.key < b.key; });
        for (const Entry& e : entries) {
          Name(out, f);
          out += "<key:";
          AppendValue(out, e.key);
          out += ' ';
          // A null value leaves just the key, as in "name:<key:5 > ", while a message with nothing
          // set prints "name:<key:5 value:<> > ".
          if (e.value != nullptr) {
            out += "value:<";
            AppendText(out, f.map_ops->value_info(), e.value);
            out += "> ";
          }
          out += "> ";
        }
        break;
      }
    }
  }
  // This runs for nested messages as well, so their unknown fields appear inside their own angle
  // brackets.
  const std::string& unknown = info.unknown(msg);
  if (!unknown.empty()) AppendUnknown(out, unknown);
}

}  // namespace

// The info must describe the actual type of msg, because members are reached through untyped
// pointers. A message with nothing set and no unknown bytes gives an empty string.
std::string MessageText(const MessageInfo& info, const void* msg) {
  std::string out;
  AppendText(out, info, msg);
  return out;
}

}  // namespace shared::vendra::codec::proto
