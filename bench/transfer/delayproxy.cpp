// Stands in for a long link where netem is not available: a TCP proxy on
// 127.0.0.1 that holds every chunk it reads for DELAY_MS before writing it
// on (so a round trip gains twice that).
//
//   zyldelayproxy LISTEN_PORT TARGET_PORT DELAY_MS [LIMIT_MIB]
//
// Each direction of each connection has a reader and a writer thread of its
// own: a chunk is released at its arrival time plus the delay, however slow
// the other direction or the writes before it are, and the reader keeps
// reading while the writer waits (up to LIMIT_MIB held per direction,
// default 512, the buffer of the "link"). Prints "ready" once it listens;
// runs until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::nanoseconds gDelay{0};
std::size_t gLimit = std::size_t{512} << 20;

void Tune(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Socket buffers stay auto-tuned (a fixed size would cap them at
  // rmem_max); the reader thread drains the socket at once anyway.
}

// One direction: from -> to.
struct Pipe {
  int from, to;
  std::mutex mu;
  std::condition_variable cv;
  struct Chunk {
    Clock::time_point due;
    std::vector<char> data;  // empty: end of stream
  };
  std::deque<Chunk> q;
  std::size_t held = 0;
  bool writerDone = false;

  void readLoop() {
    std::vector<char> buf(std::size_t{4} << 20);
    for (;;) {
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return held < gLimit || writerDone; });
        if (writerDone) break;
      }
      ssize_t n = ::read(from, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      auto due = Clock::now() + gDelay;
      std::lock_guard lk(mu);
      if (n <= 0) {
        q.push_back({due, {}});
        cv.notify_all();
        break;
      }
      q.push_back({due, std::vector<char>(buf.data(), buf.data() + n)});
      held += static_cast<std::size_t>(n);
      cv.notify_all();
    }
  }

  void writeLoop() {
    for (;;) {
      Chunk c;
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return !q.empty(); });
        while (Clock::now() < q.front().due) cv.wait_until(lk, q.front().due);
        c = std::move(q.front());
        q.pop_front();
      }
      if (c.data.empty()) {
        ::shutdown(to, SHUT_WR);
        break;
      }
      std::size_t off = 0;
      bool failed = false;
      while (off < c.data.size()) {
        ssize_t n = ::write(to, c.data.data() + off, c.data.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          failed = true;
          break;
        }
        off += static_cast<std::size_t>(n);
      }
      std::lock_guard lk(mu);
      held -= c.data.size();
      cv.notify_all();
      if (failed) break;
    }
    std::lock_guard lk(mu);
    writerDone = true;
    cv.notify_all();
    // Wakes a reader blocked in read on a peer that went away.
    ::shutdown(from, SHUT_RD);
  }
};

void Relay(int client, int target) {
  auto up = std::make_shared<Pipe>();
  up->from = client;
  up->to = target;
  auto down = std::make_shared<Pipe>();
  down->from = target;
  down->to = client;
  std::thread t1([up] { up->readLoop(); });
  std::thread t2([up] { up->writeLoop(); });
  std::thread t3([down] { down->readLoop(); });
  std::thread t4([down] { down->writeLoop(); });
  t1.join();
  t2.join();
  t3.join();
  t4.join();
  ::close(client);
  ::close(target);
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s LISTEN_PORT TARGET_PORT DELAY_MS [LIMIT_MIB]\n", argv[0]);
    return 2;
  }
  const int listenPort = std::atoi(argv[1]);
  const int targetPort = std::atoi(argv[2]);
  gDelay = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double, std::milli>(std::strtod(argv[3], nullptr)));
  if (argc > 4) gLimit = std::size_t(std::atoi(argv[4])) << 20;

  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto la = Loopback(listenPort);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&la), sizeof la) != 0 || ::listen(ls, 16) != 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    int c = ::accept(ls, nullptr, nullptr);
    if (c < 0) {
      if (errno == EINTR) continue;
      std::perror("accept");
      return 1;
    }
    int t = ::socket(AF_INET, SOCK_STREAM, 0);
    Tune(c);
    Tune(t);
    auto ta = Loopback(targetPort);
    if (::connect(t, reinterpret_cast<sockaddr*>(&ta), sizeof ta) != 0) {
      ::close(c);
      ::close(t);
      continue;
    }
    std::thread([c, t] { Relay(c, t); }).detach();
  }
}
