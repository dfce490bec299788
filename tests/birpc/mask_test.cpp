// Websocket masking: the same bytes and the same key state as the
// definition of RFC 6455 (byte i of a frame's payload xor key[i % 4]),
// whatever pieces the payload comes in.
#include <boost/beast/websocket/detail/mask.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

namespace wsd = boost::beast::websocket::detail;

std::string Masked(const std::string& payload, std::uint32_t key) {
  wsd::prepared_key k;
  wsd::prepare_key(k, key);
  std::string out = payload;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ k[i % 4]);
  return out;
}

TEST(WebsocketMask, MatchesTheDefinitionAcrossPieces) {
  std::mt19937 rng(7);
  const std::uint32_t key = 0xa1b2c3d4;
  // Sizes around every step of the loops, and pieces that end mid-group.
  for (std::size_t size : {0, 1, 3, 4, 5, 15, 16, 17, 63, 64, 65, 67, 127, 128, 1000, 65536 + 3}) {
    for (std::vector<std::size_t> cuts : std::vector<std::vector<std::size_t>>{{}, {1}, {3, 7}, {5, 64, 2}, {63}}) {
      std::string payload(size, '\0');
      for (auto& c : payload) c = static_cast<char>(rng());
      const std::string want = Masked(payload, key);
      // One frame's payload, masked piece by piece with one key state.
      wsd::prepared_key k;
      wsd::prepare_key(k, key);
      std::string got = payload;
      std::size_t at = 0;
      for (std::size_t cut : cuts) {
        if (at + cut > got.size()) break;
        wsd::mask_inplace(boost::asio::mutable_buffer(got.data() + at, cut), k);
        at += cut;
      }
      wsd::mask_inplace(boost::asio::mutable_buffer(got.data() + at, got.size() - at), k);
      EXPECT_EQ(got, want) << "size " << size << ", first cut " << (cuts.empty() ? 0 : cuts[0]);
      // Masking twice gives the payload back.
      wsd::prepare_key(k, key);
      wsd::mask_inplace(boost::asio::mutable_buffer(got.data(), got.size()), k);
      EXPECT_EQ(got, payload) << "size " << size;
    }
  }
}

// Unaligned starts: the buffer begins anywhere in memory.
TEST(WebsocketMask, AnyStartAddress) {
  std::string block(300, 'x');
  for (std::size_t off = 0; off < 16; ++off) {
    std::string payload = block.substr(0, 200 + off);
    std::string got = payload;
    wsd::prepared_key k;
    wsd::prepare_key(k, 0x01020304);
    wsd::mask_inplace(boost::asio::mutable_buffer(got.data() + off, got.size() - off), k);
    EXPECT_EQ(got.substr(off), Masked(payload.substr(off), 0x01020304)) << "offset " << off;
  }
}

}  // namespace
