// The batching layer under a TLS websocket, against a peer with the stock
// stream (no layer): what is written in runs arrives whole and in order,
// nothing written while writes were held stays behind (pongs, close
// answers), and a failed write is never reported as success later.
#include "pkg/util/batchio/batchio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "tests/support/tls.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Layer = batchio::Stream<beast::tcp_stream>;
using Ws = websocket::stream<beast::ssl_stream<Layer>>;
using PeerWs = websocket::stream<asio::ssl::stream<tcp::socket>>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string Payload(std::size_t i, std::size_t size) {
  std::string s(size, '\0');
  std::uint64_t x = i * 0x9E3779B97F4A7C15ull + 1;
  for (auto& c : s) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>('a' + x % 26);
  }
  return s;
}

// A TLS websocket pair over loopback: ws (with the layer, client side, run
// on ioc by the test) and peer (stock stream, server side, used blocking
// from the peer thread the test starts).
class BatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::MakeTempDir("batchio");
    pki_ = testsupport::MakeTestPki(dir_);
    sctx_.use_certificate_chain_file(pki_.certFile);
    sctx_.use_private_key_file(pki_.keyFile, asio::ssl::context::pem);
    tcp::acceptor acc(pio_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::thread accept([&] {
      tcp::socket s(pio_);
      acc.accept(s);
      peer_ = std::make_unique<PeerWs>(std::move(s), sctx_);
      peer_->next_layer().handshake(asio::ssl::stream_base::server);
      peer_->accept();
    });
    ws_ = std::make_unique<Ws>(asio::make_strand(ioc_), cctx_);
    beast::get_lowest_layer(*ws_).connect(acc.local_endpoint());
    ws_->next_layer().handshake(asio::ssl::stream_base::client);
    ws_->handshake("127.0.0.1", "/");
    accept.join();
    peer_->read_message_max(64 << 20);
    ws_->read_message_max(64 << 20);
    layer().read_buffering(true);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  Layer& layer() { return ws_->next_layer().next_layer(); }

  // Runs the coroutine on ioc until it ends.
  template <class F>
  void Run(F f) {
    auto fut = asio::co_spawn(ws_->get_executor(), f, asio::use_future);
    ioc_.run();
    ioc_.restart();
    fut.get();
  }

  std::string dir_;
  testsupport::TestPki pki_;
  asio::io_context ioc_, pio_;
  asio::ssl::context sctx_{asio::ssl::context::tls_server}, cctx_{asio::ssl::context::tls_client};
  std::unique_ptr<Ws> ws_;
  std::unique_ptr<PeerWs> peer_;
};

TEST_F(BatchTest, RunsArriveWholeAndInOrderAndEchoesReadBackWhole) {
  // Small messages, records that fill the layer, and messages larger than
  // its cap and its read chunk.
  const std::vector<std::size_t> sizes = {1,     400,   16 << 10, 100 << 10, 3,        (1 << 20) + 7,
                                          5,     70000, 1 << 10,  (300 << 10), 2,      (3 << 20) + 1};
  std::thread peer([&] {
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      beast::flat_buffer b;
      peer_->read(b);
      std::string got = beast::buffers_to_string(b.data());
      EXPECT_EQ(got.size(), sizes[i]) << i;
      EXPECT_TRUE(got == Payload(i, sizes[i])) << "message " << i << " differs";
      peer_->binary(true);
      peer_->write(b.data());
    }
  });
  Run([&]() -> asio::awaitable<void> {
    // Runs of 1, 2, 3, ... messages, each written held and then flushed.
    std::size_t i = 0;
    for (std::size_t run = 1; i < sizes.size(); ++run) {
      layer().hold(true);
      for (std::size_t k = 0; k < run && i < sizes.size(); ++k, ++i) {
        ws_->binary(true);
        std::string m = Payload(i, sizes[i]);
        auto [ec, n] = co_await ws_->async_write(asio::buffer(m), kTuple);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_LE(layer().collected(), batchio::kWriteCap);
      }
      layer().hold(false);
      auto [fec] = co_await layer().async_flush(kTuple);
      EXPECT_FALSE(fec) << fec.message();
      EXPECT_EQ(layer().collected(), 0u);
    }
    for (std::size_t j = 0; j < sizes.size(); ++j) {
      beast::flat_buffer b;
      auto [ec, n] = co_await ws_->async_read(b, kTuple);
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_TRUE(beast::buffers_to_string(b.data()) == Payload(j, sizes[j])) << "echo " << j << " differs";
    }
  });
  peer.join();
}

TEST_F(BatchTest, NothingWrittenWhileHeldStaysBehind) {
  std::atomic<int> pongs{0};
  std::thread peer([&] {
    peer_->control_callback([&](websocket::frame_type k, beast::string_view) {
      if (k == websocket::frame_type::pong) ++pongs;
    });
    peer_->ping("p");
    peer_->text(true);
    peer_->write(asio::buffer(std::string("after the ping")));
    beast::flat_buffer b;
    peer_->read(b);  // the pong comes first
    EXPECT_EQ(beast::buffers_to_string(b.data()), "held");
    // A close, which the other side answers while holding writes.
    peer_->close(websocket::close_code::normal);
  });
  Run([&]() -> asio::awaitable<void> {
    layer().hold(true);
    // The read answers the ping; the pong is collected.
    beast::flat_buffer b;
    auto [rec, rn] = co_await ws_->async_read(b, kTuple);
    EXPECT_FALSE(rec);
    EXPECT_EQ(beast::buffers_to_string(b.data()), "after the ping");
    ws_->text(true);
    std::string m = "held";
    const auto before = layer().accepted();
    auto [wec, wn] = co_await ws_->async_write(asio::buffer(m), kTuple);
    EXPECT_FALSE(wec);
    EXPECT_GT(layer().accepted(), before + m.size());  // framed and encrypted
    EXPECT_LT(layer().sent(), layer().accepted());     // and not sent
    layer().hold(false);
    auto [fec] = co_await layer().async_flush(kTuple);
    EXPECT_FALSE(fec);
    EXPECT_EQ(layer().sent(), layer().accepted());
    // The peer's close is answered, then the TLS shutdown waits for the
    // peer, while writes are held: the answer must still reach the peer.
    layer().hold(true);
    b.clear();
    auto [cec, cn] = co_await ws_->async_read(b, kTuple);
    EXPECT_EQ(cec, websocket::error::closed) << cec.message();
  });
  peer.join();  // the peer's close returned: it got the answer
  EXPECT_EQ(pongs.load(), 1);
}

// Both sides write far more than the socket buffers hold, in held runs,
// while each reads what the other writes: a read never waits for a write,
// so neither side stalls.
TEST_F(BatchTest, HeavyWritesBothWaysDoNotStall) {
  constexpr std::size_t kMessages = 64, kSize = 256 << 10;
  for (auto* sock : {&beast::get_lowest_layer(*ws_).socket(), &peer_->next_layer().next_layer()}) {
    sock->set_option(asio::socket_base::send_buffer_size(16 << 10));
    sock->set_option(asio::socket_base::receive_buffer_size(16 << 10));
  }
  std::size_t peerGot = 0;
  // The peer: a blocking reader and writer on their own threads would race
  // on the stock stream, so the peer is run asynchronously too, on pio.
  auto pws = peer_.get();
  asio::co_spawn(
      pio_,
      [&, pws]() -> asio::awaitable<void> {
        for (std::size_t i = 0; i < kMessages; ++i) {
          beast::flat_buffer b;
          auto [ec, n] = co_await pws->async_read(b, kTuple);
          if (ec) co_return;
          peerGot += n;
        }
      },
      asio::detached);
  asio::co_spawn(
      pio_,
      [&, pws]() -> asio::awaitable<void> {
        const std::string m(kSize, 'p');
        for (std::size_t i = 0; i < kMessages; ++i) {
          pws->binary(true);
          auto [ec, n] = co_await pws->async_write(asio::buffer(m), kTuple);
          if (ec) co_return;
        }
      },
      asio::detached);
  std::thread peer([&] { pio_.run(); });
  std::size_t got = 0;
  Run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          const std::string m(kSize, 'w');
          for (std::size_t i = 0; i < kMessages; i += 4) {
            layer().hold(true);
            for (std::size_t k = 0; k < 4; ++k) {
              ws_->binary(true);
              auto [ec, n] = co_await ws_->async_write(asio::buffer(m), kTuple);
              EXPECT_FALSE(ec) << ec.message();
            }
            layer().hold(false);
            auto [fec] = co_await layer().async_flush(kTuple);
            EXPECT_FALSE(fec) << fec.message();
          }
        },
        asio::detached);
    for (std::size_t i = 0; i < kMessages; ++i) {
      beast::flat_buffer b;
      auto [ec, n] = co_await ws_->async_read(b, kTuple);
      EXPECT_FALSE(ec) << ec.message();
      if (ec) co_return;
      got += n;
    }
  });
  peer.join();
  EXPECT_EQ(got, kMessages * kSize);
  EXPECT_EQ(peerGot, kMessages * kSize);
}

// A run whose last bytes went out with a write past the cap leaves nothing
// collected; letting go of it gives the room back. (Raw writes to the
// layer: the peer never reads them.)
TEST_F(BatchTest, AnEndedRunKeepsNoLargeBuffer) {
  Run([&]() -> asio::awaitable<void> {
    layer().hold(true);
    for (std::size_t size : {std::size_t{200} << 10, std::size_t{100} << 10}) {
      const std::string m(size, 'r');
      auto [ec, n] = co_await layer().async_write_some(asio::buffer(m), kTuple);
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(n, size);
    }
    EXPECT_EQ(layer().collected(), 0u);  // the second write took the first along
    EXPECT_GE(layer().reserved(), batchio::kWriteCap);
    layer().hold(false);
    EXPECT_LE(layer().reserved(), batchio::kKeepWrite);
    EXPECT_EQ(layer().sent(), layer().accepted());
  });
}

// A write made unheld in the middle of a run (a piece of small messages is
// full) takes what was collected along and keeps the room for the rest of
// the run; the run's end gives it back.
TEST_F(BatchTest, AWriteThatCarriesMidRunKeepsTheRoomUntilTheRunEnds) {
  Run([&]() -> asio::awaitable<void> {
    const std::string collected(20 << 10, 'c'), small(1 << 10, 's');
    layer().hold(true);
    auto [ec, n] = co_await layer().async_write_some(asio::buffer(collected), kTuple);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(layer().collected(), collected.size());
    layer().hold(false);
    std::tie(ec, n) = co_await layer().async_write_some(asio::buffer(small), kTuple);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(n, small.size());
    EXPECT_EQ(layer().collected(), 0u);
    EXPECT_EQ(layer().sent(), layer().accepted());
    EXPECT_GE(layer().reserved(), batchio::kWriteCap);
    auto [fec] = co_await layer().async_flush(kTuple);
    EXPECT_FALSE(fec) << fec.message();
    EXPECT_LE(layer().reserved(), batchio::kKeepWrite);
  });
}

TEST_F(BatchTest, AFailedWriteFailsEveryLaterWriteAndFlush) {
  // The peer goes away without a word; the writes that follow must learn
  // it, and once one has, none may report success again.
  beast::get_lowest_layer(*peer_).close();
  Run([&]() -> asio::awaitable<void> {
    const std::string m(64 << 10, 'x');
    bool failed = false;
    for (int i = 0; i < 2000 && !failed; ++i) {
      layer().hold(true);
      ws_->binary(true);
      auto [ec, n] = co_await ws_->async_write(asio::buffer(m), kTuple);
      layer().hold(false);
      auto [fec] = co_await layer().async_flush(kTuple);
      failed = ec || fec;
    }
    EXPECT_TRUE(failed) << "writes to a closed peer never failed";
    auto [fec] = co_await layer().async_flush(kTuple);
    EXPECT_TRUE(fec);
    layer().hold(true);
    auto [wec, wn] = co_await layer().async_write_some(asio::buffer(m.data(), 10), kTuple);
    EXPECT_TRUE(wec);
    EXPECT_EQ(wn, 0u);
  });
}

// What an owner holds: a large message always; in a run, one over
// kRunFlush always and small ones until kRunFlush bytes have collected, so
// that a burst of answers goes out in pieces instead of all at its end; a
// lone small message never.
TEST(BatchHold, RunsOfSmallMessagesGoOutInPieces) {
  struct Case {
    std::size_t bytes;
    bool more;
    std::size_t collected;
    bool hold;
  };
  const Case cases[] = {
      {700, false, 0, false},                                     // lone small message
      {700, true, 0, true},                                       // a run begins
      {700, true, batchio::kRunFlush - 1, true},                  // within the run's piece
      {700, true, batchio::kRunFlush, false},                     // the piece is full: out with this one
      {batchio::kRunFlush, true, batchio::kRunFlush, false},      // the largest small message too
      {batchio::kRunFlush + 1, true, batchio::kRunFlush, true},   // a larger one in a run is held
      {700, false, batchio::kRunFlush - 1, false},                // the run's last
      {batchio::kRunFlush + 1, false, 0, false},                  // mid-sized and alone
      {batchio::kHoldAbove + 1, false, 0, true},                  // large, alone
      {batchio::kHoldAbove + 1, true, batchio::kRunFlush, true},  // large, behind a full piece
  };
  for (const auto& c : cases)
    EXPECT_EQ(batchio::HoldFor(c.bytes, c.more, c.collected), c.hold)
        << c.bytes << " bytes, more " << c.more << ", collected " << c.collected;
}

}  // namespace
