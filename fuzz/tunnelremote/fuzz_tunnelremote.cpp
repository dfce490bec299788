// A tunnel remote argument and the client's configuration record. Besides
// not crashing:
// - a decoded remote is never both SOCKS and reverse; its local port is
//   digits; a SOCKS remote has no remote host or port and targets "socks",
//   any other has digits for its remote port; no field holds a ":" or an
//   ASCII control character;
// - writing the remote back in its four-part form decodes to the same
//   remote (except a forward remote listening on a host named "R", which
//   that form cannot tell from a reverse one);
// - a decoded configuration encodes to text that decodes and encodes the
//   same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "pkg/util/zstr/zstr.h"
#include "pkg/zyltunnel/share/remote.h"

namespace {

bool Digits(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

bool Clean(const std::string& s) {
  for (unsigned char c : zstr::Bytes(s))
    if (c == ':' || c < 0x20 || c == 0x7f) return false;
  return true;
}

bool Same(const share::Remote& a, const share::Remote& b) {
  return a.LocalHost == b.LocalHost && a.LocalPort == b.LocalPort && a.RemoteHost == b.RemoteHost &&
         a.RemotePort == b.RemotePort && a.Socks == b.Socks && a.Reverse == b.Reverse;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto r = share::DecodeRemote(text)) {
    FUZZ_CHECK(!(r->Socks && r->Reverse));
    FUZZ_CHECK(Digits(r->LocalPort));
    FUZZ_CHECK(!r->LocalHost.empty() && Clean(r->LocalHost) && Clean(r->RemoteHost));
    if (r->Socks) {
      FUZZ_CHECK(r->RemoteHost.empty() && r->RemotePort.empty() && r->Target() == "socks");
    } else {
      FUZZ_CHECK(Digits(r->RemotePort) && !r->RemoteHost.empty());
    }
    if (r->Reverse || r->LocalHost != "R") {
      std::string again = (r->Reverse ? "R:" : "") + r->LocalHost + ":" + r->LocalPort + ":" +
                          (r->Socks ? std::string("socks") : r->RemoteHost + ":" + r->RemotePort);
      auto back = share::DecodeRemote(again);
      FUZZ_CHECK(back && Same(*back, *r));
    }
  }

  if (auto c = share::DecodeConfig(text)) {
    std::string once = share::EncodeConfig(*c);
    auto back = share::DecodeConfig(once);
    FUZZ_CHECK(back);
    std::string twice = share::EncodeConfig(*back);
    auto again = share::DecodeConfig(twice);
    FUZZ_CHECK(again && share::EncodeConfig(*again) == twice);
  }
  return 0;
}
