/*
 * Measures a single encoded field without decoding it, and turns a recorded fault into the error
 * to report. The two meet in FaultInfo: Skip, or a reader it calls, fills one in on failure, and
 * FaultError later picks the error from it. Faults that carry details use a, b or name, while
 * three others take the error values of the message package.
 */
#include "shared/vendra/codec/proto/wire.h"

namespace shared::vendra::codec::proto {

// The name must be set for the three faults that print it, as appending a null C string is
// undefined.
Error FaultError(const FaultInfo& f, const DecodeErrors& errors) {
  switch (f.fault) {
    case Fault::kNone:
    case Fault::kUnexpectedEOF:
      return ErrUnexpectedEOF();
    case Fault::kIntOverflow:
      return errors.int_overflow();
    case Fault::kInvalidLength:
      return errors.invalid_length();
    case Fault::kUnexpectedEndOfGroup:
      return errors.unexpected_end_of_group();
    case Fault::kIllegalWireType:
      return Error("proto: illegal wireType " + std::to_string(f.a));
    case Fault::kEndGroupForNonGroup:
      return Error(std::string("proto: ") + f.name + ": wiretype end group for non-group");
    case Fault::kIllegalTag:
      return Error(std::string("proto: ") + f.name + ": illegal tag " + std::to_string(f.a) +
                   " (wire type " + std::to_string(f.b) + ")");
    case Fault::kWrongWireType:
      return Error("proto: wrong wireType = " + std::to_string(f.a) + " for field " + f.name);
  }
  return ErrUnexpectedEOF();
}

// The caller's p does not move; it advances by n, which is written only on success. Bytes 0A 03 61
// 62 63 give n = 5. The group 0B 08 01 0C gives n = 4, since depth returns to 0 only at its last
// byte.
bool Skip(const uint8_t* p, const uint8_t* begin, const uint8_t* end, size_t& n, FaultInfo& f) {
  const uint8_t* start = p;
  uint64_t depth = 0;
  while (p < end) {
    uint64_t key;
    if (!ReadVarint(p, end, key, f)) return false;
    uint64_t skip = 0;
    switch (key & 7) {
      case kWireVarint: {
        uint64_t v;
        if (!ReadVarint(p, end, v, f)) return false;
        break;
      }
      case kWireFixed64:
        skip = 8;
        break;
      case kWireBytes: {
        uint64_t len;
        if (!ReadVarint(p, end, len, f)) return false;
        uint64_t pos = static_cast<uint64_t>(p - begin);
        // The position is subtracted from the limit, not added to len, so the test itself can't
        // overflow.
        if (len > static_cast<uint64_t>(INT64_MAX) ||
            len > static_cast<uint64_t>(INT64_MAX) - pos) {
          f.fault = Fault::kInvalidLength;
          return false;
        }
        skip = len;
        break;
      }
      case kWireStartGroup:
        ++depth;
        break;
      case kWireEndGroup:
        if (depth == 0) {
          f.fault = Fault::kUnexpectedEndOfGroup;
          return false;
        }
        --depth;
        break;
      case kWireFixed32:
        skip = 4;
        break;
      default:
        f.fault = Fault::kIllegalWireType;
        f.a = static_cast<int64_t>(key & 7);
        return false;
    }
    if (skip > static_cast<uint64_t>(end - p)) {
      // Runs past the input: the caller's bounds check would fail as well.
      f.fault = Fault::kUnexpectedEOF;
      return false;
    }
    p += skip;
    // Depth 0 here means that a plain field or the outermost group has just been completed.
    if (depth == 0) {
      n = static_cast<size_t>(p - start);
      return true;
    }
  }
  // Reached on empty input, or when the bytes run out inside an open group.
  f.fault = Fault::kUnexpectedEOF;
  return false;
}

}  // namespace shared::vendra::codec::proto
