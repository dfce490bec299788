#include "pkg/birpc/endpoint.h"

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <shared_mutex>
#include <thread>

#include "pkg/util/iospin/iospin.h"
#include "pkg/util/zlog/log.h"
#include "pkg/util/zthread/zthread.h"

namespace birpc {

namespace {
// Reply parts are megabyte-sized buffers made and freed at a high rate. With
// the allocator's defaults each one is a fresh mmap, paid again in page
// faults and zeroing; keeping them in the heap makes them cheap to reuse.
const bool kHeapTuned = [] {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  return true;
}();
}  // namespace

std::atomic<std::uint64_t> readStat{0};
std::atomic<std::uint64_t> writeStat{0};

const char* const kInterrupted = "reply interrupted: the connection that carried it was replaced";
const char* const kNoTask = "No task free to run the request.";

namespace {
// Messages up to this size (args and result) are handed to the connection
// by the thread that sends them when nothing of the run waits to be
// written; larger ones always go through the writer, so that a producer of
// large parts prepares the next one while the last is written.
constexpr std::size_t kDirectMax = 64 * 1024;
// A connection holding more than this not yet written takes no more
// messages without waiting: the sender writes itself, or queues.
constexpr std::size_t kAsyncBacklog = 256 * 1024;

std::size_t PayloadSize(const Message& m) {
  return (m.Args ? m.Args->size() : 0) + (m.Result ? m.Result->size() : 0);
}

// What a held copy of a reply counts against the endpoint's budget: its
// payload and the rest of the message.
std::size_t HeldSize(const Message& m) { return PayloadSize(m) + (m.Err ? m.Err->Msg.size() : 0) + 256; }

// Final parts remembered after their write, at most.
constexpr std::size_t kRecentMax = 256;
// A final part written this long before its connection was found failed (or
// later) may have been lost on the way; one written earlier got through
// ahead of traffic that did. Capped at the caller's expiry.
constexpr std::chrono::seconds kSuspectWindow{15};

// The endpoint counts its tasks itself (Tasks, below).
bool StartDetached(std::function<void()> fn) { return !zthread::Background().Go(std::move(fn)); }
}  // namespace

// Counts a run's tasks. It lives apart from the run: a task ends its count
// only after it has let go of the endpoint and the run (see counted), so
// once Serve has seen every count end, no thread of the run holds either.
struct Endpoint::Tasks {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;

  void Start() {
    std::lock_guard lk(mu);
    ++running;
  }
  void End() {
    std::lock_guard lk(mu);
    if (--running == 0) cv.notify_all();
  }
  void WaitNone() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return running == 0; });
  }
};

// One Serve run: its queues, its tasks and its first failure.
struct Endpoint::Run {
  std::uint64_t id = 0;
  zchan::ChanPtr<Message> readCh = zchan::MakeChan<Message>(kQueueCap);
  zchan::ChanPtr<Message> writeCh = zchan::MakeChan<Message>(kQueueCap);
  std::atomic<bool> stopped{false};
  std::atomic<bool> failing{false};  // a failure was reported: the run is ending
  std::chrono::steady_clock::time_point failedAt{};  // guarded by mu

  std::mutex mu;
  std::condition_variable cv;
  const std::shared_ptr<Tasks> tasks = std::make_shared<Tasks>();  // still going
  bool failed = false;      // a failure was reported
  zerr::Error failure;      // the first one
  std::shared_ptr<Codec> readerCodec;

  // Writes in order: a message is written by its sender only when nothing
  // is queued or being written (guarded by wmu); anything else goes through
  // writeCh and the writer, which waits while a sender writes.
  std::mutex wmu;
  std::condition_variable wcv;
  std::size_t queued = 0;  // sent to writeCh and not yet written or dropped
  bool writing = false;    // a message is being written
  // The connection this run serves (guarded by the endpoint's codecMu_):
  // the codec in place when Serve started, or else the first one set after.
  std::shared_ptr<Codec> bound;
};

void Endpoint::TaskEnd::operator()() {
  if (tasks_) std::exchange(tasks_, nullptr)->End();
}

template <class F>
std::function<void()> Endpoint::counted(const std::shared_ptr<Run>& run, F body) {
  run->tasks->Start();
  return [self = shared_from_this(), run = run, body = std::move(body), end = TaskEnd(run->tasks)]() mutable {
    body(*self, run, end);
    self.reset();
    run.reset();
    end();
  };
}

// The parts of one reply on their way to the connection.
struct Endpoint::Delivery {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t queued = 0;  // not yet taken by the writer
  std::size_t open = 0;    // neither written nor lost yet
  bool lost = false;       // a part never went out

  // Waits until every part is written or lost; true when none was lost.
  bool Settle() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return open == 0; });
    return !lost;
  }
};

// Rides on one part; released with the message, it settles the part as
// written or lost. The final part of a streamed reply also reports its
// write, so that a failure of its connection soon after can be followed up.
struct Endpoint::PartTicket final : WriteTicket {
  std::shared_ptr<Delivery> d;
  std::weak_ptr<Endpoint> ep;  // set on final parts of streamed replies
  std::uint64_t runId = 0;
  Head head;
  bool taken = false;
  bool written = false;

  explicit PartTicket(std::shared_ptr<Delivery> dd) : d(std::move(dd)) {
    std::lock_guard lk(d->mu);
    ++d->queued;
    ++d->open;
  }
  void Taken() override {
    if (taken) return;
    taken = true;
    std::lock_guard lk(d->mu);
    --d->queued;
    d->cv.notify_all();
  }
  void Written() override {
    written = true;
    if (auto e = ep.lock()) e->finalWritten(runId, head);
  }
  ~PartTicket() override {
    std::lock_guard lk(d->mu);
    if (!taken) --d->queued;
    --d->open;
    if (!written) d->lost = true;
    d->cv.notify_all();
  }
};

// The window of one streamed reply on the producing side: the bytes of
// partial parts sent and not yet given back by the caller.
struct Endpoint::CreditGate {
  std::mutex mu;
  std::condition_variable cv;
  std::int64_t inflight = 0;
  std::chrono::steady_clock::time_point lastCredit = std::chrono::steady_clock::now();
};

// ---- ECall ----------------------------------------------------------------

namespace {
thread_local std::shared_ptr<FirstPartDeadline::Scope> tFirstPartBy;
}  // namespace

FirstPartDeadline::FirstPartDeadline(std::chrono::steady_clock::time_point at) : outer_(std::move(tFirstPartBy)) {
  tFirstPartBy = std::make_shared<Scope>();
  tFirstPartBy->at = at;
}

FirstPartDeadline::~FirstPartDeadline() { tFirstPartBy = std::move(outer_); }

std::optional<Reply> ECall::Recv() {
  auto r = recvPart();
  if (r && r->credit > 0) giveBack(r->credit);
  return r;
}

void ECall::giveBack(std::int64_t charge) {
  std::int64_t n = 0;
  {
    std::lock_guard lk(mu_);
    // A hostile producer's charges must not overflow what is owed.
    owed_ = charge > std::numeric_limits<std::int64_t>::max() - owed_ ? std::numeric_limits<std::int64_t>::max()
                                                                       : owed_ + charge;
    // Given back in batches, but never held while nothing else is queued:
    // the producer may be waiting for exactly these bytes.
    if (owed_ < window_ / 4 && Done->Size() > 0) return;
    n = std::exchange(owed_, 0);
  }
  if (auto ep = ep_.lock()) ep->sendCredit(creditDst_.load(), id_, n);
}

std::optional<Reply> ECall::recvPart() {
  // Time left to the first-part deadline (firstBy_ set).
  auto firstLeft = [this] {
    return std::max(*firstBy_ - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
  };
  // One call at a time, the answer usually comes within the spin of the
  // thread that made it: looked for a moment before the thread sleeps, it
  // costs no wake-up on either side. With a few calls waiting the answers
  // come in turn, and a spinning caller would take a core that their
  // handling needs. With many, the reading thread would spend its time
  // waking their callers: a few of them spin, and wake the sleeping
  // callers whose answers came meanwhile in its place.
  if (!Done->Ready()) {
    auto ep = ep_.lock();
    const std::size_t pending = ep ? ep->PendingCount() : 0;
    if (ep && (pending <= 1 || pending >= Endpoint::kWakeRelayFrom)) {
      if (auto place = ep->wakes_.Enter()) {
        // Never past a first-part deadline.
        auto spin = iospin::Spin();
        if (firstBy_) spin = std::min(spin, std::chrono::duration_cast<std::chrono::microseconds>(firstLeft()));
        auto& wakes = ep->wakes_;
        iospin::Await(
            [&] {
              if (Done->Ready()) return true;
              return wakes.RunOne() && Done->Ready();
            },
            spin);
      }
    }
  }
  if (firstBy_) {
    auto left = firstLeft();
    firstBy_.reset();  // only the first part is bounded
    bool timedOut = false;
    if (auto r = Done->RecvFor(left, &timedOut)) return r;
    if (timedOut) {
      if (auto ep = ep_.lock()) ep->expireUnanswered(id_);
    }
  }
  if (auto r = Done->Recv()) return r;
  std::lock_guard lk(mu_);
  if (failure_ && !failureDelivered_) {
    failureDelivered_ = true;
    return Reply{failure_, std::nullopt, -1};
  }
  return std::nullopt;
}

void ECall::failLocked(zerr::Error err) {
  {
    std::lock_guard lk(mu_);
    if (!Done->TrySend(Reply{err, std::nullopt, -1})) failure_ = std::move(err);
    else failureDelivered_ = true;
  }
  Done->Close();
}

// ---- construction and codec slot ----------------------------------------

Endpoint::Endpoint(std::shared_ptr<Codec> codec, std::shared_ptr<Registry> registry, EndpointOptions opts)
    : registry_(registry ? std::move(registry) : DefaultRegistry()),
      opts_(std::move(opts)),
      codec_(std::move(codec)),
      pool_(2 * opts_.maxTasks + 1, opts_.startThread ? opts_.startThread : StartDetached) {}

bool Endpoint::takeRequestSlot() {
  std::size_t n = requests_.load();
  do {
    if (n >= opts_.maxTasks) return false;
  } while (!requests_.compare_exchange_weak(n, n + 1));
  return true;
}

Endpoint::~Endpoint() = default;

std::shared_ptr<Endpoint> Endpoint::New(std::shared_ptr<Codec> codec, std::shared_ptr<Registry> registry,
                                        EndpointOptions opts) {
  return std::shared_ptr<Endpoint>(new Endpoint(std::move(codec), std::move(registry), std::move(opts)));
}

void Endpoint::SetCodec(std::shared_ptr<Codec> codec) {
  std::lock_guard lk(codecMu_);
  codec_ = std::move(codec);
  codecCv_.notify_all();
}

std::shared_ptr<Codec> Endpoint::GetCodec() const {
  std::lock_guard lk(codecMu_);
  return codec_;
}

zerr::Error Endpoint::CloseCodec() {
  auto c = GetCodec();
  if (!c) return {};
  return c->Close();
}

std::size_t Endpoint::HeldReplyBytes() const { return singleBudget_->load(); }

std::size_t Endpoint::wakeSpinners() {
  static const std::size_t n = std::thread::hardware_concurrency() > 4 ? kWakeSpinners : 1;
  return n;
}

std::size_t Endpoint::PendingCount() const { return pendingN_.load(std::memory_order_relaxed); }

bool Endpoint::Serving() const {
  auto run = currentRun();
  return run && !run->stopped.load();
}

std::shared_ptr<Endpoint::Run> Endpoint::currentRun() const {
  std::lock_guard lk(runMu_);
  return run_;
}

// ---- Serve ------------------------------------------------------------------

void Endpoint::report(const std::shared_ptr<Run>& run, zerr::Error err) {
  {
    std::lock_guard lk(run->mu);
    if (run->failed) return;  // only the first report counts
    run->failed = true;
    run->failure = std::move(err);
    run->failedAt = std::chrono::steady_clock::now();
  }
  run->failing = true;
  // Serve drains what was read before the failure, then ends.
  run->readCh->Close();
}

std::shared_ptr<Codec> Endpoint::runCodec(const std::shared_ptr<Run>& run) {
  std::unique_lock lk(codecMu_);
  if (!run->bound) {
    codecCv_.wait(lk, [&] { return codec_ != nullptr || run->stopped.load(); });
    if (run->stopped) return nullptr;
    run->bound = codec_;
  }
  if (run->stopped || codec_ != run->bound) return nullptr;
  return codec_;
}

void Endpoint::reader(std::shared_ptr<Run> run, TaskEnd& end) {
  TaskPool::Linger();  // on a task of the pool, it reads for the run's life
  // A run serves one connection. Once its codec is reset or replaced the run
  // is over, even when the reader was between two messages and so never saw
  // its read fail; a reader that started late must not take the next
  // connection's frames (its handshake, say) for its own.
  for (;;) {
    std::shared_ptr<Codec> codec = runCodec(run);
    if (!codec) {
      if (run->stopped) break;
      auto err = zerr::Error::Transport("use of closed network connection");
      zlog::Printf("Read error, birpc {}\n", err.text());
      report(run, err);
      break;
    }
    {
      std::lock_guard lk(run->mu);
      run->readerCodec = codec;
    }
    // A small reply is handed to its caller by the connection's thread as
    // it is read, without waking this one; requests, large parts and what
    // would log come here. Nothing is taken once the run ends or its
    // connection is no longer the endpoint's.
    auto take = [this, &run](Message& r) {
      if (run->failing || run->stopped || !hasCodec(run)) return false;
      // A request without an idle task, and an unknown reply (logged),
      // are left to this thread.
      bool taken = false;
      if (!r.IsRequest()) {
        taken = !takeAnswer(r);
      } else if (auto method = registry_->Lookup(r.Func)) {
        taken = startTask(run, std::move(method), r, true);
      }
      if (taken) readStat.fetch_add(1, std::memory_order_relaxed);
      return taken;
    };
    Message m;
    if (auto err = codec->ReadMessageTaking(m, take)) {
      zlog::Printf("Read error, birpc {}\n", err.text());
      report(run, err);
      break;
    }
    readStat.fetch_add(1, std::memory_order_relaxed);
    if (run->failing) break;
    if (!m.IsRequest()) {
      if (auto err = takeAnswer(m)) {
        std::string js = MarshalMessage(m);
        if (js.size() > 128) js.resize(128);
        zlog::Printf("Endpoint Serve Error {} {} \n", err.text(), js);
      }
      continue;
    }
    auto method = registry_->Lookup(m.Func);
    if (method && takeRequestSlot()) {
      // The request runs on this thread, and reading goes on on a task of
      // the pool: the request starts without a hand-off, and the next
      // message is read meanwhile. With no task free for the reading, the
      // request is dispatched as any other.
      // This thread is to run a request, no longer to read.
      TaskPool::Linger(false);
      auto reading = counted(run, [](Endpoint& ep, std::shared_ptr<Run>& r, TaskEnd& e) { ep.reader(r, e); });
      if (pool_.TryRunAtOnce(std::move(reading))) {
        execute(std::move(method), std::move(m), run, end);
        return;  // the reading went on on its own task
      }
      TaskPool::Linger();
      run->tasks->End();
      freeRequestSlot();
    }
    dispatch(std::move(m), run);
  }
}

bool Endpoint::writeAsync(const std::shared_ptr<Run>& run, Message& m, std::size_t backlog) {
  if (!hasCodec(run)) return false;
  std::shared_ptr<Codec> codec = runCodec(run);
  if (!codec) return false;
  // The client's session handshake holds the lock; never wait for it here.
  std::shared_lock ep(EpMu, std::try_to_lock);
  if (!ep.owns_lock()) return false;
  auto ticket = m.Ticket;
  std::weak_ptr<Endpoint> weak = weak_from_this();
  const bool taken = codec->WriteMessageAsync(m, backlog, [weak, run, ticket](zerr::Error err) mutable {
    if (err) {
      zlog::Printf("Write error, birpc {}\n", err.text());
      if (auto self = weak.lock()) self->report(run, err);
    } else {
      if (ticket) ticket->Written();
      writeStat.fetch_add(1, std::memory_order_relaxed);
    }
    ticket.reset();  // settled here, as written or lost
  });
  // Let go first: a write that failed at once may have left this thread
  // the ticket's last holder, and its release may send (an owed reply).
  ep.unlock();
  if (!taken) return false;
  // On the connection now: a producer may prepare its next part.
  if (ticket) ticket->Taken();
  m.Ticket.reset();
  return true;
}

bool Endpoint::writeOne(const std::shared_ptr<Run>& run, Message& m) {
  // Taken: a producer that waits for its parts to leave the queue may
  // prepare the next one while this one is written. A message that goes
  // no further is settled as lost when it is released.
  if (m.Ticket) m.Ticket->Taken();
  // What was sent for this run goes to its own connection only.
  std::shared_ptr<Codec> codec = runCodec(run);
  if (!codec) {
    if (!run->stopped) report(run, zerr::Error::Transport("use of closed network connection"));
    return false;
  }
  zerr::Error err;
  {
    std::shared_lock lk(EpMu);
    err = codec->WriteMessage(m);
  }
  if (err) {
    zlog::Printf("Write error, birpc {}\n", err.text());
    report(run, err);
    return false;
  }
  if (m.Ticket) m.Ticket->Written();
  writeStat.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool Endpoint::sendOn(const std::shared_ptr<Run>& run, Message m, Way way) {
  bool direct =
      way != Way::Queue && PayloadSize(m) <= kDirectMax && !run->failing && !run->stopped && hasCodec(run);
  {
    std::lock_guard lk(run->wmu);
    if (direct && run->queued == 0 && !run->writing) {
      // Handed to the connection under the lock, so nothing queued later
      // overtakes it.
      if (writeAsync(run, m, kAsyncBacklog)) return true;
      if (way == Way::NoWait) {
        direct = false;
        ++run->queued;
      } else {
        run->writing = true;
      }
    } else {
      direct = false;
      ++run->queued;
    }
  }
  if (!direct) {
    if (run->writeCh->Send(std::move(m))) return true;
    std::lock_guard lk(run->wmu);
    --run->queued;
    return false;
  }
  // The connection is idle: written here, without waking the writer. What
  // is sent meanwhile queues behind it.
  writeOne(run, m);
  m = Message{};  // the ticket settles before the sender goes on
  {
    std::lock_guard lk(run->wmu);
    run->writing = false;
  }
  run->wcv.notify_all();
  return true;
}

bool Endpoint::hasCodec(const std::shared_ptr<Run>& run) {
  std::lock_guard lk(codecMu_);
  return run->bound && codec_ == run->bound;
}

bool Endpoint::trySendOn(const std::shared_ptr<Run>& run, Message m) {
  {
    std::lock_guard lk(run->wmu);
    ++run->queued;
  }
  if (run->writeCh->TrySend(std::move(m))) return true;
  std::lock_guard lk(run->wmu);
  --run->queued;
  return false;
}

void Endpoint::writer(std::shared_ptr<Run> run) {
  for (;;) {
    auto m = run->writeCh->Recv();
    if (!m || run->stopped) break;
    {
      // A sender may be writing the message before this one.
      std::unique_lock lk(run->wmu);
      run->wcv.wait(lk, [&] { return !run->writing; });
      run->writing = true;
    }
    bool ok = writeOne(run, *m);
    m.reset();
    {
      std::lock_guard lk(run->wmu);
      run->writing = false;
      --run->queued;
    }
    run->wcv.notify_all();
    // After a failure nothing more is written by this run: what is sent
    // later queues (the queued count stays up) and is dropped with the
    // queue.
    if (!ok) break;
  }
}

void Endpoint::timer(std::shared_ptr<Run> run) {
  for (;;) {
    {
      std::unique_lock lk(run->mu);
      if (run->cv.wait_for(lk, opts_.tick, [&] { return run->stopped.load(); })) break;
    }
    expire();
    // Replies owed while this connection's queue was full go now.
    if (!run->failing && !run->stopped) sendOwedReplies(run);
  }
}

zerr::Error Endpoint::Serve(const std::function<void()>& started) {
  auto run = std::make_shared<Run>();
  std::shared_ptr<Run> old;
  {
    std::lock_guard lk(runMu_);
    run->id = ++runSeq_;
    run->bound = GetCodec();
    old = run_;
    run_ = run;
    runNow_ = run->id;
  }
  runCv_.notify_all();
  // Anything still queued for an earlier run is dropped with its queues
  // (its replies learn that from their parts' tickets).
  if (old) old->writeCh->CloseAndDrain();
  resendSuspects(run, old);
  sendOwedReplies(run);
  if (started) started();
  const auto start = opts_.startThread ? opts_.startThread : StartDetached;
  using Task = void (*)(Endpoint&, std::shared_ptr<Run>&, TaskEnd&);
  for (Task task : {Task{[](Endpoint& ep, std::shared_ptr<Run>& r, TaskEnd& e) { ep.reader(r, e); }},
                    Task{[](Endpoint& ep, std::shared_ptr<Run>& r, TaskEnd&) { ep.writer(r); }},
                    Task{[](Endpoint& ep, std::shared_ptr<Run>& r, TaskEnd&) { ep.timer(r); }}}) {
    if (!start(counted(run, task))) {
      run->tasks->End();
      report(run, zerr::Error::Msg("birpc: cannot start a thread for the connection"));
    }
  }

  // The reader handles what it reads itself; the run goes on until a
  // failure closes the read queue.
  while (run->readCh->Recv()) {
  }

  zerr::Error failure;
  std::shared_ptr<Codec> readerCodec;
  {
    std::lock_guard lk(run->mu);
    failure = run->failure;
    readerCodec = run->readerCodec;
    run->stopped = true;
    run->cv.notify_all();
  }
  run->writeCh->CloseAndDrain();
  run->readCh->CloseAndDrain();
  {
    std::lock_guard lk(codecMu_);
    codecCv_.notify_all();
  }
  // A reader still blocked on a connection whose writer failed would keep this
  // run alive: the connection is dead either way, so close it.
  if (readerCodec) (void)readerCodec->Close();  // the run already ends with its own failure
  run->tasks->WaitNone();
  return failure;
}

// ---- serving requests -----------------------------------------------------

void Endpoint::dispatch(Message m, const std::shared_ptr<Run>& run) {
  auto method = registry_->Lookup(m.Func);
  if (!method) {
    m.Err = Error{"No such function."};
    m.Func.clear();
    m.Args.reset();
    m.Result.reset();
    m.More = -1;
    queue(std::move(m));
    return;
  }
  if (startTask(run, std::move(method), m, false)) return;
  Head head{m.Dst, m.ID, m.Type};
  // Every task is busy (or none can be made): answer now rather than queue.
  zlog::Printf("birpc: {} {}\n", kNoTask, head.id);
  Message r;
  r.Dst = head.dst;
  r.Type = std::move(head.type);
  r.ID = head.id;
  r.More = -1;
  r.Err = Error{kNoTask};
  queue(std::move(r));
}

bool Endpoint::startTask(const std::shared_ptr<Run>& run, std::shared_ptr<const Method> method, Message& req,
                         bool idleOnly) {
  if (!takeRequestSlot()) return false;
  // The request moves to the task only once a thread has taken it.
  auto held = std::make_shared<Message>(std::move(req));
  auto task = counted(run, [method = std::move(method), held](Endpoint& ep, std::shared_ptr<Run>& r, TaskEnd& e) {
    ep.execute(method, std::move(*held), r, e);
  });
  if (idleOnly ? pool_.TryRunIdle(std::move(task)) : pool_.TryRun(std::move(task))) return true;
  run->tasks->End();
  freeRequestSlot();
  req = std::move(*held);
  return false;
}

// The reply state of one streamed request.
struct Endpoint::ReplyState final : Responder {
  Endpoint& ep;
  std::shared_ptr<Run> run;  // the run that carried the request
  std::int64_t dst;
  std::uint64_t id;
  std::int64_t counter = 0;
  bool partialClosed = false;
  std::optional<std::string> final;
  bool broken = false;
  std::size_t partials = 0;  // partial parts queued
  std::shared_ptr<Delivery> delivery = std::make_shared<Delivery>();
  std::int64_t window = 0;  // the caller's window (0: none)
  std::shared_ptr<CreditGate> gate;

  ReplyState(Endpoint& e, std::shared_ptr<Run> r, const Message& req)
      : ep(e), run(std::move(r)), dst(req.Dst), id(req.ID) {}
  ~ReplyState() {
    if (!gate) return;
    std::lock_guard lk(ep.gatesMu_);
    auto it = ep.gates_.find({dst, id});
    if (it != ep.gates_.end() && it->second == gate) ep.gates_.erase(it);
  }

  // Honours the caller's window from now on.
  void openWindow(std::int64_t w) {
    window = w;
    gate = std::make_shared<CreditGate>();
    std::lock_guard lk(ep.gatesMu_);
    ep.gates_[{dst, id}] = gate;
  }

  // Waits until the window has room for charge bytes (or holds nothing).
  // False when the reply can no longer reach the caller, or when the caller
  // gave nothing back for two ticks while the producer waited: it no longer
  // takes parts (its expiry has passed, or it went away).
  bool waitCredit(std::int64_t charge) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    std::unique_lock lk(gate->mu);
    // Compared as a difference: a hostile caller's window near the int64
    // limit must not overflow the sum (inflight is never negative).
    while (gate->inflight > 0 && charge > window - gate->inflight) {
      if (gone() || lostAny()) return false;
      if (Clock::now() - std::max(start, gate->lastCredit) >= 2 * ep.opts_.tick) {
        zlog::Printf("birpc: reply {} ended: its caller gave no window back for {} ms\n", id,
                     std::chrono::duration_cast<std::chrono::milliseconds>(2 * ep.opts_.tick).count());
        return false;
      }
      gate->cv.wait_for(lk, std::chrono::milliseconds(50));
    }
    gate->inflight += charge;
    return true;
  }

  // Partial parts stay on the connection that carried the request: on a
  // replaced connection the caller could not tell that parts are missing.
  bool gone() const { return run->failing || run->stopped || ep.runNow_.load() != run->id; }

  bool PartialRaw(std::string json) override {
    if (broken) return false;
    if (gone() || lostAny()) {
      broken = true;
      return false;
    }
    std::int64_t charge = 0;
    if (gate) {
      charge = std::max<std::int64_t>(static_cast<std::int64_t>(json.size()),
                                      window / kWindowParts + (window % kWindowParts != 0));
      if (!waitCredit(charge)) {
        broken = true;
        return false;
      }
    }
    ++counter;
    Message m;
    m.Dst = dst;
    m.ID = id;
    m.Result = std::move(json);
    m.More = counter;
    m.Credit = charge;
    m.Ticket = std::make_shared<PartTicket>(delivery);
    ++partials;
    if (!ep.sendOn(run, std::move(m), Way::Direct)) {
      broken = true;
      return false;
    }
    return true;
  }
  void FinalRaw(std::string json) override {
    ++counter;
    final = std::move(json);
  }
  bool WaitUnsent(std::size_t n) override {
    std::unique_lock lk(delivery->mu);
    while (delivery->queued > n) {
      if (broken || delivery->lost || gone()) return false;
      delivery->cv.wait_for(lk, std::chrono::milliseconds(50));
    }
    return !broken && !delivery->lost;
  }
  void ClosePartial() override {
    if (!partialClosed) {
      partialClosed = true;
      ++counter;
    }
  }
  Endpoint& Ep() override { return ep; }

 private:
  bool lostAny() const {
    std::lock_guard lk(delivery->mu);
    return delivery->lost;
  }
};

namespace {
Message InterruptedReply(std::int64_t dst, std::uint64_t id, const std::string& type) {
  Message m;
  m.Dst = dst;
  m.Type = type;
  m.ID = id;
  m.More = -1;
  m.Err = Error{kInterrupted};
  return m;
}
}  // namespace

void Endpoint::execute(std::shared_ptr<const Method> method, Message req, std::shared_ptr<Run> run,
                       TaskEnd& leaveRun) {
  {
    ReplyState state(*this, run, req);
    if (method->streamed) TaskPool::Linger();  // a stream lasts; others need not wait for it
    if (method->streamed && req.Window > 0) state.openWindow(req.Window);
    std::string result;
    zerr::Error err = method->invoke(req, result, state);

    // The final part is decided once every partial part is on the connection
    // or known lost (a run that ends drops its queue before it waits for its
    // tasks, so this wait ends with the run at the latest).
    bool lost = false;
    if (method->streamed) lost = !state.delivery->Settle() || state.broken;

    Message reply = std::move(req);
    reply.Func.clear();
    reply.Args.reset();
    reply.More = -1;
    if (err) {
      reply.Err = Error{err.text()};
    } else if (!method->streamed) {
      reply.Result = std::move(result);
    } else if (lost) {
      reply.Err = Error{kInterrupted};
    } else if (!state.final) {
      reply.Err = Error{"Unexpected error while reading file"};
    } else {
      reply.Result = std::move(*state.final);
    }
    // The request's own work is done: its slot goes before the final part,
    // so a caller that sends its next request on this reply finds it free
    // (the thread only sees the part onto the connection from here).
    freeRequestSlot();
    // A small single reply: the task goes on without waiting for its write.
    if (!method->streamed && PayloadSize(reply) <= kSingleMax && holdSingle(HeldSize(reply))) {
      sendSingle(run, std::move(reply));
      return;
    }
    // After partial parts, the final part follows them on their connection:
    // over another one, the caller could not tell whether all arrived.
    deliverFinal(std::move(reply), method->streamed, lost, state.partials > 0 ? run : nullptr, leaveRun);
  }
}

bool Endpoint::holdSingle(std::size_t bytes) {
  std::size_t n = singleBudget_->load(std::memory_order_relaxed);
  do {
    if (n + bytes > kSingleBudget) return false;
  } while (!singleBudget_->compare_exchange_weak(n, n + bytes, std::memory_order_relaxed));
  return true;
}

// Rides on a small single reply and holds its copy (counted in the
// endpoint's budget): one that never gets out is owed to the next
// connection (Endpoint::oweReply).
struct Endpoint::SingleTicket final : WriteTicket {
  std::weak_ptr<Endpoint> ep;
  std::shared_ptr<std::atomic<std::size_t>> budget;
  std::size_t bytes = 0;
  std::uint64_t runId = 0;
  std::chrono::steady_clock::time_point since;  // when the reply was first ready
  std::optional<Message> reply;                 // kept for a second try
  std::atomic<bool> written{false};

  void Written() override { written = true; }
  ~SingleTicket() override {
    if (!written && reply) {
      if (auto e = ep.lock()) {
        // The copy goes on with the owed entry, still counted.
        e->oweReply(runId, std::move(*reply), since, bytes);
        return;
      }
    }
    budget->fetch_sub(bytes, std::memory_order_relaxed);
  }
};

void Endpoint::sendSingle(const std::shared_ptr<Run>& run, Message reply) {
  const std::size_t bytes = HeldSize(reply);
  // Over the run that carried the request, or the current one; when
  // neither takes it, the ticket goes unwritten and the reply is owed.
  auto now = currentRun();
  auto to = (run->failing || run->stopped) && now ? now : run;
  sendHeld(to, std::move(reply), std::chrono::steady_clock::now(), bytes);
}

void Endpoint::sendHeld(const std::shared_ptr<Run>& run, Message reply, std::chrono::steady_clock::time_point since,
                        std::size_t bytes) {
  auto ticket = std::make_shared<SingleTicket>();
  ticket->ep = weak_from_this();
  ticket->budget = singleBudget_;
  ticket->bytes = bytes;
  ticket->runId = run->id;
  ticket->since = since;
  ticket->reply = reply;  // a small copy
  ticket->reply->Ticket.reset();
  reply.Ticket = std::move(ticket);
  // Never waits for room here (this may run on a network thread or
  // inside a queue's drain): what does not fit is owed.
  if (run->failing || run->stopped) return;
  if (writeAsync(run, reply, kAsyncBacklog)) return;
  (void)trySendOn(run, std::move(reply));
}

void Endpoint::oweReply(std::uint64_t runId, Message reply, std::chrono::steady_clock::time_point since,
                        std::size_t bytes) {
  reply.Ticket.reset();
  std::shared_ptr<Run> now;
  {
    std::lock_guard lk(owedMu_);
    const auto t = std::chrono::steady_clock::now();
    // Oldest first, near enough: what its callers no longer wait for goes.
    std::size_t expired = 0;
    while (!owed_.empty() && t - owed_.front().since > 2 * opts_.tick) {
      singleBudget_->fetch_sub(owed_.front().bytes, std::memory_order_relaxed);
      owed_.pop_front();
      ++expired;
    }
    const bool late = t - since > 2 * opts_.tick;
    if (late) {
      singleBudget_->fetch_sub(bytes, std::memory_order_relaxed);
      ++expired;
    }
    if (expired > 0)
      zlog::Printf("birpc: {} replies dropped: no connection carried them within {} ms\n", expired,
                   std::chrono::duration_cast<std::chrono::milliseconds>(2 * opts_.tick).count());
    if (late) return;
    now = currentRun();
    if (!now || now->id <= runId || now->failing || now->stopped) {
      // The connection that lost it is still the latest (or took no more):
      // the next one, or the current one's next tick, takes it.
      owed_.push_back(Owed{std::move(reply), since, bytes});
      return;
    }
  }
  // A later connection is up: it takes the reply now, with a ticket of its
  // own.
  sendHeld(now, std::move(reply), since, bytes);
}

void Endpoint::sendOwedReplies(const std::shared_ptr<Run>& run) {
  std::deque<Owed> out;
  {
    std::lock_guard lk(owedMu_);
    if (owed_.empty()) return;
    out.swap(owed_);
  }
  const auto t = std::chrono::steady_clock::now();
  for (auto& o : out) {
    // Past its caller's expiry (oweReply drops it, with a line) or the run
    // ended meanwhile: the entry goes back for the next one.
    if (t - o.since > 2 * opts_.tick || run->failing || run->stopped) {
      oweReply(run->id, std::move(o.reply), o.since, o.bytes);
      continue;
    }
    sendHeld(run, std::move(o.reply), o.since, o.bytes);
  }
}

std::shared_ptr<Endpoint::Run> Endpoint::waitLiveRun(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(runMu_);
  std::shared_ptr<Run> live;
  runCv_.wait_until(lk, deadline, [&] {
    if (run_ && !run_->failing && !run_->stopped) live = run_;
    return live != nullptr;
  });
  return live;
}

void Endpoint::deliverFinal(Message reply, bool streamed, bool lost, std::shared_ptr<Run> bound,
                            TaskEnd& leaveRun) {
  const Head head{reply.Dst, reply.ID, reply.Type};
  const auto deadline = std::chrono::steady_clock::now() + 2 * opts_.tick;
  if (lost) reply = InterruptedReply(head.dst, head.id, head.type);
  for (;;) {
    auto run = currentRun();
    if (bound && (run != bound || run->failing || run->stopped)) {
      // The connection that carried the partial parts is gone: what it had
      // taken may not have arrived.
      reply = InterruptedReply(head.dst, head.id, head.type);
    }
    bound = nullptr;
    if (!run || run->failing || run->stopped) {
      // Wait for the next connection without holding up the end of the
      // run that carried the request.
      leaveRun();
      TaskPool::Linger();  // no request need wait for this one meanwhile
      run = waitLiveRun(deadline);
      if (!run) {
        // The caller's expiry has passed: it no longer waits.
        zlog::Printf("birpc: reply {} dropped: no connection to carry it\n", head.id);
        return;
      }
    }
    auto d = std::make_shared<Delivery>();
    auto ticket = std::make_shared<PartTicket>(d);
    if (streamed) {
      ticket->ep = weak_from_this();
      ticket->runId = run->id;
      ticket->head = head;
    }
    reply.Ticket = std::move(ticket);
    sendOn(run, std::move(reply), Way::Direct);
    if (d->Settle()) return;
    // It never went out: the caller hears that the reply was cut.
    reply = InterruptedReply(head.dst, head.id, head.type);
  }
}

void Endpoint::sendFollowUp(const std::shared_ptr<Run>& run, Head head) {
  auto m = InterruptedReply(head.dst, head.id, head.type);
  auto t = std::make_shared<PartTicket>(std::make_shared<Delivery>());
  t->ep = weak_from_this();
  t->runId = run->id;
  t->head = std::move(head);
  m.Ticket = std::move(t);
  // Not sent: the entry stays owed and goes over the next run.
  (void)trySendOn(run, std::move(m));
}

void Endpoint::finalWritten(std::uint64_t runId, const Head& head) {
  std::shared_ptr<Run> now;
  {
    std::lock_guard lk(recentMu_);
    const auto t = std::chrono::steady_clock::now();
    std::erase_if(recent_, [&](const Recent& r) {
      return t - r.at > 2 * opts_.tick || (r.head.dst == head.dst && r.head.id == head.id);
    });
    while (recent_.size() >= kRecentMax) recent_.pop_front();
    if (runId < sweptBelow_) {
      // Written on a connection that was already replaced: follow it up at
      // once over the current one, and again over the next until it is out.
      recent_.push_back(Recent{sweptBelow_, head, t, true});
      now = currentRun();
      if (now && now->id != sweptBelow_) now = nullptr;
    } else {
      recent_.push_back(Recent{runId, head, t});
    }
  }
  // Sent without the lock: a follow-up that does not go out is simply left
  // owed.
  if (now && !now->failing && !now->stopped) sendFollowUp(now, head);
}

void Endpoint::resendSuspects(const std::shared_ptr<Run>& run, const std::shared_ptr<Run>& old) {
  auto failedAt = std::chrono::steady_clock::now();
  if (old) {
    std::lock_guard lk(old->mu);
    if (old->failed) failedAt = old->failedAt;
  }
  const auto since = failedAt - std::min<std::chrono::steady_clock::duration>(kSuspectWindow, 2 * opts_.tick);
  std::vector<Head> heads;
  {
    std::lock_guard lk(recentMu_);
    const auto now = std::chrono::steady_clock::now();
    sweptBelow_ = run->id;
    // Suspects (and follow-ups still owed) become owed by this run until
    // their follow-up is written; the rest got through.
    std::erase_if(recent_, [&](Recent& r) {
      if (r.runId >= run->id) return false;
      if (now - r.at > 2 * opts_.tick || !(r.owed || r.at >= since)) return true;
      r.runId = run->id;
      r.owed = true;
      heads.push_back(r.head);
      return false;
    });
  }
  if (heads.empty()) return;
  // Runs end only by a failure of their connection: what it carried last may
  // not have arrived. Where it did, the caller drops these as stray replies.
  zlog::Printf("birpc: {} replies written shortly before the connection failed are followed by \"{}\"\n",
               heads.size(), kInterrupted);
  for (auto& h : heads) sendFollowUp(run, std::move(h));
}

// ---- calling ----------------------------------------------------------------

std::shared_ptr<ECall> Endpoint::CallAsync(const std::string& fn, std::optional<std::string> argsJson,
                                           zchan::ChanPtr<Reply> done) {
  if (!done) done = zchan::MakeChan<Reply>(10);
  return callAsync(fn, std::move(argsJson), std::move(done), false);
}

std::shared_ptr<ECall> Endpoint::callAsync(const std::string& fn, std::optional<std::string> argsJson,
                                           zchan::ChanPtr<Reply> done, bool firstOnly, std::int64_t window) {
  if (done->capacity() == 0) {
    zlog::Print("birpc: done channel is unbuffered");
    std::exit(1);
  }
  auto call = std::make_shared<ECall>(fn, argsJson, std::move(done), firstOnly);
  if (tFirstPartBy && !tFirstPartBy->answered.load()) {
    call->firstBy_ = tFirstPartBy->at;
    call->scope_ = tFirstPartBy;
  }
  call->ep_ = weak_from_this();
  call->window_ = std::max<std::int64_t>(window, 0);
  Message m;
  m.Func = fn;
  m.Args = std::move(argsJson);
  m.More = 0;
  m.Window = call->window_;
  {
    std::lock_guard lk(clientMu_);
    ++seq_;
    m.Dst = 0;
    m.ID = seq_;
    call->id_ = seq_;
    pending_[seq_] = call;
    pendingChanged();
  }
  std::uint64_t id = m.ID;
  auto run = currentRun();
  // A call bound by a first-part deadline never writes itself: written
  // here, it could wait on a stuck connection well past its deadline.
  const Way way = call->firstBy_ ? Way::NoWait : Way::Direct;
  if (!run || !sendOn(run, std::move(m), way)) {
    // No connection run to carry the request: fail now rather than wait for
    // an expiry that no timer would ever bring.
    std::lock_guard lk(clientMu_);
    if (pending_.erase(id)) {
      pendingChanged();
      call->failLocked(zerr::Error::Transport("Connection closed \n"));
    }
  }
  return call;
}

void Endpoint::Send(Message m) {
  if (auto run = currentRun()) sendOn(run, std::move(m), Way::Direct);
}

void Endpoint::sendCredit(std::int64_t dst, std::uint64_t id, std::int64_t n) {
  Message m;
  m.Dst = dst;
  m.ID = id;
  m.More = 0;
  m.Credit = n;
  Send(std::move(m));
}

void Endpoint::takeCredit(const Message& m) {
  std::shared_ptr<CreditGate> g;
  {
    std::lock_guard lk(gatesMu_);
    auto it = gates_.find({m.Dst, m.ID});
    if (it == gates_.end()) return;  // the reply has ended meanwhile
    g = it->second;
  }
  {
    std::lock_guard lk(g->mu);
    g->inflight = std::max<std::int64_t>(0, g->inflight - m.Credit);
    g->lastCredit = std::chrono::steady_clock::now();
  }
  g->cv.notify_all();
}

void Endpoint::queue(Message m) {
  auto run = currentRun();
  if (!run) return;
  // A lone answer: no order to keep with other messages, so it may go
  // straight to the connection, which the reading thread never waits for,
  // up to the connection's bound: a peer that sends and does not read
  // meets the writer's queue, and the reading waits for its room.
  if (!run->failing && !run->stopped && writeAsync(run, m, kAsyncBacklog)) return;
  if (trySendOn(run, m)) return;
  sendOn(run, std::move(m), Way::Queue);
}

zerr::Error Endpoint::takeAnswer(Message& m) {
  // Credit for one of our producers is never a reply, though it has no
  // function name and may carry the id of one of our own calls.
  if (m.IsCredit()) {
    takeCredit(m);
    return {};
  }
  return matchReply(m);
}

zerr::Error Endpoint::matchReply(Message& m) {
  std::shared_ptr<ECall> call;
  const bool last = m.More == -1;
  {
    std::lock_guard lk(clientMu_);
    auto it = pending_.find(m.ID);
    if (it == pending_.end()) return zerr::Error::Msg("Server responded with unknown seq " + std::to_string(m.ID));
    call = it->second;
    call->tic_ = 0;
    call->answered_ = true;
    if (call->scope_) call->scope_->answered.store(true);
    if (last) {
      pending_.erase(it);
      pendingChanged();
    }

    Reply part;
    part.More = m.More;
    // The marker of a reply cut on its way is this protocol's own, not a
    // peer's answer.
    if (m.Err) part.Err = m.Err->Msg == kInterrupted ? zerr::Error::Transport(m.Err->Msg) : zerr::Error::Msg(m.Err->Msg);
    else part.Result = std::move(m.Result);
    // Only a call that advertised a window gives anything back: a producer
    // that charges another call gets no credit messages.
    if (call->window_ > 0 && m.Credit > 0 && m.More > 0) {
      part.credit = m.Credit;
      call->creditDst_.store(m.Dst);
    }

    // Queued under the lock, so the parts of a call keep their order; its
    // caller is woken after it (below): other callers wait for this lock.
    if (!call->Done->TrySendQuiet(std::move(part), last)) {
      if (call->firstOnly_) {
        // Only the first part of a Call is read; later ones may go.
        if (last) call->Done->Close();
      } else {
        // The caller would otherwise see a reply with a hole in it.
        if (!last) {
          pending_.erase(m.ID);
          pendingChanged();
        }
        call->failLocked(zerr::Error::Msg("reply parts overflowed the caller's queue of " +
                                          std::to_string(call->Done->capacity())));
      }
      return {};
    }
  }
  wakes_.Hand(WakeJob{call->Done, last});
  return {};
}

void Endpoint::expire() {
  std::lock_guard lk(clientMu_);
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (++it->second->tic_ > 1) {
      // Logged and out of the table before its caller hears of it: the
      // caller may count what is still pending, or read the log, as soon as
      // it wakes.
      auto call = it->second;
      zlog::Printf("{} {} timing out entry {} {} {}", call->Func, call->Args.value_or("null"), it->first,
                   readStat.load(), writeStat.load());
      it = pending_.erase(it);
      pendingChanged();
      call->failLocked(zerr::Error::Timeout());
    } else {
      ++it;
    }
  }
}

void Endpoint::expireUnanswered(std::uint64_t id) {
  std::lock_guard lk(clientMu_);
  auto it = pending_.find(id);
  if (it == pending_.end() || it->second->answered_) return;  // settled meanwhile: Recv takes what came
  auto call = it->second;
  zlog::Printf("{} {} timing out entry {} {} {}", call->Func, call->Args.value_or("null"), id, readStat.load(),
               writeStat.load());
  pending_.erase(it);
  pendingChanged();
  call->failLocked(zerr::Error::Timeout());
}

}  // namespace birpc
