// The tunnel's SOCKS5 server reading a client's greeting and request: the
// input is what the client sends, handed out in pieces whose sizes the
// first byte chooses. The dial is refused, so every run ends in the parser
// or in the refusal. Besides not crashing:
// - the client stream is closed on every way out and an error is returned;
// - at most one destination is dialled, and only after a CONNECT request;
//   it reads "<host>:<port>" with a non-empty host without NUL and a port
//   of 0..65535;
// - everything written to the client is a SOCKS5 answer (version 5).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "pkg/zyltunnel/share/socks5.h"

namespace {

class Feed final : public share::Stream {
 public:
  Feed(std::string_view in, std::size_t piece) : in_(in), piece_(piece) {}
  zerr::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (closed) return zerr::Fail(zerr::Error::Closed());
    std::size_t k = std::min({n, piece_, in_.size()});
    std::copy_n(in_.data(), k, buf);
    in_.remove_prefix(k);
    return k;
  }
  zerr::Error Write(std::string_view d) override {
    if (closed) return zerr::Error::Closed();
    writes.emplace_back(d);
    return {};
  }
  zerr::Error Close() override {
    closed = true;
    return {};
  }
  bool closed = false;
  std::vector<std::string> writes;

 private:
  std::string_view in_;
  std::size_t piece_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t piece = data[0] % 16 + 1;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::vector<std::string> dialled;
  share::Socks5Server server([&](std::string_view hostport) -> zerr::Result<std::unique_ptr<share::FdStream>> {
    dialled.emplace_back(hostport);
    return zerr::Fail(zerr::Error::Msg("dial tcp " + std::string(hostport) + ": connect: connection refused"));
  });
  Feed client(in, piece);
  auto err = server.Serve(client);
  FUZZ_CHECK(err);
  FUZZ_CHECK(client.closed);
  FUZZ_CHECK(dialled.size() <= 1);
  for (const auto& w : client.writes) FUZZ_CHECK(!w.empty() && w[0] == 5);
  if (!dialled.empty()) {
    // Greeting, then a request whose command is CONNECT.
    FUZZ_CHECK(in.size() >= 2 + static_cast<unsigned char>(in[1]) + 4);
    FUZZ_CHECK(in[2 + static_cast<unsigned char>(in[1]) + 1] == 1);
    const auto& hp = dialled[0];
    auto colon = hp.rfind(':');
    FUZZ_CHECK(colon != std::string::npos && colon > 0);
    FUZZ_CHECK(hp.find('\0') == std::string::npos);
    auto port = hp.substr(colon + 1);
    FUZZ_CHECK(!port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos);
    FUZZ_CHECK(std::stoul(port) <= 65535);
  }
  return 0;
}
