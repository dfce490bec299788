// Loopback plumbing for the SSH layer's tests: an io_context on its own
// thread, our client and server joined over TCP or a websocket, and waits
// bounded in time.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "pkg/sshx/conn.h"
#include "pkg/sshx/stream.h"
#include "tests/support/ioloop.h"

namespace sshxtest {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

using Loop = testsupport::IoLoop;

enum class Transport { Tcp, Websocket };

// A connected pair of streams (client side, server side) over loopback.
std::pair<std::shared_ptr<sshx::Stream>, std::shared_ptr<sshx::Stream>> StreamPair(asio::io_context& ioc,
                                                                                    Transport t);

// Waits for a future at most `secs` seconds; fails the test on time-out.
template <class T>
std::optional<T> Wait(std::future<T>& f, int secs = 30) {
  if (f.wait_for(std::chrono::seconds(secs)) != std::future_status::ready) {
    ADD_FAILURE() << "timed out";
    return std::nullopt;
  }
  return f.get();
}

// A started connection with promises for its two outcomes.
struct Side {
  struct Promises {
    std::promise<zerr::Error> ready, closed;
  };
  std::shared_ptr<sshx::Conn> conn;
  std::shared_ptr<Promises> p = std::make_shared<Promises>();
  std::future<zerr::Error> readyF = p->ready.get_future(), closedF = p->closed.get_future();
  void Start(std::function<void(sshx::GlobalRequest, sshx::Conn::Reply)> onRequest = nullptr);
};

sshx::ServerConfig TestServerConfig(std::string user = "u", std::string password = "p");
sshx::ClientConfig TestClientConfig(std::string user = "u", std::string password = "p");

// Makes the stream pair, starts both sides.
struct Session {
  Session(asio::io_context& ioc, Transport t, sshx::ServerConfig s, sshx::ClientConfig c,
          std::function<void(sshx::GlobalRequest, sshx::Conn::Reply)> onRequest = nullptr);
  Side client, server;
};

}  // namespace sshxtest
