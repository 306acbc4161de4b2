// Test helpers for the table-driven messages: hex vectors, a random filler for our records and
// for the protoc-generated oracle classes, and the round trip between them. Tests only (it uses
// Debian's protobuf runtime, which the service does not link).
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "shared/vendra/codec/proto/table.h"

namespace shared::vendra::codec::proto::testing {

// "08 01 6F" -> bytes.
inline std::vector<uint8_t> Hex(std::string_view s) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : s) {
    int v = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                     : -1;
    // Anything that is not a hex digit is passed over, so spaces and line breaks can group the
    // digits freely.
    if (v < 0) continue;
    // hi holds the first digit of a pair, or -1 when none is waiting. For 6F it holds 6, and F
    // completes the byte 6 * 16 + 15 = 111. A single digit left at the end is dropped.
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

// Writes upper-case pairs with one space between bytes, a form that Hex reads back to the same
// bytes.
inline std::string ToHex(std::span<const uint8_t> b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (uint8_t c : b) {
    if (!s.empty()) s += ' ';
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

inline std::string AsString(std::span<const uint8_t> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// A view, not a copy: the string must outlive its use. A temporary passed within one call
// expression lasts long enough.
inline std::span<const uint8_t> AsBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline std::string Gunzip(std::span<const uint8_t> gz) {
  z_stream z{};
  // For zlib, 15 is the largest window and the added 16 makes it expect a gzip header and trailer.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out;
  z.next_in = const_cast<Bytef*>(gz.data());
  z.avail_in = static_cast<uInt>(gz.size());
  char buf[4096];
  int rc;
  // Each round empties the 4096-byte buffer into out. Truncated input ends the loop with a code
  // other than Z_STREAM_END, which the check below reports; the bytes unpacked so far are still
  // returned.
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof(buf);
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - z.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

// Random values, with every width's extremes likely.
class Random {
 public:
  // The same seed gives the same sequence of draws, so a failing run can be repeated.
  explicit Random(uint32_t seed) : rng_(seed) {}
  uint64_t U64() {
    // One draw in six gives 0, which the encoders leave out, and one gives all ones, which reads
    // as -1 when signed. Small values and single bits reach different varint lengths: 127 fits in
    // one byte, 128 needs two. The remaining two in six use the full width.
    switch (rng_() % 6) {
      case 0:
        return 0;
      case 1:
        return ~uint64_t{0};
      case 2:
        return rng_() % 300;
      case 3:
        return uint64_t{1} << (rng_() % 64);
      default:
        return (static_cast<uint64_t>(rng_()) << 32) | rng_();
    }
  }
  uint32_t U32() { return static_cast<uint32_t>(U64()); }
  // Keeps the low 32 bits, so the extremes carry over: all ones becomes -1, and the single bit 31
  // becomes the lowest int32. A single bit above 31 becomes 0.
  int32_t I32() { return static_cast<int32_t>(U64()); }
  int64_t I64() { return static_cast<int64_t>(U64()); }
  // Both ends are included: Count(4) gives 0 to 4, so empty lists and maps turn up too.
  size_t Count(size_t max) { return rng_() % (max + 1); }
  // Valid UTF-8: ASCII, two- and three-byte characters.
  std::string Text() {
    std::string s;
    // Counts characters, not bytes, so twelve of them can take up to 36 bytes. The ASCII half
    // includes the zero byte, which tests that lengths and not terminators decide where a string
    // ends.
    for (size_t n = Count(12); n > 0; --n) {
      switch (rng_() % 4) {
        case 0:
          s += "\xC3\xA9";
          break;
        case 1:
          s += "\xE4\xB8\xAD";
          break;
        default:
          s += static_cast<char>(rng_() % 128);
      }
    }
    return s;
  }
  // Any byte value can occur, so the result is often not valid UTF-8 and suits bytes fields rather
  // than text ones.
  std::string Bytes() {
    std::string s(Count(12), '\0');
    for (char& c : s) c = static_cast<char>(rng_());
    return s;
  }
  std::mt19937& rng() { return rng_; }

 private:
  std::mt19937 rng_;
};

// Fills every member of one of our records with random values (maps with present values only).
inline void FillOurs(const MessageInfo& info, void* msg, Random& r, int depth = 0) {
  // Expects a fresh record: lists are appended to and maps added to, so earlier content would
  // stay. The cast in each case must match the member type its kind stands for.
  for (const FieldInfo& f : info.fields) {
    void* m = f.member(msg);
    switch (f.kind) {
      case FieldKind::kUint32:
        *static_cast<uint32_t*>(m) = r.U32();
        break;
      case FieldKind::kInt32:
        *static_cast<int32_t*>(m) = r.I32();
        break;
      case FieldKind::kUint64:
        *static_cast<uint64_t*>(m) = r.U64();
        break;
      case FieldKind::kInt64:
        *static_cast<int64_t*>(m) = r.I64();
        break;
      case FieldKind::kString:
        *static_cast<std::string*>(m) = r.Text();
        break;
      case FieldKind::kBytes:
        *static_cast<std::string*>(m) = r.Bytes();
        break;
      case FieldKind::kRepeatedString:
        for (size_t n = r.Count(4); n > 0; --n) {
          static_cast<std::vector<std::string>*>(m)->push_back(r.Text());
        }
        break;
      case FieldKind::kPackedInt32:
        for (size_t n = r.Count(6); n > 0; --n)
          static_cast<std::vector<int32_t>*>(m)->push_back(r.I32());
        break;
      case FieldKind::kMapInt32Int32:
        // Keys can repeat, 0 and -1 above all, so the map may end up with fewer entries than n.
        for (size_t n = r.Count(4); n > 0; --n) {
          (*static_cast<std::unordered_map<int32_t, int32_t>*>(m))[r.I32()] = r.I32();
        }
        break;
      case FieldKind::kMapInt32Int64:
        for (size_t n = r.Count(4); n > 0; --n) {
          (*static_cast<std::unordered_map<int32_t, int64_t>*>(m))[r.I32()] = r.I64();
        }
        break;
      case FieldKind::kMapStringString:
        for (size_t n = r.Count(4); n > 0; --n) {
          (*static_cast<std::unordered_map<std::string, std::string>*>(m))[r.Text()] = r.Text();
        }
        break;
      case FieldKind::kSharedMapStringString: {
        auto& p = *static_cast<std::shared_ptr<std::unordered_map<std::string, std::string>>*>(m);
        size_t n = r.Count(4);
        // With a count of 0 the pointer stays null, which brings the absent map into the tests as
        // well.
        if (n > 0) p = std::make_shared<std::unordered_map<std::string, std::string>>();
        for (; n > 0; --n) (*p)[r.Text()] = r.Text();
        break;
      }
      case FieldKind::kMapInt32Message:
        for (size_t n = r.Count(4); n > 0; --n) {
          std::shared_ptr<void> v = f.map_ops->make_value();
          // The value is filled through its own table before it is stored, since only map_ops
          // knows its concrete type.
          FillOurs(f.map_ops->value_info(), v.get(), r, depth + 1);
          f.map_ops->store(m, r.I32(), std::move(v));
        }
        break;
    }
  }
}

// Fills every field of an oracle message with random values through reflection, and adds unknown
// fields of undeclared numbers when with_unknown is set.
inline void FillTheirs(google::protobuf::Message& m, Random& r, bool with_unknown) {
  using google::protobuf::FieldDescriptor;
  const google::protobuf::Descriptor* d = m.GetDescriptor();
  const google::protobuf::Reflection* refl = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // Must come before the repeated check, because protobuf reports a map field as repeated too.
    // An entry is a message with a key and a value field, so the same filler serves it.
    if (f->is_map()) {
      for (size_t n = r.Count(4); n > 0; --n) {
        google::protobuf::Message* e = refl->AddMessage(&m, f);
        // No unknown fields here: our decoder drops them inside map entries, and the final
        // comparison would then differ.
        FillTheirs(*e, r, false);
      }
      continue;
    }
    if (f->is_repeated()) {
      for (size_t n = r.Count(4); n > 0; --n) {
        // Repeated fields are either strings or int32 here, matching the two list kinds of the
        // field table.
        if (f->type() == FieldDescriptor::TYPE_STRING) {
          refl->AddString(&m, f, r.Text());
        } else {
          refl->AddInt32(&m, f, r.I32());
        }
      }
      continue;
    }
    switch (f->type()) {
      case FieldDescriptor::TYPE_UINT32:
        refl->SetUInt32(&m, f, r.U32());
        break;
      case FieldDescriptor::TYPE_INT32:
        refl->SetInt32(&m, f, r.I32());
        break;
      case FieldDescriptor::TYPE_UINT64:
        refl->SetUInt64(&m, f, r.U64());
        break;
      case FieldDescriptor::TYPE_INT64:
        refl->SetInt64(&m, f, r.I64());
        break;
      case FieldDescriptor::TYPE_STRING:
        refl->SetString(&m, f, r.Text());
        break;
      case FieldDescriptor::TYPE_BYTES:
        refl->SetString(&m, f, r.Bytes());
        break;
      case FieldDescriptor::TYPE_MESSAGE:
        FillTheirs(*refl->MutableMessage(&m, f), r, false);
        break;
      default:
        // A field type the tables do not cover fails the test instead of silently staying at its
        // default.
        ADD_FAILURE() << "no filler for " << f->full_name();
    }
  }
  if (with_unknown) {
    google::protobuf::UnknownFieldSet* u = refl->MutableUnknownFields(&m);
    for (size_t n = r.Count(3); n > 0; --n) {
      // Gives numbers 20 to 60. The message under test must declare its own fields below 20, or
      // one of these could be parsed as a known field.
      int number = 20 + static_cast<int>(r.Count(40));
      switch (r.Count(3)) {
        case 0:
          u->AddVarint(number, r.U64());
          break;
        case 1:
          u->AddLengthDelimited(number, r.Bytes());
          break;
        case 2:
          u->AddFixed32(number, r.U32());
          break;
        default:
          // A group has a start and an end tag around its content, so keeping it means finding the
          // matching end rather than reading a length.
          u->AddGroup(number)->AddVarint(1, r.U64());
      }
    }
  }
}

// Our record -> bytes -> oracle -> bytes -> our record, and the oracle's random message -> bytes
// -> our record -> bytes -> oracle, n times each. encode and decode are ours.
template <class Ours, class Theirs, class Encode, class Decode>
void RoundTrip(uint32_t seed, int n, Encode encode, Decode decode) {
  // One generator runs through both loops, so each iteration gets new values and the seed fixes
  // the whole run.
  Random r(seed);
  for (int i = 0; i < n; ++i) {
    Ours a;
    FillOurs(Ours::TypeInfo(), &a, r);
    std::vector<uint8_t> bytes = encode(a);
    Theirs t;
    ASSERT_TRUE(t.ParseFromString(AsString(bytes))) << a.String();
    // Equal sizes show that both sides leave out the same zero and empty values. Bytes are not
    // compared, because map entries may come in a different order.
    ASSERT_EQ(t.ByteSizeLong(), bytes.size()) << a.String();
    Ours b;
    // The bytes decoded here are the oracle's own output, so our decoder also meets its entry
    // order and not just ours.
    ASSERT_TRUE(decode(AsBytes(t.SerializeAsString()), b).has_value()) << a.String();
    ASSERT_EQ(b.String(), a.String());
  }
  for (int i = 0; i < n; ++i) {
    Theirs t;
    // Unknown fields are added in this direction only, to check that our record carries them
    // through decoding and encoding.
    FillTheirs(t, r, true);
    std::string bytes = t.SerializeAsString();
    // One parse folds map entries of equal keys, as every decoder does.
    ASSERT_TRUE(t.ParseFromString(bytes));
    Ours a;
    auto decoded = decode(AsBytes(bytes), a);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text() << " " << t.ShortDebugString();
    std::vector<uint8_t> again = encode(a);
    ASSERT_EQ(again.size(), t.ByteSizeLong()) << t.ShortDebugString();
    Theirs u;
    ASSERT_TRUE(u.ParseFromString(AsString(again)));
    // The text form lists map entries by key and the unknown fields in order.
    ASSERT_EQ(u.ShortDebugString(), t.ShortDebugString());
  }
}

// For messages with their own encoder and decoder. Marshal's result is dereferenced unchecked
// because its error is always empty.
template <class Ours, class Theirs>
void OwnCodecRoundTrip(uint32_t seed, int n) {
  RoundTrip<Ours, Theirs>(
      seed, n, [](const Ours& m) { return *m.Marshal(); },
      [](std::span<const uint8_t> b, Ours& m) { return m.Unmarshal(b); });
}

// The schema descriptor that our registration holds equals protoc's.
inline void ExpectSameDescriptor(std::span<const uint8_t> gz,
                                 const google::protobuf::FileDescriptor* file) {
  google::protobuf::FileDescriptorProto ours, theirs;
  // The parsed descriptors are compared, not the compressed bytes, so differences in compression
  // do not matter.
  ASSERT_TRUE(ours.ParseFromString(Gunzip(gz)));
  file->CopyTo(&theirs);
  std::string diff;
  google::protobuf::util::MessageDifferencer differ;
  // Has to be set before Compare, which fills the string while it runs; the text then explains a
  // failure.
  differ.ReportDifferencesToString(&diff);
  EXPECT_TRUE(differ.Compare(theirs, ours)) << diff;
}

}  // namespace shared::vendra::codec::proto::testing
