// The simulator's frame layer against the service's codec, both ways.
#include "tests/fakes/platform/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "shared/gprotocol/protocol.h"

namespace tests::fakes::platform {
namespace {

namespace gp = shared::gprotocol;

Bytes Body(size_t n, bool repetitive) {
  std::mt19937 gen(static_cast<uint32_t>(n));
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = repetitive ? "abcabd"[i % 6] : static_cast<uint8_t>(gen());
  return b;
}

Route SampleRoute() {
  Route r;
  for (int i = 0; i < 16; ++i) r.guid[i] = static_cast<uint8_t>(i + 1);
  r.from = 101;
  r.to = 9001;
  r.type = 4;
  return r;
}

const uint8_t kFlags[] = {0x00, 0x02, 0x04, 0x08, 0x0E, 0x88};
const size_t kSizes[] = {0, 1, 2, 8184, 8185, 8160, 8161, 20000};

TEST(SimulatorFrames, SimulatorToService) {
  for (uint8_t flag : kFlags) {
    for (size_t size : kSizes) {
      for (bool routed : {false, true}) {
        if (flag == 0x88 && !routed) continue;  // 0x88 announces a route
        SCOPED_TRACE(std::to_string(flag) + "/" + std::to_string(size) + "/" +
                     std::to_string(routed));
        Outgoing out{0x562C, flag, std::nullopt, Body(size, size % 2 == 0), 6};
        if (routed) out.route = SampleRoute();
        Bytes wire = WriteFrames(out);
        gp::DecodeState state;
        std::vector<gp::Message> got;
        size_t pos = 0;
        while (pos < wire.size()) {
          gp::DecodeResult r = gp::Decode(state, std::span<const uint8_t>(wire).subspan(pos));
          ASSERT_GT(r.consumed, 0u);
          ASSERT_EQ(r.dropped, nullptr) << r.dropped;
          pos += r.consumed;
          if (r.message) got.push_back(std::move(*r.message));
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].body, out.body);
        EXPECT_EQ(got[0].route.has_value(), routed);
        if (routed) {
          EXPECT_EQ(got[0].route->FromServer, 101);
          EXPECT_EQ(got[0].route->ToServer, 9001);
        }
      }
    }
  }
}

TEST(SimulatorFrames, ServiceToSimulator) {
  for (int level : {0, 6}) {
    for (uint8_t flag : kFlags) {
      for (size_t size : kSizes) {
        for (bool routed : {false, true}) {
          if (flag == 0x88 && !routed) continue;
          SCOPED_TRACE(std::to_string(flag) + "/" + std::to_string(size) + "/" +
                       std::to_string(routed) + "/" + std::to_string(level));
          gp::Message m = gp::NewMessage(0x7000);
          m.header.Flag = flag;
          if (routed) {
            gp::MsgBaseRoute r;
            r.FromServer = 9001;
            r.ToServer = 101;
            r.ServerType = 5;
            m.route = r;
          }
          Bytes body = Body(size, size % 2 == 0);
          m.body = body;
          Bytes wire = m.Encode(level);
          FrameReader reader;
          reader.Feed(wire.data(), wire.size());
          auto f = reader.Next();
          ASSERT_TRUE(f.has_value()) << reader.error();
          EXPECT_EQ(f->body, body);
          // Splitting follows the unpacked size; the count of parts the packed one.
          const bool split = gp::HLMsg + (routed ? 24 : 0) + size > 8192;
          EXPECT_EQ(f->parts > 0, split);
          if (level == 0 && split) {
            EXPECT_EQ(f->parts, static_cast<int>((size + 5999) / 6000));
          }
          EXPECT_FALSE(reader.Next().has_value());
          EXPECT_EQ(reader.error(), "");
          if (level == 0 && size > 0) {
            // Frames as the platform's peers send them: compression never kept (an empty body
            // keeps its flags).
            EXPECT_EQ(f->flag & 0x08, 0);
          }
        }
      }
    }
  }
}

TEST(SimulatorFrames, GoldenFrameReadsBack) {
  Bytes golden = {0x22, 0x00, 0x13, 0x50, 0x00, 0xD0, 0x00, 0x20};
  for (int i = 0; i < 16; ++i) golden.push_back(static_cast<uint8_t>(i + 1));
  for (uint8_t b : {0x29, 0x23, 0x65, 0x00, 0x05, 0x00, 0x00, 0x00, 0x41, 0x42}) {
    golden.push_back(b);
  }
  FrameReader reader;
  reader.Feed(golden.data(), golden.size());
  auto f = reader.Next();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->id, 0x5013);
  EXPECT_EQ(f->route->from, 9001);
  EXPECT_EQ(f->route->to, 101);
  EXPECT_EQ(f->route->type, 5);
  EXPECT_EQ(f->body, (Bytes{'A', 'B'}));
}

// A table that is not the built-in one: b -> 7b + 3 (mod 256) is a permutation.
MixTable OtherTable() {
  MixTable t;
  for (int b = 0; b < 256; ++b) t[b] = static_cast<uint8_t>(7 * b + 3);
  return t;
}

TEST(SimulatorFrames, TableFromHex) {
  const std::string good = MixTableHex(OtherTable());
  ASSERT_EQ(good.substr(0, 6), "030a11");
  auto parsed = ParseMixTable(good);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(*parsed, OtherTable());
  std::string twice = good;
  twice.replace(2, 2, "03");  // byte 3 at places 0 and 1
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  struct Case {
    const char* rule;
    std::string hex;
    std::string error;  // "" = accepted
  };
  const Case cases[] = {
      {"upper-case digits are read", upper, ""},
      {"one byte short", good.substr(2), "a table is 512 hex digits, not 510"},
      {"not a digit", "zz" + good.substr(2), "not a hex digit at 0"},
      {"a byte twice", twice, "byte 3 comes twice: not a permutation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    auto r = ParseMixTable(c.hex);
    EXPECT_EQ(r.has_value() ? "" : r.error(), c.error);
  }
}

// The simulator and the service agree only when both hold the same table; one writer serves
// many messages with its one compressor, also when the level changes between them.
TEST(SimulatorFrames, OwnTableAgainstTheServiceTables) {
  const MixTable other = OtherTable();
  FrameWriter writer(other);
  std::vector<Outgoing> sent;
  for (int i = 0; i < 6; ++i) {
    sent.push_back(
        Outgoing{0x562D, 0x0E, SampleRoute(), Body(500 + 4000 * i, i % 2 == 0), i < 3 ? 6 : 1});
  }
  auto decode_all = [&](bool same_table) {
    ASSERT_TRUE(gp::ConfigureMixTable(same_table ? MixTableHex(other) : "").has_value());
    gp::DecodeState state;
    for (const Outgoing& out : sent) {
      SCOPED_TRACE(out.body.size());
      Bytes wire = writer.Write(out);
      std::optional<gp::Message> got;
      for (size_t pos = 0; pos < wire.size();) {
        gp::DecodeResult r = gp::Decode(state, std::span<const uint8_t>(wire).subspan(pos));
        ASSERT_GT(r.consumed, 0u);
        pos += r.consumed;
        if (r.message) got = std::move(r.message);
      }
      // A wrong table scrambles the compressed stream, which then fails to inflate.
      if (same_table) {
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->body, out.body);
      } else {
        EXPECT_TRUE(!got.has_value() || got->body != out.body);
      }
    }
  };
  decode_all(true);
  decode_all(false);

  // And the other way: the service packs with the simulator's table.
  ASSERT_TRUE(gp::ConfigureMixTable(MixTableHex(other)).has_value());
  gp::Message m = gp::NewMessage(0x7000);
  m.body = Body(300, false);
  Bytes wire = m.Encode();
  FrameReader same(other);
  same.Feed(wire.data(), wire.size());
  auto f = same.Next();
  ASSERT_TRUE(f.has_value()) << same.error();
  EXPECT_EQ(f->body, Body(300, false));
  FrameReader built_in;
  built_in.Feed(wire.data(), wire.size());
  auto g = built_in.Next();
  EXPECT_TRUE(!g.has_value() || g->body != Body(300, false));
  ASSERT_TRUE(gp::ConfigureMixTable("").has_value());
}

// A link that is never idle: every read ends inside a frame. The reader keeps what is not yet
// read and no more, however many frames have gone through it.
TEST(SimulatorFrames, ReaderHoldsOnlyWhatIsUnread) {
  gp::Message m = gp::NewMessage(0x7000);
  m.body = Body(500, false);
  const Bytes one = m.Encode(0);
  Bytes stream;
  for (int i = 0; i < 2000; ++i) stream.insert(stream.end(), one.begin(), one.end());
  FrameReader reader;
  const size_t chunk = one.size() + 1;  // a frame boundary meets a read end only rarely
  size_t frames = 0;
  size_t most = 0;
  for (size_t at = 0; at < stream.size(); at += chunk) {
    reader.Feed(stream.data() + at, std::min(chunk, stream.size() - at));
    most = std::max(most, reader.held());
    while (reader.Next()) ++frames;
  }
  EXPECT_EQ(frames, 2000u);
  EXPECT_LE(most, 3 * one.size());
}

}  // namespace
}  // namespace tests::fakes::platform
