#include "pkg/zyltunnel/share/socks5.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "pkg/zyltunnel/share/httpserver.h"
#include "pkg/zyltunnel/share/testnet.h"

namespace share {
namespace {

using namespace testnet;

// A SOCKS5 front on 127.0.0.1: every accepted connection is served on a
// thread of its own, as channels are.
class SocksFront {
 public:
  SocksFront() {
    fd_ = Listen(&port_);
    accept_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard g(mu_);
        conns_.emplace_back([this, c] {
          FdStream s(c);
          auto err = server_.Serve(s);
          std::lock_guard g2(mu_);
          errors_.push_back(err.text());
        });
      }
    });
  }
  ~SocksFront() {
    ::shutdown(fd_, SHUT_RDWR);
    accept_.join();
    ::close(fd_);
    std::vector<std::thread> conns;
    {
      std::lock_guard g(mu_);  // not held while joining: a thread ends under it
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
  }
  int port() const { return port_; }

 private:
  Socks5Server server_;
  int fd_ = -1, port_ = 0;
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<std::string> errors_;
};

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

std::string PortBytes(int port) { return Bytes({port >> 8, port & 0xff}); }

TEST(Socks5, ConnectByEveryAddressType) {
  SocksFront front;
  EchoServer echo;
  struct Case {
    const char* name;
    std::string addr;  // ATYP and address
  } cases[] = {
      {"IPv4", Bytes({1, 127, 0, 0, 1})},
      {"name resolved on the server", Bytes({3, 9}) + "127.0.0.1"},
      {"IPv6 (mapped 127.0.0.1)", Bytes({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = Connect(front.port());
    ASSERT_GE(fd, 0);
    SendAll(fd, Bytes({5, 2, 2, 0}));  // offers user/pass and none
    EXPECT_EQ(RecvN(fd, 2), Bytes({5, 0}));
    SendAll(fd, Bytes({5, 1, 0}) + c.addr + PortBytes(echo.port()));
    auto head = RecvN(fd, 4);
    ASSERT_EQ(head.size(), 4u);
    EXPECT_EQ(head.substr(0, 3), Bytes({5, 0, 0}));
    RecvN(fd, head[3] == 4 ? 18 : 6);  // bound address and port
    SendAll(fd, "through socks");
    EXPECT_EQ(RecvN(fd, 13), "through socks");
    ::close(fd);
  }
}

TEST(Socks5, RefusalsAnswerAndClose) {
  SocksFront front;
  int closed = FreePort();
  struct Case {
    const char* name;
    std::string greeting, request, wantReply;
  } cases[] = {
      {"no acceptable method", Bytes({5, 1, 2}), "", Bytes({5, 0xff})},
      {"BIND is not supported", Bytes({5, 1, 0}), Bytes({5, 2, 0, 1, 127, 0, 0, 1}) + PortBytes(closed),
       Bytes({5, 0}) + Bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"UDP ASSOCIATE is not supported", Bytes({5, 1, 0}), Bytes({5, 3, 0, 1, 127, 0, 0, 1}) + PortBytes(closed),
       Bytes({5, 0}) + Bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"unknown address type", Bytes({5, 1, 0}), Bytes({5, 1, 0, 9}), Bytes({5, 0}) + Bytes({5, 8, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"refused destination", Bytes({5, 1, 0}), Bytes({5, 1, 0, 1, 127, 0, 0, 1}) + PortBytes(closed),
       Bytes({5, 0}) + Bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"empty name", Bytes({5, 1, 0}), Bytes({5, 1, 0, 3, 0}) + PortBytes(closed),
       Bytes({5, 0}) + Bytes({5, 4, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"SOCKS4 greeting", Bytes({4, 1, 0, 80, 127, 0, 0, 1, 0}), "", ""},
      {"greeting cut short", Bytes({5, 3, 0}), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = Connect(front.port());
    ASSERT_GE(fd, 0);
    SendAll(fd, c.greeting);
    if (c.name == std::string("greeting cut short")) ::shutdown(fd, SHUT_WR);
    SendAll(fd, c.request);
    EXPECT_EQ(RecvN(fd, c.wantReply.size()), c.wantReply);
    EXPECT_TRUE(AtEof(fd));
    ::close(fd);
  }
}

TEST(Socks5, CurlThroughTheServer) {
  if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl not installed";
  SocksFront front;
  HTTPServer web;
  ASSERT_FALSE(web.GoListenAndServe("127.0.0.1:0", [](httpx::ResponseWriter& w, httpx::Request& r) {
    (void)w.Write("hello " + r.path);
  }));
  for (std::string flag : {"--socks5-hostname", "--socks5"}) {
    SCOPED_TRACE(flag);
    std::string cmd = "curl -sS --max-time 20 " + flag + " 127.0.0.1:" + std::to_string(front.port()) +
                      " http://127.0.0.1:" + std::to_string(web.Port()) + "/via-socks 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << out;
    EXPECT_EQ(out, "hello /via-socks");
  }
  (void)web.Close();
}

}  // namespace
}  // namespace share
