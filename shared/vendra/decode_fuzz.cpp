// Fuzz entry over the frame reader and every message decoder. The first byte picks the target:
// 0 reads frames from the rest until the first error; 1 to 22 decode the rest as one message
// type. Every input that decodes is encoded again and must decode to the same text form, with
// the encoder's size exact.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "shared/varnholt/pb/pb.h"
#include "shared/vendra/codec/proto/codec.h"
#include "shared/vendra/protobuf/pb/test.h"
#include "shared/vendra/protocol/tcp/tcp.h"
#include "shared/zelsdk/protocol/rpcdata.h"

namespace {

namespace vendra = shared::vendra;
namespace zp = shared::zelsdk::protocol;
namespace vp = shared::varnholt::pb;
namespace ep = shared::vendra::protobuf::pb;

// Hands out a borrowed span from the front, so the bytes behind it must outlive the reader. The
// piece size comes from the next unread byte, not from a random source, so the same input always
// splits the same way and a failure can be replayed. A next byte of 0xAC (172) allows 1 + 172 % 64
// = 45 bytes, and the cap runs from 1 to 64.
class MemoryReader : public vendra::Reader {
 public:
  explicit MemoryReader(std::span<const uint8_t> b) : b_(b) {}
  std::expected<size_t, vendra::Error> Read(std::span<uint8_t> buf) override {
    if (b_.empty()) return std::unexpected(vendra::ErrEOF());
    // Short reads, as a socket gives them.
    size_t n = std::min({buf.size(), b_.size(), size_t{1} + b_[0] % 64});
    std::copy_n(b_.begin(), n, buf.begin());
    b_ = b_.subspan(n);
    return n;
  }

 private:
  std::span<const uint8_t> b_;
};

// Aborts instead of using assert, so the checks also hold in builds that define NDEBUG, and the
// fuzzer sees a failure as a crash.
void Check(bool ok) {
  if (!ok) std::abort();
}

// Round trip for types that carry their own Unmarshal, Marshal, Size and String. Refused input is
// a normal outcome and returns quietly. The new bytes are not compared with the input, because one
// value can have several valid encodings.
template <class M>
void Own(std::span<const uint8_t> data) {
  M m;
  if (!m.Unmarshal(data)) return;
  auto bytes = m.Marshal();
  Check(bytes.has_value() && static_cast<int>(bytes->size()) == m.Size());
  // A fresh object, so a field lost in encoding can't be hidden by a value left from the first
  // decode.
  M again;
  Check(again.Unmarshal(*bytes).has_value());
  Check(again.String() == m.String());
}

// The same round trip through the codec's Decode and Encode, without the size comparison.
template <class M>
void Standard(std::span<const uint8_t> data) {
  const vendra::Codec& c = vendra::codec::proto::Codec();
  M m;
  if (!c.Decode(data, m)) return;
  auto bytes = c.Encode(m);
  Check(bytes.has_value());
  M again;
  Check(c.Decode(*bytes, again).has_value());
  Check(again.String() == m.String());
}

void Frames(std::span<const uint8_t> data) {
  // Built once and kept for all inputs. The codec is set inside the initialiser, before the first
  // frame is decoded.
  static vendra::protocol::tcp::Protocol* p = [] {
    auto* p = new vendra::protocol::tcp::Protocol;
    p->SetCodec(&vendra::codec::proto::Codec());
    return p;
  }();
  MemoryReader r(data);
  for (;;) {
    auto m = vendra::codec::proto::Codec().NewMessage();
    // The way out of the loop: a malformed frame or the end of the bytes both arrive here as an
    // error.
    if (!p->DecodeMessage(r, *m)) return;
    std::vector<uint8_t> frame;
    Check(p->EncodeMessage(*m, frame).has_value());
    MemoryReader again_reader(frame);
    auto again = vendra::codec::proto::Codec().NewMessage();
    Check(p->DecodeMessage(again_reader, *again).has_value());
    // The downcast relies on both messages coming from this codec's NewMessage, which gives them
    // its own header kind.
    const auto& a = static_cast<const vendra::codec::proto::Header&>(m->header());
    const auto& b = static_cast<const vendra::codec::proto::Header&>(again->header());
    Check(a.String() == b.String());
    Check(std::ranges::equal(m->Data(), again->Data()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> rest(data + 1, size - 1);
  // The modulus is the number of cases, so byte 45 picks 45 % 23 = 22. A new case needs a larger
  // modulus here and in the standalone runner, which uses the same remainder to choose between
  // frame and message bytes.
  switch (data[0] % 23) {
    case 0:
      Frames(rest);
      break;
    case 1:
      Own<vendra::codec::proto::Header>(rest);
      break;
    case 2:
      Own<zp::FromHall>(rest);
      break;
    case 3:
      Own<zp::ToHall>(rest);
      break;
    case 4:
      Own<zp::ToHallReply>(rest);
      break;
    case 5:
      Own<zp::ReplyCommon>(rest);
      break;
    case 6:
      Own<zp::ArgSmsCaptcha>(rest);
      break;
    case 7:
      Own<zp::ArgKafka>(rest);
      break;
    case 8:
      Own<zp::ArgPromotionUpdateData>(rest);
      break;
    case 9:
      Own<zp::ArgSLS>(rest);
      break;
    case 10:
      Own<zp::ArgWhereUser>(rest);
      break;
    case 11:
      Own<zp::ReplyWhereUser>(rest);
      break;
    case 12:
      Own<zp::ArgCmdMsg>(rest);
      break;
    case 13:
      Own<zp::ArgAddUserRelation>(rest);
      break;
    case 14:
      Own<zp::ArgGetProp>(rest);
      break;
    case 15:
      Own<zp::ReplyGetProp>(rest);
      break;
    case 16:
      Own<zp::ArgOpData>(rest);
      break;
    case 17:
      Own<zp::ReplyOpData>(rest);
      break;
    case 18:
      Own<zp::DataValue>(rest);
      break;
    case 19:
      Own<vp::IPDisable>(rest);
      break;
    case 20:
      Own<vp::ReplyIPDisable>(rest);
      break;
    case 21:
      Standard<ep::Arg>(rest);
      break;
    case 22:
      Standard<ep::Reply>(rest);
      break;
  }
  return 0;
}
