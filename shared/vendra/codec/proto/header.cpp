/*
 * Describes the frame header to the table-driven codec and implements the accessors over its
 * members. The field table feeds encoding, decoding and the schema descriptor, while Clone and
 * Reset list the members by hand and must be kept in step with it. Clones share two things under
 * different rules: a metadata write is seen by both sides, whereas unknown bytes are copied before
 * one side changes them.
 */
#include "shared/vendra/codec/proto/header.h"

namespace shared::vendra::codec::proto {

const Error& ErrInvalidLengthHeader() {
  static const vendra::Error e("proto: negative length found during unmarshaling");
  return e;
}

const Error& ErrIntOverflowHeader() {
  static const vendra::Error e("proto: integer overflow");
  return e;
}

const Error& ErrUnexpectedEndOfGroupHeader() {
  static const vendra::Error e("proto: unexpected end of group");
  return e;
}

namespace {

// Holds functions, not Error objects, so the table can be constexpr while each error is built on
// first use.
constexpr DecodeErrors kHeaderErrors{ErrInvalidLengthHeader, ErrIntOverflowHeader,
                                     ErrUnexpectedEndOfGroupHeader};

constexpr FieldInfo kHeaderFields[] = {
    {1, FieldKind::kString, "Service", "Service", KOVO_PROTO_MEMBER(Header, Service)},
    {2, FieldKind::kString, "Method", "Method", KOVO_PROTO_MEMBER(Header, Method)},
    {3, FieldKind::kString, "Error", "Error", KOVO_PROTO_MEMBER(Header, Error)},
    {4, FieldKind::kSharedMapStringString, "MetaData", "MetaData",
     KOVO_PROTO_MEMBER(Header, MetaData), nullptr, "MetaDataEntry"},
    {5, FieldKind::kUint64, "Seq", "Seq", KOVO_PROTO_MEMBER(Header, Seq)},
    {6, FieldKind::kUint32, "Type", "Type", KOVO_PROTO_MEMBER(Header, Type)},
    {7, FieldKind::kUint32, "Status", "Status", KOVO_PROTO_MEMBER(Header, Status)},
};

extern const FileInfo kHeaderFile;

constexpr MessageInfo kHeaderInfo{
    "Header",
    "proto.Header",
    kHeaderFields,
    &kHeaderErrors,
    true,
    +[](const void* m) -> const std::string& {
      // Goes through the const accessor, so reading never allocates or separates shared bytes.
      return static_cast<const Header*>(m)->XXX_unrecognized();
    },
    +[](void* m) -> std::string& { return static_cast<Header*>(m)->mutable_XXX_unrecognized(); },
    &kHeaderFile,
    0,
};

constexpr const MessageInfo* kHeaderMessages[] = {&kHeaderInfo};
constexpr FileInfo kHeaderFile{"header.proto", "proto", kHeaderMessages};

// Exists for its initializer, which registers the schema during static initialization.
const bool kRegistered = RegisterFile(kHeaderFile);

}  // namespace

const MessageInfo& Header::TypeInfo() { return kHeaderInfo; }

std::shared_ptr<vendra::Header> Header::Clone() const {
  auto h = std::make_shared<Header>();
  h->Service = Service;
  h->Method = Method;
  h->Error = Error;
  h->MetaData = MetaData;
  h->Seq = Seq;
  h->Type = Type;
  h->Status = Status;
  // Sharing raises the use count, which tells mutable_XXX_unrecognized to copy before writing.
  h->unknown_ = unknown_;
  return h;
}

const std::string& Header::GetMeta(const std::string& key) const {
  // A missing key and an empty value both read as ""; MetaIsExist tells them apart.
  static const std::string kEmpty;
  if (!MetaData) return kEmpty;
  auto it = MetaData->find(key);
  return it == MetaData->end() ? kEmpty : it->second;
}

bool Header::MetaIsExist(const std::string& key) const {
  return MetaData && MetaData->contains(key);
}

void Header::Reset() {
  Service.clear();
  Method.clear();
  Error.clear();
  // Drops this header's reference without clearing the map, so clones keep their entries.
  MetaData.reset();
  Seq = 0;
  Type = 0;
  Status = 0;
  unknown_.reset();
}

void Header::SetMeta(const std::string& key, std::string value) {
  if (!MetaData) MetaData = std::make_shared<vendra::MetaData>();
  (*MetaData)[key] = std::move(value);
}

const std::string& Header::XXX_unrecognized() const {
  static const std::string kEmpty;
  return unknown_ ? *unknown_ : kEmpty;
}

// Gives a string this header alone owns: a new one if there is none, a private copy if a clone
// shares it, otherwise the current one. Fetch it again after a Clone, since a reference held from
// before would write into bytes that are now shared.
std::string& Header::mutable_XXX_unrecognized() {
  if (!unknown_) {
    unknown_ = std::make_shared<std::string>();
  } else if (unknown_.use_count() > 1) {
    unknown_ = std::make_shared<std::string>(*unknown_);
  }
  return *unknown_;
}

}  // namespace shared::vendra::codec::proto
