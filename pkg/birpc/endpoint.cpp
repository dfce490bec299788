#include "pkg/birpc/endpoint.h"

#include <malloc.h>

#include <cstdlib>
#include <thread>

#include "pkg/util/zlog/log.h"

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

namespace {
const char* kInterrupted = "reply interrupted: the connection that carried it was replaced";
}

// One Serve run: its queues, its tasks and its first failure.
struct Endpoint::Run {
  std::uint64_t id = 0;
  zchan::ChanPtr<Message> readCh = zchan::MakeChan<Message>(kQueueCap);
  zchan::ChanPtr<Message> writeCh = zchan::MakeChan<Message>(kQueueCap);
  std::atomic<bool> stopped{false};

  std::mutex mu;
  std::condition_variable cv;
  int running = 0;          // tasks of this run still going
  bool failed = false;      // a failure was reported
  zerr::Error failure;      // the first one
  std::shared_ptr<Codec> readerCodec;
  // The connection this run serves (guarded by the endpoint's codecMu_):
  // the codec in place when Serve started, or else the first one set after.
  std::shared_ptr<Codec> bound;

  void taskStart() {
    std::lock_guard lk(mu);
    ++running;
  }
  void taskEnd() {
    std::lock_guard lk(mu);
    if (--running == 0) cv.notify_all();
  }
};

// ---- ECall ----------------------------------------------------------------

std::optional<Reply> ECall::Recv() {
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
    : registry_(registry ? std::move(registry) : DefaultRegistry()), opts_(opts), codec_(std::move(codec)) {}

Endpoint::~Endpoint() = default;

std::shared_ptr<Endpoint> Endpoint::New(std::shared_ptr<Codec> codec, std::shared_ptr<Registry> registry,
                                        EndpointOptions opts) {
  return std::shared_ptr<Endpoint>(new Endpoint(std::move(codec), std::move(registry), opts));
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

std::size_t Endpoint::PendingCount() const {
  std::lock_guard lk(clientMu_);
  return pending_.size();
}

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
  }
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

void Endpoint::reader(std::shared_ptr<Run> run) {
  // A run serves one connection. Once its codec is reset or replaced the run
  // is over, even when the reader was between two messages and so never saw
  // its read fail; a reader that started late must not take the next
  // connection's frames (its handshake, say) for its own.
  for (;;) {
    std::shared_ptr<Codec> codec = runCodec(run);
    if (!codec) {
      if (run->stopped) break;
      auto err = zerr::Error::Msg("use of closed network connection");
      zlog::Printf("Read error, birpc {}\n", err.text());
      report(run, err);
      break;
    }
    {
      std::lock_guard lk(run->mu);
      run->readerCodec = codec;
    }
    Message m;
    if (auto err = codec->ReadMessage(m)) {
      zlog::Printf("Read error, birpc {}\n", err.text());
      report(run, err);
      break;
    }
    readStat.fetch_add(1, std::memory_order_relaxed);
    if (!run->readCh->Send(std::move(m))) break;
  }
  run->taskEnd();
}

void Endpoint::writer(std::shared_ptr<Run> run) {
  for (;;) {
    auto m = run->writeCh->Recv();
    if (!m || run->stopped) break;
    // Taken: a producer that waits for its parts to leave the queue may
    // prepare the next one while this one is written.
    m->Sent.reset();
    // What was queued for this run goes to its own connection only.
    std::shared_ptr<Codec> codec = runCodec(run);
    if (!codec) {
      if (run->stopped) break;
      report(run, zerr::Error::Msg("use of closed network connection"));
      break;
    }
    zerr::Error err;
    {
      std::lock_guard lk(EpMu);
      err = codec->WriteMessage(*m);
    }
    if (err) {
      zlog::Printf("Write error, birpc {}\n", err.text());
      report(run, err);
      break;
    }
    writeStat.fetch_add(1, std::memory_order_relaxed);
  }
  run->taskEnd();
}

void Endpoint::timer(std::shared_ptr<Run> run) {
  for (;;) {
    {
      std::unique_lock lk(run->mu);
      if (run->cv.wait_for(lk, opts_.tick, [&] { return run->stopped.load(); })) break;
    }
    expire();
  }
  run->taskEnd();
}

zerr::Error Endpoint::Serve(const std::function<void()>& started) {
  auto run = std::make_shared<Run>();
  {
    std::lock_guard lk(runMu_);
    run->id = ++runSeq_;
    run->bound = GetCodec();
    auto old = run_;
    run_ = run;
    // Anything still queued for an earlier run is dropped with its queues.
    if (old) old->writeCh->CloseAndDrain();
  }
  if (started) started();
  auto self = shared_from_this();
  run->taskStart();
  std::thread([self, run] { self->reader(run); }).detach();
  run->taskStart();
  std::thread([self, run] { self->writer(run); }).detach();
  run->taskStart();
  std::thread([self, run] { self->timer(run); }).detach();

  while (auto m = run->readCh->Recv()) {
    if (m->IsRequest()) {
      dispatch(std::move(*m), run);
    } else if (auto err = matchReply(*m)) {
      std::string js = MarshalMessage(*m);
      if (js.size() > 128) js.resize(128);
      zlog::Printf("Endpoint Serve Error {} {} \n", err.text(), js);
    }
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
  if (readerCodec) readerCodec->Close();
  {
    std::unique_lock lk(run->mu);
    run->cv.wait(lk, [&] { return run->running == 0; });
  }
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
    Send(std::move(m));
    return;
  }
  run->taskStart();
  auto self = shared_from_this();
  std::thread([self, method = std::move(method), m = std::move(m), run]() mutable {
    self->execute(std::move(method), std::move(m), run);
    run->taskEnd();
  }).detach();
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

  // Partial parts of this reply still queued for writing.
  struct Unsent {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t n = 0;
  };
  std::shared_ptr<Unsent> unsent = std::make_shared<Unsent>();

  ReplyState(Endpoint& e, std::shared_ptr<Run> r, const Message& req)
      : ep(e), run(std::move(r)), dst(req.Dst), id(req.ID) {}

  bool PartialRaw(std::string json) override {
    if (broken) return false;
    // Partial parts stay on the connection that carried the request: on a
    // replaced connection the caller could not tell that parts are missing.
    if (run->stopped || ep.currentRun() != run) {
      broken = true;
      return false;
    }
    ++counter;
    Message m;
    m.Dst = dst;
    m.ID = id;
    m.Result = std::move(json);
    m.More = counter;
    {
      std::lock_guard lk(unsent->mu);
      ++unsent->n;
    }
    m.Sent = std::shared_ptr<void>(nullptr, [u = unsent](void*) {
      std::lock_guard lk(u->mu);
      --u->n;
      u->cv.notify_all();
    });
    if (!run->writeCh->Send(std::move(m))) {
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
    std::unique_lock lk(unsent->mu);
    while (unsent->n > n) {
      if (broken || run->stopped || ep.currentRun() != run) return false;
      unsent->cv.wait_for(lk, std::chrono::milliseconds(50));
    }
    return !broken;
  }
  void ClosePartial() override {
    if (!partialClosed) {
      partialClosed = true;
      ++counter;
    }
  }
  Endpoint& Ep() override { return ep; }
};

void Endpoint::execute(std::shared_ptr<const Method> method, Message req, std::shared_ptr<Run> run) {
  ReplyState state(*this, run, req);
  std::string result;
  zerr::Error err = method->invoke(req, result, state);

  Message reply = std::move(req);
  reply.Func.clear();
  reply.Args.reset();
  reply.More = -1;
  if (err) {
    reply.Err = Error{err.text()};
  } else if (!method->streamed) {
    reply.Result = std::move(result);
  } else if (state.broken) {
    reply.Err = Error{kInterrupted};
  } else if (!state.final) {
    reply.Err = Error{"Unexpected error while reading file"};
  } else {
    reply.Result = std::move(*state.final);
  }
  Send(std::move(reply));
}

// ---- calling ----------------------------------------------------------------

std::shared_ptr<ECall> Endpoint::CallAsync(const std::string& fn, std::optional<std::string> argsJson,
                                           zchan::ChanPtr<Reply> done) {
  if (!done) done = zchan::MakeChan<Reply>(10);
  return callAsync(fn, std::move(argsJson), std::move(done), false);
}

std::shared_ptr<ECall> Endpoint::callAsync(const std::string& fn, std::optional<std::string> argsJson,
                                           zchan::ChanPtr<Reply> done, bool firstOnly) {
  if (done->capacity() == 0) {
    zlog::Print("birpc: done channel is unbuffered");
    std::exit(1);
  }
  auto call = std::make_shared<ECall>(fn, argsJson, std::move(done), firstOnly);
  Message m;
  m.Func = fn;
  m.Args = std::move(argsJson);
  m.More = 0;
  {
    std::lock_guard lk(clientMu_);
    ++seq_;
    m.Dst = 0;
    m.ID = seq_;
    pending_[seq_] = call;
  }
  std::uint64_t id = m.ID;
  auto run = currentRun();
  if (!run || !run->writeCh->Send(std::move(m))) {
    // No connection run to carry the request: fail now rather than wait for
    // an expiry that no timer would ever bring.
    std::lock_guard lk(clientMu_);
    if (pending_.erase(id)) call->failLocked(zerr::Error::Msg("Connection closed \n"));
  }
  return call;
}

void Endpoint::Send(Message m) {
  if (auto run = currentRun()) run->writeCh->Send(std::move(m));
}

zerr::Error Endpoint::matchReply(Message& m) {
  std::lock_guard lk(clientMu_);
  auto it = pending_.find(m.ID);
  if (it == pending_.end()) return zerr::Error::Msg("Server responded with unknown seq " + std::to_string(m.ID));
  auto call = it->second;
  call->tic_ = 0;
  const bool last = m.More == -1;
  if (last) pending_.erase(it);

  Reply part;
  part.More = m.More;
  if (m.Err) part.Err = zerr::Error::Msg(m.Err->Msg);
  else part.Result = std::move(m.Result);

  if (!call->Done->TrySend(std::move(part))) {
    if (call->firstOnly_) {
      // Only the first part of a Call is read; later ones may go.
    } else {
      // The caller would otherwise see a reply with a hole in it.
      if (!last) pending_.erase(m.ID);
      call->failLocked(zerr::Error::Msg("reply parts overflowed the caller's queue of " +
                                        std::to_string(call->Done->capacity())));
      return {};
    }
  }
  if (last) call->Done->Close();
  return {};
}

void Endpoint::expire() {
  std::lock_guard lk(clientMu_);
  for (auto it = pending_.begin(); it != pending_.end();) {
    auto& call = it->second;
    if (++call->tic_ > 1) {
      call->failLocked(zerr::Error::Msg("Timeout"));
      zlog::Printf("{} {} timing out entry {} {} {}", call->Func, call->Args.value_or("null"), it->first,
                   readStat.load(), writeStat.load());
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace birpc
