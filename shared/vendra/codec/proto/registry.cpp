// The protobuf runtime's registry and the schema descriptors built from the field tables.
#include <zlib.h>

#include <map>
#include <string>
#include <vector>

#include "lib/sync/mutex.h"
#include "shared/vendra/codec/proto/table.h"

namespace shared::vendra::codec::proto {
namespace {

// A small forward writer for the descriptor messages.
void PutVarintTo(std::string& out, uint64_t v) {
  // Ten bytes hold the longest varint: 64 bits at 7 bits per byte.
  uint8_t buf[10];
  uint8_t* end = PutVarint(buf, v);
  out.append(reinterpret_cast<char*>(buf), end - buf);
}
void PutTag(std::string& out, uint32_t number, uint32_t wire) {
  // The low three bits carry the wire type: field 3 as a varint gives 3 * 8 + 0 = 0x18.
  PutVarintTo(out, (number << 3) | wire);
}
void PutBytes(std::string& out, uint32_t number, std::string_view s) {
  PutTag(out, number, kWireBytes);
  PutVarintTo(out, s.size());
  out.append(s);
}
void PutInt(std::string& out, uint32_t number, uint64_t v) {
  PutTag(out, number, kWireVarint);
  PutVarintTo(out, v);
}

// google.protobuf.FieldDescriptorProto types and labels.
constexpr int kTypeInt64 = 3, kTypeUint64 = 4, kTypeInt32 = 5, kTypeString = 9, kTypeMessage = 11,
              kTypeBytes = 12, kTypeUint32 = 13;
// Descriptors label a singular proto3 field optional.
constexpr int kLabelOptional = 1, kLabelRepeated = 3;

// Serializes one FieldDescriptorProto in ascending tag order: name, number, label, type, type
// name. For Seq, a uint64 with number 5, it gives 0A 03 53 65 71 18 05 20 01 28 04.
std::string Field(std::string_view name, uint32_t number, int label, int type,
                  std::string_view type_name = {}) {
  std::string f;
  PutBytes(f, 1, name);
  PutInt(f, 3, number);
  PutInt(f, 4, label);
  PutInt(f, 5, type);
  if (!type_name.empty()) PutBytes(f, 6, type_name);
  return f;
}

// Protobuf models a map as a repeated nested message with key = 1 and value = 2; the map_entry
// option marks that message as a map's entry. The value's type name is needed only for message
// values.
std::string MapEntry(std::string_view name, int key_type, int value_type,
                     std::string_view value_type_name) {
  std::string m;
  PutBytes(m, 1, name);
  PutBytes(m, 2, Field("key", 1, kLabelOptional, key_type));
  PutBytes(m, 2, Field("value", 2, kLabelOptional, value_type, value_type_name));
  std::string options;
  PutInt(options, 7, 1);  // map_entry
  PutBytes(m, 7, options);
  return m;
}

// How a member kind appears in the schema: a field's type (a map's key type), and for maps the
// value type.
struct Shape {
  int type;
  bool repeated = false;
  bool map = false;
  // Read only when map is set.
  int value_type = 0;
};

Shape ShapeOf(const FieldInfo& f) {
  // There is no default case, so a compiler can warn about a kind added without a shape; the
  // return after the switch serves values that match no case.
  switch (f.kind) {
    case FieldKind::kUint32:
      return {kTypeUint32};
    case FieldKind::kInt32:
      return {kTypeInt32};
    case FieldKind::kUint64:
      return {kTypeUint64};
    case FieldKind::kInt64:
      return {kTypeInt64};
    case FieldKind::kString:
      return {kTypeString};
    case FieldKind::kBytes:
      return {kTypeBytes};
    case FieldKind::kRepeatedString:
      return {kTypeString, true};
    case FieldKind::kPackedInt32:
      // Needs no packed option, because proto3 packs repeated numbers by default.
      return {kTypeInt32, true};
    case FieldKind::kMapInt32Int32:
      return {kTypeInt32, true, true, kTypeInt32};
    case FieldKind::kMapInt32Int64:
      return {kTypeInt32, true, true, kTypeInt64};
    case FieldKind::kMapStringString:
    case FieldKind::kSharedMapStringString:
      return {kTypeString, true, true, kTypeString};
    case FieldKind::kMapInt32Message:
      return {kTypeInt32, true, true, kTypeMessage};
  }
  return {kTypeString};
}

std::string MessageDescriptor(const MessageInfo& info) {
  std::string m;
  std::string full = info.full_name;
  // Keeps the part after the last dot, "proto.Header" giving "Header". Without a dot, npos + 1
  // wraps to 0 and the whole name is kept.
  PutBytes(m, 1, full.substr(full.rfind('.') + 1));
  std::vector<std::string> nested;
  for (const FieldInfo& f : info.fields) {
    Shape shape = ShapeOf(f);
    if (shape.map) {
      // The leading dot marks a fully qualified name, such as ".proto.Header.MetaDataEntry".
      std::string entry_type = "." + full + "." + f.entry_name;
      PutBytes(m, 2, Field(f.proto_name, f.number, kLabelRepeated, kTypeMessage, entry_type));
      std::string value_type_name;
      if (shape.value_type == kTypeMessage) {
        // A map with message values must have map_ops set, as it is dereferenced here.
        value_type_name = std::string(".") + f.map_ops->value_info().full_name;
      }
      nested.push_back(MapEntry(f.entry_name, shape.type, shape.value_type, value_type_name));
    } else {
      PutBytes(m, 2,
               Field(f.proto_name, f.number, shape.repeated ? kLabelRepeated : kLabelOptional,
                     shape.type));
    }
  }
  // Entry types are held back until now so that every field (tag 2) precedes the nested types (tag
  // 3).
  for (const std::string& n : nested) PutBytes(m, 3, n);
  return m;
}

std::vector<uint8_t> Gzip(const std::string& data) {
  z_stream z{};
  // 15 is the window size in bits, and adding 16 makes zlib write a gzip wrapper. If setup fails,
  // the result is empty.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return {};
  }
  // Sized from zlib's upper bound so that a single deflate call with Z_FINISH can consume all the
  // input; the vector is trimmed to the real length afterwards.
  std::vector<uint8_t> out(deflateBound(&z, data.size()) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct Registry {
  lib::sync::Mutex mu;
  // A null value marks a map entry type, which has a name but no MessageInfo. The transparent
  // comparator lets lookups use a string_view without building a string.
  std::map<std::string, const MessageInfo*, std::less<>> types GUARDED_BY(mu);
  std::map<std::string, std::vector<uint8_t>, std::less<>> files GUARDED_BY(mu);
};

Registry& TheRegistry() {
  // Built on first use, so files can register during static initialization in whatever order they
  // run.
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

std::string BuildFileDescriptor(const FileInfo& file) {
  std::string fd;
  PutBytes(fd, 1, file.name);
  PutBytes(fd, 2, file.package);
  for (const MessageInfo* m : file.messages) PutBytes(fd, 4, MessageDescriptor(*m));
  PutBytes(fd, 12, "proto3");
  return fd;
}

bool RegisterFile(const FileInfo& file) {
  // Built and compressed before the lock is taken, so the mutex covers just the map updates.
  std::vector<uint8_t> gz = Gzip(BuildFileDescriptor(file));
  Registry& r = TheRegistry();
  lib::sync::MutexLock lock(r.mu);
  for (const MessageInfo* m : file.messages) {
    // Stores the pointer itself, so tables must live as long as the registry. emplace keeps an
    // existing entry, so the first registration of a name wins.
    r.types.emplace(m->full_name, m);
    for (const FieldInfo& f : m->fields) {
      if (f.entry_name != nullptr) {
        r.types.emplace(std::string(m->full_name) + "." + f.entry_name, nullptr);
      }
    }
  }
  r.files.emplace(file.name, std::move(gz));
  return true;
}

std::span<const uint8_t> FileDescriptor(std::string_view file_name) {
  Registry& r = TheRegistry();
  lib::sync::MutexLock lock(r.mu);
  auto it = r.files.find(file_name);
  // An unknown file gives an empty span. A found one stays valid after the lock is released, since
  // map nodes do not move when others are inserted.
  if (it == r.files.end()) return {};
  return it->second;  // never changes once registered
}

const MessageInfo* MessageType(std::string_view full_name) {
  Registry& r = TheRegistry();
  lib::sync::MutexLock lock(r.mu);
  auto it = r.types.find(full_name);
  // Null means either an unknown name or a map entry type; IsRegisteredType separates the two.
  return it == r.types.end() ? nullptr : it->second;
}

bool IsRegisteredType(std::string_view full_name) {
  Registry& r = TheRegistry();
  lib::sync::MutexLock lock(r.mu);
  return r.types.find(full_name) != r.types.end();
}

}  // namespace shared::vendra::codec::proto
