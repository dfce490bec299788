// Websocket masking: the same bytes and the same key state as the
// definition of RFC 6455 (byte i of a frame's payload xor byte i % 4 of the
// key as it came on the wire), whatever pieces the payload comes in and
// wherever it starts in memory.
#include <boost/beast/websocket/detail/mask.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/files.h"

namespace {

namespace wsd = boost::beast::websocket::detail;

// Beast's frame header holds the key's wire bytes as a little-endian number.
unsigned char KeyByte(std::uint32_t key, std::size_t i) { return static_cast<unsigned char>(key >> (8 * (i % 4))); }

std::string Masked(const std::string& payload, std::uint32_t key) {
  std::string out = payload;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ KeyByte(key, i));
  return out;
}

// The key state after size bytes: its first byte is the one the next byte takes.
wsd::prepared_key KeyAfter(std::uint32_t key, std::size_t size) {
  wsd::prepared_key k;
  for (std::size_t i = 0; i < 4; ++i) k[i] = KeyByte(key, size + i);
  return k;
}

TEST(WebsocketMask, MatchesTheDefinitionAcrossPieces) {
  unsigned seed = 7;
  const std::uint32_t key = 0xa1b2c3d4;
  wsd::prepared_key k;
  wsd::prepare_key(k, 0x04030201);
  EXPECT_EQ(k, (wsd::prepared_key{1, 2, 3, 4}));
  // Sizes around every step of the loops, and pieces that end mid-group.
  for (std::size_t size : {0uz, 1uz, 3uz, 4uz, 5uz, 15uz, 16uz, 17uz, 63uz, 64uz, 65uz, 67uz, 127uz, 128uz, 1000uz, 65536uz + 3}) {
    for (std::vector<std::size_t> cuts : std::vector<std::vector<std::size_t>>{{}, {1}, {3, 7}, {5, 64, 2}, {63}}) {
      const std::string payload = testsupport::RandomBytes(size, seed++);
      wsd::prepare_key(k, key);
      std::string got = payload;
      std::size_t at = 0;
      for (std::size_t cut : cuts) {
        if (at + cut > got.size()) break;
        wsd::mask_inplace(boost::asio::mutable_buffer(got.data() + at, cut), k);
        at += cut;
        EXPECT_EQ(k, KeyAfter(key, at)) << "size " << size << " after " << at;
      }
      wsd::mask_inplace(boost::asio::mutable_buffer(got.data() + at, got.size() - at), k);
      EXPECT_EQ(got, Masked(payload, key)) << "size " << size << ", first cut " << (cuts.empty() ? 0 : cuts[0]);
      EXPECT_EQ(k, KeyAfter(key, size)) << "size " << size;
    }
  }
}

// The buffer begins anywhere in memory; the bytes around it stay as they were.
TEST(WebsocketMask, AnyStartAddressTouchesOnlyTheBuffer) {
  unsigned seed = 3;
  for (std::size_t off = 0; off < 16; ++off) {
    for (std::size_t size : {3uz, 21uz, 70uz, 133uz}) {
      const std::string around = testsupport::RandomBytes(off + size + 8, seed++);
      std::string got = around;
      wsd::prepared_key k;
      wsd::prepare_key(k, 0x01020304);
      wsd::mask_inplace(boost::asio::mutable_buffer(got.data() + off, size), k);
      EXPECT_EQ(got.substr(0, off), around.substr(0, off));
      EXPECT_EQ(got.substr(off, size), Masked(around.substr(off, size), 0x01020304)) << "offset " << off;
      EXPECT_EQ(got.substr(off + size), around.substr(off + size)) << "offset " << off << ", size " << size;
    }
  }
}

}  // namespace
