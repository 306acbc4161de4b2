/*
 * Converts protobuf messages to and from wire bytes by walking the field tables of their types,
 * with member access through untyped accessors. Encoding takes two passes: a sizing pass gives the
 * exact length, then a writing pass fills the buffer from its end towards its start, so a length
 * prefix is known once its content is in place. The two passes must agree byte for byte, and the
 * message must not change between them. Decoding walks forward over nested byte ranges, merges
 * into the message, and sends the first fault up through one shared decoder state as a false
 * result. Unknown fields are kept as raw bytes and written back unchanged.
 */
#include "shared/vendra/codec/proto/table.h"

#include <cstring>

namespace shared::vendra::codec::proto {
namespace {

using MapI32I32 = std::unordered_map<int32_t, int32_t>;
using MapI32I64 = std::unordered_map<int32_t, int64_t>;
using MapStrStr = std::unordered_map<std::string, std::string>;
using SharedMapStrStr = std::shared_ptr<MapStrStr>;

// T must be exactly the C++ type listed for the field's kind, because the accessor returns an
// untyped pointer and nothing checks the cast. The const_cast is there because accessors take a
// mutable message; this overload hands out a const reference.
template <class T>
const T& Member(const FieldInfo& f, const void* msg) {
  return *static_cast<const T*>(f.member(const_cast<void*>(msg)));
}

template <class T>
T& Member(const FieldInfo& f, void* msg) {
  return *static_cast<T*>(f.member(msg));
}

// Widening through int64_t copies the sign bit upwards, so -1 becomes 64 one bits and takes ten
// varint bytes, while 1 takes one.
inline uint64_t Int32Wire(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }
// The low three bits hold the wire type and the rest the field number: field 2 with the
// length-delimited type 2 gives 18, or 0x12.
inline uint32_t Key(uint32_t number, uint32_t wire) { return (number << 3) | wire; }

// Key, length prefix and n content bytes. A 3-byte string in field 1 takes 1 + 1 + 3 = 5.
inline size_t BytesFieldSize(uint32_t key, size_t n) { return VarintSize(key) + VarintSize(n) + n; }

// Entry content sizes.
inline size_t IntEntrySize(int32_t k, uint64_t v) {
  // The 2 stands for the one-byte keys of entry fields 1 and 2. The entry 1 to 300 takes 2 + 1 + 2
  // = 5 bytes. Zero keys and values are counted too, since the writer puts them out.
  return 2 + VarintSize(Int32Wire(k)) + VarintSize(v);
}
inline size_t StrEntrySize(const std::string& k, const std::string& v) {
  return 2 + VarintSize(k.size()) + k.size() + VarintSize(v.size()) + v.size();
}

// Every entry is a length-delimited field of its own under the map's field key, so an empty map
// takes no bytes.
size_t StrMapSize(uint32_t key, const MapStrStr& m) {
  size_t n = 0;
  for (const auto& [k, v] : m) n += BytesFieldSize(key, StrEntrySize(k, v));
  return n;
}

// State for the size callback. for_each takes a plain function pointer, which cannot carry
// captures, so the running total travels through the void pointer.
struct MessageMapSizeCtx {
  const MessageInfo* value_info;
  uint32_t key;
  size_t n;
};

// Gives the exact number of bytes FieldBack writes for the same field, including 0 where it writes
// nothing. A change to one needs the same change in the other, or the encoding no longer starts
// where the caller's buffer does.
size_t FieldSize(const FieldInfo& f, const void* msg) {
  const uint32_t key_varint = Key(f.number, kWireVarint);
  const uint32_t key_bytes = Key(f.number, kWireBytes);
  switch (f.kind) {
    case FieldKind::kUint32: {
      uint32_t v = Member<uint32_t>(f, msg);
      return v == 0 ? 0 : VarintSize(key_varint) + VarintSize(v);
    }
    case FieldKind::kInt32: {
      int32_t v = Member<int32_t>(f, msg);
      // A negative value costs ten bytes plus the key: -1 in field 1 takes 11 bytes, while 1 takes
      // 2.
      return v == 0 ? 0 : VarintSize(key_varint) + VarintSize(Int32Wire(v));
    }
    case FieldKind::kUint64: {
      uint64_t v = Member<uint64_t>(f, msg);
      return v == 0 ? 0 : VarintSize(key_varint) + VarintSize(v);
    }
    case FieldKind::kInt64: {
      int64_t v = Member<int64_t>(f, msg);
      return v == 0 ? 0 : VarintSize(key_varint) + VarintSize(static_cast<uint64_t>(v));
    }
    case FieldKind::kString:
    case FieldKind::kBytes: {
      const std::string& s = Member<std::string>(f, msg);
      return s.empty() ? 0 : BytesFieldSize(key_bytes, s.size());
    }
    case FieldKind::kRepeatedString: {
      size_t n = 0;
      // Empty strings inside the list are counted, because dropping one would shift the elements
      // after it.
      for (const std::string& s : Member<std::vector<std::string>>(f, msg)) {
        n += BytesFieldSize(key_bytes, s.size());
      }
      return n;
    }
    case FieldKind::kPackedInt32: {
      const auto& l = Member<std::vector<int32_t>>(f, msg);
      // Without this return an empty list would still be counted as a key and a zero length.
      if (l.empty()) return 0;
      size_t n = 0;
      // The length prefix covers the values alone. For 1 and 300 the run is 1 + 2 = 3 bytes, so in
      // field 1 the whole field takes 5.
      for (int32_t v : l) n += VarintSize(Int32Wire(v));
      return BytesFieldSize(key_bytes, n);
    }
    case FieldKind::kMapInt32Int32: {
      size_t n = 0;
      for (const auto& [k, v] : Member<MapI32I32>(f, msg)) {
        n += BytesFieldSize(key_bytes, IntEntrySize(k, Int32Wire(v)));
      }
      return n;
    }
    case FieldKind::kMapInt32Int64: {
      size_t n = 0;
      for (const auto& [k, v] : Member<MapI32I64>(f, msg)) {
        n += BytesFieldSize(key_bytes, IntEntrySize(k, static_cast<uint64_t>(v)));
      }
      return n;
    }
    case FieldKind::kMapStringString:
      return StrMapSize(key_bytes, Member<MapStrStr>(f, msg));
    case FieldKind::kSharedMapStringString: {
      const SharedMapStrStr& m = Member<SharedMapStrStr>(f, msg);
      // A null map and an empty one both take no bytes, so the difference between them is lost in
      // the encoding.
      return m ? StrMapSize(key_bytes, *m) : 0;
    }
    case FieldKind::kMapInt32Message: {
      MessageMapSizeCtx ctx{&f.map_ops->value_info(), key_bytes, 0};
      f.map_ops->for_each(f.member(const_cast<void*>(msg)), &ctx,
                          [](void* c, int32_t k, const void* v) {
                            auto* ctx = static_cast<MessageMapSizeCtx*>(c);
                            // The 1 is the byte of the entry's key tag; the value's tag is added
                            // below only when there is a value. A present but empty message still
                            // counts two bytes, its tag and a zero length.
                            size_t entry = 1 + VarintSize(Int32Wire(k));
                            if (v != nullptr) {
                              size_t vn = MessageSize(*ctx->value_info, v);
                              entry += 1 + VarintSize(vn) + vn;
                            }
                            ctx->n += BytesFieldSize(ctx->key, entry);
                          });
      return ctx.n;
    }
  }
  return 0;
}

// Writers that fill from the back: each takes the end and gives the new start.
inline uint8_t* PutVarintFieldBack(uint8_t* p, uint32_t key, uint64_t v) {
  // The value goes in first because the writer moves towards lower addresses; the key then lands
  // in front of it.
  p = PutVarintBack(p, v);
  return PutVarintBack(p, key);
}

// Closes a length-delimited field whose content already fills p to end. The length is the pointer
// difference, so no content has to be sized again.
inline uint8_t* PutLengthBack(uint8_t* p, uint8_t* end, uint32_t key) {
  p = PutVarintBack(p, static_cast<uint64_t>(end - p));
  return PutVarintBack(p, key);
}

uint8_t* PutStrMapBack(uint8_t* p, uint32_t key, const MapStrStr& m) {
  // Within an entry the order is value, key, length, which reads forwards as length, key, value.
  // Entries follow the hash map's iteration order, so equal maps can encode to different byte
  // orders of the same length.
  for (const auto& [k, v] : m) {
    uint8_t* entry_end = p;
    p = PutBytesBack(p, Key(2, kWireBytes), v);
    p = PutBytesBack(p, Key(1, kWireBytes), k);
    p = PutLengthBack(p, entry_end, key);
  }
  return p;
}

// State for the write callback: p is the current start of the output, and each entry moves it
// further down.
struct MessageMapWriteCtx {
  const MessageInfo* value_info;
  uint32_t key;
  uint8_t* p;
};

// Writes one field so that it ends at p and returns its new start, or p itself when the field is
// left out. The cases follow FieldSize one for one.
uint8_t* FieldBack(const FieldInfo& f, const void* msg, uint8_t* p) {
  const uint32_t key_varint = Key(f.number, kWireVarint);
  const uint32_t key_bytes = Key(f.number, kWireBytes);
  switch (f.kind) {
    case FieldKind::kUint32: {
      uint32_t v = Member<uint32_t>(f, msg);
      return v == 0 ? p : PutVarintFieldBack(p, key_varint, v);
    }
    case FieldKind::kInt32: {
      int32_t v = Member<int32_t>(f, msg);
      return v == 0 ? p : PutVarintFieldBack(p, key_varint, Int32Wire(v));
    }
    case FieldKind::kUint64: {
      uint64_t v = Member<uint64_t>(f, msg);
      return v == 0 ? p : PutVarintFieldBack(p, key_varint, v);
    }
    case FieldKind::kInt64: {
      int64_t v = Member<int64_t>(f, msg);
      return v == 0 ? p : PutVarintFieldBack(p, key_varint, static_cast<uint64_t>(v));
    }
    case FieldKind::kString:
    case FieldKind::kBytes: {
      const std::string& s = Member<std::string>(f, msg);
      return s.empty() ? p : PutBytesBack(p, key_bytes, s);
    }
    case FieldKind::kRepeatedString: {
      const auto& l = Member<std::vector<std::string>>(f, msg);
      // Walking the list from its last element puts the first one at the lowest address, so a
      // reader gets the original order.
      for (auto it = l.rbegin(); it != l.rend(); ++it) p = PutBytesBack(p, key_bytes, *it);
      return p;
    }
    case FieldKind::kPackedInt32: {
      const auto& l = Member<std::vector<int32_t>>(f, msg);
      if (l.empty()) return p;
      // The run's end is remembered so that the length can be taken from it once the values are
      // written.
      uint8_t* run_end = p;
      for (auto it = l.rbegin(); it != l.rend(); ++it) p = PutVarintBack(p, Int32Wire(*it));
      return PutLengthBack(p, run_end, key_bytes);
    }
    case FieldKind::kMapInt32Int32:
      // Unlike a plain integer field, an entry writes zeros too. The map 1 to 300 in field 1
      // becomes 0A 05 08 01 10 AC 02: field key, length 5, key pair, value pair.
      for (const auto& [k, v] : Member<MapI32I32>(f, msg)) {
        uint8_t* entry_end = p;
        p = PutVarintFieldBack(p, Key(2, kWireVarint), Int32Wire(v));
        p = PutVarintFieldBack(p, Key(1, kWireVarint), Int32Wire(k));
        p = PutLengthBack(p, entry_end, key_bytes);
      }
      return p;
    case FieldKind::kMapInt32Int64:
      for (const auto& [k, v] : Member<MapI32I64>(f, msg)) {
        uint8_t* entry_end = p;
        p = PutVarintFieldBack(p, Key(2, kWireVarint), static_cast<uint64_t>(v));
        p = PutVarintFieldBack(p, Key(1, kWireVarint), Int32Wire(k));
        p = PutLengthBack(p, entry_end, key_bytes);
      }
      return p;
    case FieldKind::kMapStringString:
      return PutStrMapBack(p, key_bytes, Member<MapStrStr>(f, msg));
    case FieldKind::kSharedMapStringString: {
      const SharedMapStrStr& m = Member<SharedMapStrStr>(f, msg);
      return m ? PutStrMapBack(p, key_bytes, *m) : p;
    }
    case FieldKind::kMapInt32Message: {
      MessageMapWriteCtx ctx{&f.map_ops->value_info(), key_bytes, p};
      f.map_ops->for_each(f.member(const_cast<void*>(msg)), &ctx,
                          [](void* c, int32_t k, const void* v) {
                            auto* ctx = static_cast<MessageMapWriteCtx*>(c);
                            uint8_t* q = ctx->p;
                            uint8_t* entry_end = q;
                            // An absent value leaves the entry with its key alone, while a present
                            // empty message writes its tag and a zero length.
                            if (v != nullptr) {
                              uint8_t* value_end = q;
                              // The nested message is written straight into the same buffer, and
                              // its length comes from how far q moved, so no second sizing call is
                              // needed.
                              q = MarshalBackward(*ctx->value_info, v, q);
                              q = PutLengthBack(q, value_end, Key(2, kWireBytes));
                            }
                            q = PutVarintFieldBack(q, Key(1, kWireVarint), Int32Wire(k));
                            // The new start goes back into the context because the next entry's
                            // callback continues from there.
                            ctx->p = PutLengthBack(q, entry_end, ctx->key);
                          });
      return ctx.p;
    }
  }
  return p;
}

// ---- Decoding ----

struct Decoder {
  const uint8_t* begin;  // positions of lengths count from here
  FaultInfo f;
};

// Replaces what out held, so the last occurrence of a singular string field wins. p moves past the
// content only on success.
inline bool ReadBytes(Decoder& d, const uint8_t*& p, const uint8_t* end, std::string& out) {
  size_t n;
  if (!ReadLength(p, d.begin, end, n, d.f)) return false;
  out.assign(reinterpret_cast<const char*>(p), n);
  p += n;
  return true;
}

bool DecodeFields(Decoder& d, const MessageInfo& info, void* msg, const uint8_t* p,
                  const uint8_t* end);

// A map entry of [p, end): field 1 the key, field 2 the value, each read as its type whatever
// wire type it comes with; other fields are measured and dropped.
template <class ReadKey, class ReadValue>
bool DecodeEntry(Decoder& d, const uint8_t* p, const uint8_t* end, ReadKey read_key,
                 ReadValue read_value) {
  while (p < end) {
    // Kept because Skip measures a field from its key, while p has already moved past it.
    const uint8_t* field_start = p;
    uint64_t key;
    if (!ReadVarint(p, end, key, d.f)) return false;
    int32_t number = static_cast<int32_t>(static_cast<uint32_t>(key >> 3));
    // A field that is missing keeps the default the caller set, and one that comes twice keeps its
    // last value. The two fields may come in either order.
    if (number == 1) {
      if (!read_key(p, end)) return false;
    } else if (number == 2) {
      if (!read_value(p, end)) return false;
    } else {
      size_t n;
      if (!Skip(field_start, d.begin, end, n, d.f)) return false;
      p = field_start + n;
    }
  }
  return true;
}

bool ReadInt32(Decoder& d, const uint8_t*& p, const uint8_t* end, int32_t& out) {
  uint64_t v;
  if (!ReadVarint(p, end, v, d.f)) return false;
  // Keeps the low 32 bits: the ten-byte form of -1 gives -1 again, and 4294967301 gives 5.
  out = static_cast<int32_t>(static_cast<uint32_t>(v));
  return true;
}

bool ReadInt64(Decoder& d, const uint8_t*& p, const uint8_t* end, int64_t& out) {
  uint64_t v;
  if (!ReadVarint(p, end, v, d.f)) return false;
  out = static_cast<int64_t>(v);
  return true;
}

bool DecodeStrEntry(Decoder& d, const uint8_t* p, const uint8_t* end, MapStrStr& m) {
  // Decoding into locals first leaves the map untouched when the entry is broken. A missing key or
  // value counts as the empty string.
  std::string k, v;
  if (!DecodeEntry(
          d, p, end, [&](const uint8_t*& q, const uint8_t* e) { return ReadBytes(d, q, e, k); },
          [&](const uint8_t*& q, const uint8_t* e) { return ReadBytes(d, q, e, v); })) {
    return false;
  }
  // A later entry with the same key overwrites the earlier one.
  m.insert_or_assign(std::move(k), std::move(v));
  return true;
}

// One declared field whose key has been read; p stands after the key.
bool DecodeField(Decoder& d, const FieldInfo& f, uint32_t wire, void* msg, const uint8_t*& p,
                 const uint8_t* end) {
  switch (f.kind) {
    case FieldKind::kUint32: {
      uint64_t v;
      if (!ReadVarint(p, end, v, d.f)) return false;
      Member<uint32_t>(f, msg) = static_cast<uint32_t>(v);
      return true;
    }
    case FieldKind::kInt32: {
      uint64_t v;
      if (!ReadVarint(p, end, v, d.f)) return false;
      Member<int32_t>(f, msg) = static_cast<int32_t>(static_cast<uint32_t>(v));
      return true;
    }
    case FieldKind::kUint64: {
      uint64_t v;
      if (!ReadVarint(p, end, v, d.f)) return false;
      Member<uint64_t>(f, msg) = v;
      return true;
    }
    case FieldKind::kInt64: {
      uint64_t v;
      if (!ReadVarint(p, end, v, d.f)) return false;
      Member<int64_t>(f, msg) = static_cast<int64_t>(v);
      return true;
    }
    case FieldKind::kString:
    case FieldKind::kBytes:
      return ReadBytes(d, p, end, Member<std::string>(f, msg));
    case FieldKind::kRepeatedString: {
      auto& l = Member<std::vector<std::string>>(f, msg);
      l.emplace_back();
      return ReadBytes(d, p, end, l.back());
    }
    case FieldKind::kPackedInt32: {
      auto& l = Member<std::vector<int32_t>>(f, msg);
      int32_t v;
      // An unpacked element comes as one plain varint per key, so packed and unpacked forms can be
      // mixed within one message and append to the same list.
      if (wire == kWireVarint) {
        if (!ReadInt32(d, p, end, v)) return false;
        l.push_back(v);
        return true;
      }
      size_t n;
      if (!ReadLength(p, d.begin, end, n, d.f)) return false;
      const uint8_t* run_end = p + n;
      if (l.empty()) {
        size_t count = 0;
        // The last byte of a varint is the one below 0x80, so counting those bytes counts the
        // values: AC 02 05 holds two. Later runs leave the growth to push_back, since exact
        // reserves for many small runs could reallocate each time.
        for (const uint8_t* q = p; q < run_end; ++q) count += *q < 0x80;
        l.reserve(count);
      }
      while (p < run_end) {
        // Bounded by run_end, not end, so a value cannot take bytes from the field after the run.
        if (!ReadInt32(d, p, run_end, v)) return false;
        l.push_back(v);
      }
      return true;
    }
    default:
      break;
  }
  // Maps: one entry, read inside its length.
  size_t n;
  if (!ReadLength(p, d.begin, end, n, d.f)) return false;
  const uint8_t* entry = p;
  const uint8_t* entry_end = p + n;
  // The caller continues after the entry whatever fields it holds; the entry itself is read with a
  // separate cursor.
  p = entry_end;
  switch (f.kind) {
    case FieldKind::kMapInt32Int32: {
      // The zeros stand in for a key or value the entry leaves out.
      int32_t k = 0, v = 0;
      if (!DecodeEntry(
              d, entry, entry_end,
              [&](const uint8_t*& q, const uint8_t* e) { return ReadInt32(d, q, e, k); },
              [&](const uint8_t*& q, const uint8_t* e) { return ReadInt32(d, q, e, v); })) {
        return false;
      }
      Member<MapI32I32>(f, msg)[k] = v;
      return true;
    }
    case FieldKind::kMapInt32Int64: {
      int32_t k = 0;
      int64_t v = 0;
      if (!DecodeEntry(
              d, entry, entry_end,
              [&](const uint8_t*& q, const uint8_t* e) { return ReadInt32(d, q, e, k); },
              [&](const uint8_t*& q, const uint8_t* e) { return ReadInt64(d, q, e, v); })) {
        return false;
      }
      Member<MapI32I64>(f, msg)[k] = v;
      return true;
    }
    case FieldKind::kMapStringString:
      return DecodeStrEntry(d, entry, entry_end, Member<MapStrStr>(f, msg));
    case FieldKind::kSharedMapStringString: {
      SharedMapStrStr& m = Member<SharedMapStrStr>(f, msg);
      // The map is created with its first entry, so a message without entries keeps a null
      // pointer.
      if (!m) m = std::make_shared<MapStrStr>();
      return DecodeStrEntry(d, entry, entry_end, *m);
    }
    case FieldKind::kMapInt32Message: {
      int32_t k = 0;
      // Stays null when the entry has no value field. The null is stored as it is, and encoding
      // then writes the key alone again.
      std::shared_ptr<void> v;
      const MessageInfo& value_info = f.map_ops->value_info();
      if (!DecodeEntry(
              d, entry, entry_end,
              [&](const uint8_t*& q, const uint8_t* e) { return ReadInt32(d, q, e, k); },
              [&](const uint8_t*& q, const uint8_t* e) {
                size_t vn;
                if (!ReadLength(q, d.begin, e, vn, d.f)) return false;
                // Each value field starts a fresh message, so a second one in the same entry
                // replaces the first, and an entry for an existing key replaces that value without
                // merging.
                v = f.map_ops->make_value();
                if (!DecodeFields(d, value_info, v.get(), q, q + vn)) return false;
                q += vn;
                return true;
              })) {
        return false;
      }
      f.map_ops->store(f.member(msg), k, std::move(v));
      return true;
    }
    default:
      return true;
  }
}

// Packed int32 takes both forms because DecodeField reads either. The default covers strings,
// bytes and maps, which are all length-delimited.
inline bool WireTypeFits(FieldKind kind, uint32_t wire) {
  switch (kind) {
    case FieldKind::kUint32:
    case FieldKind::kInt32:
    case FieldKind::kUint64:
    case FieldKind::kInt64:
      return wire == kWireVarint;
    case FieldKind::kPackedInt32:
      return wire == kWireVarint || wire == kWireBytes;
    default:
      return wire == kWireBytes;
  }
}

inline const FieldInfo* FindField(const MessageInfo& info, int32_t number) {
  const auto& fs = info.fields;
  // Tries the position the field has when numbers run 1, 2, 3 without gaps. With numbers 1, 2, 3,
  // 5, field 3 is found at index 2, while field 5 points past the end and is found by the scan
  // below.
  size_t i = static_cast<size_t>(number) - 1;
  if (i < fs.size() && fs[i].number == static_cast<uint32_t>(number)) return &fs[i];
  for (const FieldInfo& f : fs) {
    if (f.number == static_cast<uint32_t>(number)) return &f;
  }
  return nullptr;
}

// Reads fields until p reaches end, calling itself through DecodeField for message values in maps.
// An empty range succeeds and changes nothing.
bool DecodeFields(Decoder& d, const MessageInfo& info, void* msg, const uint8_t* p,
                  const uint8_t* end) {
  while (p < end) {
    const uint8_t* field_start = p;
    uint64_t key;
    if (!ReadVarint(p, end, key, d.f)) return false;
    uint32_t wire = static_cast<uint32_t>(key & 7);
    // The number is cut to 32 bits and read as signed, so an oversized key can give a negative
    // number. The check below refuses that together with 0.
    int32_t number = static_cast<int32_t>(static_cast<uint32_t>(key >> 3));
    if (wire == kWireEndGroup) {
      d.f.fault = Fault::kEndGroupForNonGroup;
      d.f.name = info.name;
      return false;
    }
    if (number <= 0) {
      d.f.fault = Fault::kIllegalTag;
      d.f.a = number;
      d.f.b = wire;
      d.f.name = info.name;
      return false;
    }
    const FieldInfo* f = FindField(info, number);
    if (f != nullptr) {
      if (WireTypeFits(f->kind, wire)) {
        if (!DecodeField(d, *f, wire, msg, p, end)) return false;
        continue;
      }
      // A strict message refuses a declared field with the wrong wire type; otherwise the field
      // falls through and is kept with the unknown ones.
      if (info.strict) {
        d.f.fault = Fault::kWrongWireType;
        d.f.a = wire;
        d.f.name = f->name;
        return false;
      }
    }
    size_t n;
    if (!Skip(field_start, d.begin, end, n, d.f)) return false;
    p = field_start + n;
    // Copies the field with its key, exactly as it arrived, so encoding can put it back without
    // understanding it.
    info.mutable_unknown(msg).append(reinterpret_cast<const char*>(field_start), n);
  }
  return true;
}

}  // namespace

// Must stay in step with MarshalBackward, since callers allocate exactly this many bytes.
size_t MessageSize(const MessageInfo& info, const void* msg) {
  size_t n = info.unknown(msg).size();
  for (const FieldInfo& f : info.fields) n += FieldSize(f, msg);
  return n;
}

uint8_t* MarshalBackward(const MessageInfo& info, const void* msg, uint8_t* end) {
  const std::string& unknown = info.unknown(msg);
  // The unknown bytes end the encoding, so they are placed first, and the fields then go in front
  // of them from the last to the first.
  uint8_t* p = end - unknown.size();
  // An empty message may be encoded into an empty vector, whose data pointer can be null, and
  // memcpy must not be given a null pointer even for zero bytes.
  if (!unknown.empty()) std::memcpy(p, unknown.data(), unknown.size());
  for (auto it = info.fields.rbegin(); it != info.fields.rend(); ++it) p = FieldBack(*it, msg, p);
  return p;
}

std::expected<void, Error> UnmarshalMessage(const MessageInfo& info, void* msg,
                                            std::span<const uint8_t> data) {
  Decoder d{data.data(), {}};
  // Nothing is reset before and nothing is rolled back after a failure, so fields decoded ahead of
  // the fault stay in msg. The error is built only on failure.
  if (DecodeFields(d, info, msg, data.data(), data.data() + data.size())) return {};
  return std::unexpected(FaultError(d.f, *info.errors));
}

void ResetMessage(const MessageInfo& info, void* msg) {
  for (const FieldInfo& f : info.fields) {
    switch (f.kind) {
      case FieldKind::kUint32:
        Member<uint32_t>(f, msg) = 0;
        break;
      case FieldKind::kInt32:
        Member<int32_t>(f, msg) = 0;
        break;
      case FieldKind::kUint64:
        Member<uint64_t>(f, msg) = 0;
        break;
      case FieldKind::kInt64:
        Member<int64_t>(f, msg) = 0;
        break;
      case FieldKind::kString:
      case FieldKind::kBytes:
        Member<std::string>(f, msg).clear();
        break;
      case FieldKind::kRepeatedString:
        Member<std::vector<std::string>>(f, msg).clear();
        break;
      case FieldKind::kPackedInt32:
        Member<std::vector<int32_t>>(f, msg).clear();
        break;
      case FieldKind::kMapInt32Int32:
        Member<MapI32I32>(f, msg).clear();
        break;
      case FieldKind::kMapInt32Int64:
        Member<MapI32I64>(f, msg).clear();
        break;
      case FieldKind::kMapStringString:
        Member<MapStrStr>(f, msg).clear();
        break;
      case FieldKind::kSharedMapStringString:
        // Drops this message's hold on the map instead of clearing it, because other owners may
        // still be using the same map.
        Member<SharedMapStrStr>(f, msg).reset();
        break;
      case FieldKind::kMapInt32Message:
        f.map_ops->clear(f.member(msg));
        break;
    }
  }
  info.mutable_unknown(msg).clear();
}

void AppendStandard(const Message& m, std::vector<uint8_t>& out) {
  // The accessors cast from void pointer to the concrete type, so they need the address of the
  // complete object. The Message part may lie at another address, and this cast finds the start of
  // the most derived object.
  const void* msg = dynamic_cast<const void*>(&m);
  const MessageInfo& info = m.Info();
  size_t n = MessageSize(info, msg);
  size_t old = out.size();
  // The write pointer is taken after the resize, because growing can move the bytes.
  out.resize(old + n);
  MarshalBackward(info, msg, out.data() + old + n);
}

}  // namespace shared::vendra::codec::proto
