// The SSH packet decoder and the messages behind it. The first byte picks
// the mode: 0-2 feed the rest to a packet opener (in the clear, aes128-gcm,
// chacha20-poly1305 with fixed keys) in pieces whose size the second byte
// sets; every packet opened must seal and open again to the same payload.
// 3 hands the rest, as a peer's bytes, to a server connection (the
// identification line, then packets in the clear: key exchange and every
// message gate), which must end without a crash whatever comes.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "pkg/sshx/conn.h"
#include "pkg/sshx/packet.h"

namespace {

const std::string kKey(64, '\x42');
const std::string kIv(12, '\x24');

sshx::CipherKind Kind(int m) {
  return m == 1 ? sshx::CipherKind::Aes128Gcm : m == 2 ? sshx::CipherKind::Chacha20Poly1305 : sshx::CipherKind::None;
}

void Packets(int mode, std::size_t piece, std::string_view in) {
  sshx::CipherKind k = Kind(mode);
  std::string key = kKey.substr(0, sshx::CipherKeyLen(k)), iv = kIv.substr(0, sshx::CipherIvLen(k));
  sshx::Opener o;
  o.SetCipher(k, key, iv);
  for (std::size_t at = 0; at < in.size(); at += piece) {
    o.Append(in.substr(at, piece));
    std::string_view p;
    sshx::Opener::Status st;
    while ((st = o.Next(p)) == sshx::Opener::Status::Packet) {
      FUZZ_CHECK(!p.empty());
      FUZZ_CHECK(p.size() < sshx::kMaxPacket);
      sshx::Sealer s;
      sshx::Opener back;
      s.SetCipher(k, key, iv);
      back.SetCipher(k, key, iv);
      std::string wire;
      s.Seal(wire, p);
      back.Append(wire);
      std::string_view q;
      FUZZ_CHECK(back.Next(q) == sshx::Opener::Status::Packet);
      FUZZ_CHECK(q == p);
    }
    if (st == sshx::Opener::Status::Bad) {
      FUZZ_CHECK(!o.error().empty());
      return;
    }
    FUZZ_CHECK(o.buffered() <= sshx::kMaxPacket + 64 + piece);
  }
}

// Hands the input over once, then reports the end of the stream.
class OnceStream : public sshx::Stream {
 public:
  OnceStream(boost::asio::io_context& ioc, std::string_view in) : ioc_(ioc), in_(in) {}
  boost::asio::any_io_executor Executor() override { return ioc_.get_executor(); }
  void AsyncRead(ReadDone d) override {
    boost::asio::post(ioc_, [this, d = std::move(d)] {
      if (closed_ || sent_ || in_.empty()) return d(boost::asio::error::eof, {});
      sent_ = true;
      d({}, in_);
    });
  }
  void AsyncWrite(std::string_view, WriteDone d) override {
    boost::asio::post(ioc_, [this, d = std::move(d)] {
      d(closed_ ? boost::asio::error::operation_aborted : boost::system::error_code());
    });
  }
  void Close() override { closed_ = true; }

 private:
  boost::asio::io_context& ioc_;
  std::string_view in_;
  bool sent_ = false, closed_ = false;
};

void Server(std::string_view in) {
  static sshx::SharedPkey key = sshx::Share(std::move(*sshx::EcdsaP256Generate()));
  boost::asio::io_context ioc;
  auto stream = std::make_shared<OnceStream>(ioc, in);
  sshx::ServerConfig cfg;
  cfg.hostKey = key;
  cfg.password = [](std::string_view, std::string_view) { return true; };
  bool closed = false;
  auto conn = sshx::Conn::Server(stream, cfg);
  sshx::Conn::Handlers h;
  h.onClosed = [&closed](zerr::Error e) {
    FUZZ_CHECK(e);
    closed = true;
  };
  conn->Start(std::move(h));
  ioc.run();
  FUZZ_CHECK(closed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  int mode = data[0] % 4;
  if (mode == 3)
    Server(in);
  else
    Packets(mode, std::size_t{data[1]} + 1, in);
  return 0;
}
