// The connection state machine and the run loop.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "pkg/clib/client.h"
#include "pkg/clib/internal.h"
#include "pkg/util/limit/limit.h"
#include "pkg/util/zlog/log.h"

namespace clib {

// ---- interrupts ------------------------------------------------------------
// SIGINT goes to every client of the process that runs RunClient: the
// handler writes one byte to a pipe, and one watcher thread (started with
// the first such client) turns it into Interrupt calls.

namespace {
struct SignalRoute {
  std::mutex mu;
  std::vector<std::weak_ptr<Client>> clients;
  int pipe[2] = {-1, -1};
};
SignalRoute& route() {
  static SignalRoute* r = new SignalRoute;  // lives until the process ends
  return *r;
}
void onSigint(int) {
  int saved = errno;
  char c = 1;
  (void)!::write(route().pipe[1], &c, 1);
  errno = saved;
}
void routeInterrupts(const std::shared_ptr<Client>& c) {
  static std::once_flag once;
  std::call_once(once, [] {
    SignalRoute& r = route();
    if (::pipe2(r.pipe, O_CLOEXEC) != 0) return;
    auto err = zthread::Background().Go([] {
      SignalRoute& rt = route();
      char byte;
      for (;;) {
        ssize_t n = ::read(rt.pipe[0], &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        std::vector<std::shared_ptr<Client>> live;
        {
          std::lock_guard lk(rt.mu);
          for (auto& w : rt.clients)
            if (auto s = w.lock()) live.push_back(s);
        }
        for (auto& s : live) s->Interrupt();
      }
    });
    if (err) {
      // Nothing would take the interrupt: SIGINT keeps its default action.
      zlog::Printf("interrupt route not started: {}\n", err.text());
      return;
    }
    struct sigaction sa {};
    sa.sa_handler = onSigint;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
  });
  std::lock_guard lk(route().mu);
  route().clients.push_back(c);
}
}  // namespace

// ---- state machine -----------------------------------------------------------

Client::~Client() {
  // The registry's methods hold the service, the service holds the slot and
  // the slot the endpoint, which holds the registry: empty the slot so that
  // the whole graph goes with the client. Nothing serves any more: every
  // task that could reach the client held a reference to it, and a loop
  // that ended joined its serve threads. Any left (a loop that never ended)
  // end with the closed codec; none waits for the loop once it is stopped.
  {
    std::lock_guard lk(loop_->mu);
    loop_->stop = true;
    loop_->cv.notify_all();
  }
  if (sr_) {
    if (auto ep = sr_->Ep()) (void)ep->CloseCodec();
  }
  joinServing(true);
  if (sr_) sr_->endpoint->Set(nullptr);
}

void Client::initLoop() { loop_ = std::make_shared<Loop>(); }

std::unique_ptr<FSM> Client::initFSM() {
  std::vector<FSM::EventDesc> events = {
      {"start", {"init"}, "reconnect"},
      {"open", {"reconnect"}, "established"},
      {"tic", {"reconnect"}, "reconnect"},
      {"pong", {"established"}, "ready"},
      {"close", {"reconnect", "established", "ready"}, "reconnect"},
      {"kill", {"ready", "reconnect", "established"}, "init"},
  };
  std::map<std::string, FSM::Callback> cbs = {
      {"before_tic",
       [this](FSM::Event& e) {
         if (e.src == "reconnect") reconnectCb();
         e.Cancel();
       }},
      {"before_close", [this](FSM::Event&) { closeAction(); }},
      {"before_kill", [this](FSM::Event&) { closeAction(); }},
      {"leave_reconnect",
       [this](FSM::Event& e) {
         if (!ws()) e.Cancel();
       }},
      {"leave_ready",
       [this](FSM::Event&) {
         std::lock_guard lk(readyMu_);
         ready_ = zchan::MakeChan<bool>(1);
         readyPromise_ = std::promise<void>();
         readyFuture_ = readyPromise_.get_future().share();
       }},
      {"enter_init",
       [this](FSM::Event&) {
         zlog::Printf("In init {} \n", GetAddr());
         if (auto err = sendCloseMessage()) zlog::Printf("write close: {}", err.text());
       }},
      // Entering "reconnect" dials at once, unless the last dial was less
      // than a tick ago: a hub that refuses every handshake at once must
      // not be dialled in a tight loop; the next "tic" dials then.
      {"enter_reconnect",
       [this](FSM::Event&) {
         if (std::chrono::steady_clock::now() - lastDial_ >= opts_.tick) reconnectCb();
       }},
      {"enter_established", [this](FSM::Event&) { establishedCb(); }},
      {"enter_ready", [this](FSM::Event&) { zlog::Printf("Connection is Ready {}\n", GetAddr()); }},
  };
  return std::make_unique<FSM>("init", std::move(events), std::move(cbs));
}

void Client::qEvent(const std::string& ev) {
  std::lock_guard lk(loop_->mu);
  if (loop_->evq.size() >= Loop::kEvq) {
    zlog::Printf("event queue full, dropping {}", ev);
    return;
  }
  loop_->evq.push_back(ev);
  loop_->cv.notify_all();
}

void Client::Interrupt() {
  std::shared_ptr<wetsock::Conn> answering;
  {
    std::lock_guard lk(loop_->mu);
    loop_->interrupt = true;
    answering = loop_->answering;
    loop_->cv.notify_all();
  }
  // The loop waits for a handshake answer: the connection is given up
  // anyway, and the loop takes the interrupt once the wait ends.
  if (answering) answering->CloseNow();
}

void Client::pushDone(std::string text, std::uint64_t gen, bool wait) { loop_->push({std::move(text), gen}, wait); }

void Client::reconnectCb() {
  lastDial_ = std::chrono::steady_clock::now();
  reset();
  if (auto err = dialWS()) {
    stats_.reconnect++;
    return;
  }
  qEvent("open");
}

void Client::establishedCb() {
  zlog::Printf("Connection is established {}\n", GetAddr());
  std::shared_ptr<Srpc> sr = rpc();
  if (sr) {
    sr->ReInit(ws());
  } else {
    sr = newRpc(Conf->Client.Onprem, Conf->Client.Max_ch_cap, Conf->Client.Global);
    std::lock_guard lk(srMu_);
    sr_ = sr;
  }
  std::uint64_t gen;
  {
    std::lock_guard lk(connMu_);
    gen = ++gen_;
  }
  if (auto err = authenticate()) {
    zlog::Printf("Authentication failed for {} : {} \n", GetAddr(), err.text());
    pushDone("Authentication failed" + err.text(), gen, false);
    return;
  }
  zlog::Printf("Authentication succeeded {}\n", GetAddr());
  // "pong" comes from the new run once it is the endpoint's current one:
  // calls released by "ready" then go out on this connection, never to the
  // queue of the run before. The loop goes on meanwhile.
  joinServing(false);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  zthread::Thread th;
  if (auto err = th.Start([this, sr, gen, ended] {
        rpcServe(sr, gen);
        ended->store(true);
      })) {
    // Not served, the connection is as good as lost: the loop dials again.
    zlog::Printf("Serving {} failed: {}\n", GetAddr(), err.text());
    pushDone("Serving failed: " + err.text(), gen, false);
    return;
  }
  std::lock_guard lk(serveMu_);
  serving_.push_back({std::move(th), std::move(ended)});
}

void Client::joinServing(bool all) {
  std::vector<ServeThread> done;
  {
    std::lock_guard lk(serveMu_);
    for (auto it = serving_.begin(); it != serving_.end();) {
      if (all || it->ended->load()) {
        done.push_back(std::move(*it));
        it = serving_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The last reference may go on a serve thread: that one is left to end
  // (see zthread::Thread::Join).
  for (auto& s : done) s.th.Join();
}

void Client::rpcServe(std::shared_ptr<Srpc> sr, std::uint64_t gen) {
  auto started = [this, gen] {
    std::uint64_t cur;
    {
      std::lock_guard lk(connMu_);
      cur = gen_;
    }
    if (cur == gen) qEvent("pong");
  };
  if (auto err = sr->Serve(started)) {
    zlog::Printf("rpcServe is Done {}\n", GetAddr());
    pushDone(err.text(), gen, true);
  }
}

void Client::closeAction() {
  if (!rpc()) return;
  if (auto err = sendCloseMessage()) zlog::Printf("write close: {}", err.text());
  Close();
}

// ---- run loop ------------------------------------------------------------------

void Client::endProcess(int code) {
  if (opts_.exit) {
    opts_.exit(code);
    // The hook returned: the loop ends at its next turn.
    std::lock_guard lk(loop_->mu);
    loop_->stop = true;
    loop_->cv.notify_all();
    return;
  }
  std::fflush(nullptr);
  std::_Exit(code);
}


void Client::RunClient() {
  routeInterrupts(shared_from_this());
  RunLoop();
  // Only an exit hook that returns gets here.
  std::fflush(nullptr);
  std::_Exit(0);
}

void Client::RunLoop() {
  limit::MaxFileLimit();
  using Clock = std::chrono::steady_clock;
  auto nextTick = Clock::now() + opts_.tick;
  {
    std::shared_ptr<Monitor> m;
    {
      std::lock_guard lk(seamMu_);
      m = monitor_;
    }
    if (m) m->Serve();
  }
  {
    std::lock_guard lk(loop_->mu);
    loop_->running = true;
  }
  qEvent("start");
  bool readyClosed = false;  // whether the current Ready was closed
  for (;;) {
    enum class Wake { Ev, Done, Interrupt, Tick } what;
    std::string ev;
    Loop::DoneReport dr;
    {
      std::unique_lock lk(loop_->mu);
      for (;;) {
        if (loop_->stop) {
          loop_->running = false;
          loop_->cv.notify_all();
          lk.unlock();
          // A report pushed from now on is dropped (stop), so no serve
          // thread waits for the loop; the closed connection ends them.
          Close();
          joinServing(true);
          return;
        }
        // An interrupt first: a connection that keeps failing at once must
        // not starve it.
        if (loop_->interrupt) {
          what = Wake::Interrupt;
          loop_->interrupt = false;
          break;
        }
        if (!loop_->evq.empty()) {
          what = Wake::Ev;
          ev = std::move(loop_->evq.front());
          loop_->evq.pop_front();
          break;
        }
        if (!loop_->done.empty()) {
          what = Wake::Done;
          dr = std::move(loop_->done.front());
          loop_->done.pop_front();
          ++loop_->doneTaken;
          loop_->cv.notify_all();
          break;
        }
        if (Clock::now() >= nextTick) {
          what = Wake::Tick;
          // Ticks missed while a turn ran are dropped, not queued.
          nextTick = std::max(nextTick + opts_.tick, Clock::now());
          break;
        }
        loop_->cv.wait_until(lk, nextTick);
      }
    }
    switch (what) {
      case Wake::Interrupt:
        zlog::Print("interrupt");
        qEvent("kill");
        break;
      case Wake::Tick: {
        std::string st = State();
        if (st == "reconnect") {
          qEvent("tic");
        } else if (st == "ready" || st == "established") {
          // Its failure comes back as a report ("close" then).
          sendPingMessage();
        }
        break;
      }
      case Wake::Done: {
        if (!dr.ping) zlog::Printf("Received done. {}\n", dr.text);
        std::uint64_t cur;
        {
          std::lock_guard lk(connMu_);
          cur = gen_;
        }
        // The end of a connection (or a failed ping on one) that was
        // already replaced says nothing about the current one.
        if (dr.gen == cur) qEvent("close");
        break;
      }
      case Wake::Ev: {
        std::string before = State();
        auto r = fsm_->Fire(ev, this);
        if (r == FSM::Result::Ok) zlog::Printf("Event {}: State: {}\n", ev, State());
        if (before == "ready" && State() != "ready") readyClosed = false;
        if (State() == "ready" && !readyClosed) {
          std::lock_guard lk(readyMu_);
          ready_->Close();
          readyPromise_.set_value();
          readyClosed = true;
        }
        if (ev == "kill") {
          endProcess(0);
          std::lock_guard lk(loop_->mu);
          loop_->stop = true;
        }
        break;
      }
    }
  }
}

}  // namespace clib
