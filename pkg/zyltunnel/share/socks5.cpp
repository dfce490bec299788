#include "pkg/zyltunnel/share/socks5.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace share {

namespace {

enum : unsigned char {
  kVersion = 5,
  kNoAuth = 0,
  kNoAcceptable = 0xff,
  kCmdConnect = 1,
  kAtypV4 = 1,
  kAtypName = 3,
  kAtypV6 = 4,
  kRepOk = 0,
  kRepFailure = 1,
  kRepNetUnreachable = 3,
  kRepHostUnreachable = 4,
  kRepRefused = 5,
  kRepCmdUnsupported = 7,
  kRepAtypUnsupported = 8,
};

// Reads exactly n bytes; an early end is an error.
zerr::Error ReadFull(Stream& s, unsigned char* buf, std::size_t n) {
  for (std::size_t got = 0; got < n;) {
    auto r = s.Read(reinterpret_cast<char*>(buf) + got, n - got);
    if (!r) return r.error();
    if (*r == 0) return zerr::Error::Msg("socks: unexpected EOF");
    got += *r;
  }
  return {};
}

zerr::Error Reply(Stream& s, unsigned char rep, const sockaddr_storage* bound = nullptr) {
  unsigned char out[22] = {kVersion, rep, 0, kAtypV4};
  std::size_t len = 10;  // IPv4 0.0.0.0:0 unless a bound address is known
  if (bound && bound->ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(bound);
    std::memcpy(out + 4, &a->sin_addr, 4);
    std::memcpy(out + 8, &a->sin_port, 2);
  } else if (bound && bound->ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(bound);
    out[3] = kAtypV6;
    std::memcpy(out + 4, &a->sin6_addr, 16);
    std::memcpy(out + 20, &a->sin6_port, 2);
    len = 22;
  }
  return s.Write(std::string_view(reinterpret_cast<char*>(out), len));
}

unsigned char ReplyFor(const zerr::Error& err) {
  const auto& t = err.text();
  if (t.find(zerr::ErrnoText(ECONNREFUSED)) != std::string::npos) return kRepRefused;
  if (t.find(zerr::ErrnoText(ENETUNREACH)) != std::string::npos) return kRepNetUnreachable;
  if (t.find(zerr::ErrnoText(EHOSTUNREACH)) != std::string::npos) return kRepHostUnreachable;
  return kRepHostUnreachable;
}

zerr::Error Handshake(Stream& c, std::string& hostport) {
  unsigned char head[2];
  if (auto err = ReadFull(c, head, 2)) return err;
  if (head[0] != kVersion) return zerr::Error::Msg("socks: unsupported version " + std::to_string(head[0]));
  unsigned char methods[255];
  if (auto err = ReadFull(c, methods, head[1])) return err;
  bool noAuth = std::memchr(methods, kNoAuth, head[1]) != nullptr;
  unsigned char ans[2] = {kVersion, noAuth ? kNoAuth : kNoAcceptable};
  if (auto err = c.Write(std::string_view(reinterpret_cast<char*>(ans), 2))) return err;
  if (!noAuth) return zerr::Error::Msg("socks: no acceptable authentication method");

  unsigned char req[4];
  if (auto err = ReadFull(c, req, 4)) return err;
  if (req[0] != kVersion) return zerr::Error::Msg("socks: unsupported version " + std::to_string(req[0]));
  std::string host;
  unsigned char addr[256];
  switch (req[3]) {
    case kAtypV4: {
      if (auto err = ReadFull(c, addr, 4)) return err;
      char text[INET_ADDRSTRLEN];
      host = ::inet_ntop(AF_INET, addr, text, sizeof text);
      break;
    }
    case kAtypV6: {
      if (auto err = ReadFull(c, addr, 16)) return err;
      char text[INET6_ADDRSTRLEN];
      host = std::string("[") + ::inet_ntop(AF_INET6, addr, text, sizeof text) + "]";
      break;
    }
    case kAtypName: {
      if (auto err = ReadFull(c, addr, 1)) return err;
      std::size_t n = addr[0];
      if (auto err = ReadFull(c, addr + 1, n)) return err;
      host.assign(reinterpret_cast<char*>(addr + 1), n);
      if (n == 0 || host.find('\0') != std::string::npos) {
        (void)Reply(c, kRepHostUnreachable);  // the refusal below is what counts
        return zerr::Error::Msg("socks: bad destination name");
      }
      break;
    }
    default:
      (void)Reply(c, kRepAtypUnsupported);  // the refusal below is what counts
      return zerr::Error::Msg("socks: unsupported address type " + std::to_string(req[3]));
  }
  unsigned char port[2];
  if (auto err = ReadFull(c, port, 2)) return err;
  if (req[1] != kCmdConnect) {
    (void)Reply(c, kRepCmdUnsupported);  // the refusal below is what counts
    return zerr::Error::Msg("socks: unsupported command " + std::to_string(req[1]));
  }
  hostport = host + ":" + std::to_string((port[0] << 8) | port[1]);
  return {};
}

}  // namespace

zerr::Error Socks5Server::Serve(Stream& client) const {
  std::string hostport;
  if (auto err = Handshake(client, hostport)) {
    (void)client.Close();  // the handshake's failure is the one returned
    return err;
  }
  auto target = dial_ ? dial_(hostport) : DialTCP(hostport);
  if (!target) {
    // The dial's failure is the one returned.
    (void)Reply(client, ReplyFor(target.error()));
    (void)client.Close();
    return target.error();
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  bool known = ::getsockname((*target)->fd(), reinterpret_cast<sockaddr*>(&bound), &len) == 0;
  if (auto err = Reply(client, kRepOk, known ? &bound : nullptr)) {
    (void)client.Close();  // the reply's failure is the one returned
    return err;
  }
  Pipe(client, **target);
  return {};
}

}  // namespace share
