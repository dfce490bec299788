// A bidirectional RPC endpoint over one connection at a time.
//
// Both ends run the same endpoint: each serves the methods of its registry and
// calls the peer's methods on the same connection. Serve runs once per
// connection; pending calls and sequence numbers belong to the endpoint and
// survive a change of connection, so a reply that arrives over a later
// connection still completes a call made over an earlier one.
//
// Threads: Serve runs on the caller's thread and starts a reader, a writer and
// a timer thread. Small replies (up to 64 KiB) are handed to their callers by
// the connection's own thread as it reads them, without waking the reader,
// and small requests go from there straight to a free task of the pool; the
// reader hands the others to their callers itself, logs stray ones, and runs a
// request on its own thread while the reading goes on on a task of the pool
// (without one free, the request is dispatched to the pool). A request that
// finds no free task is answered with an error at once. A small message, sent
// when nothing is queued or being written, is handed to the connection without
// waiting for its write (WriteMessageAsync; the connection writes such messages
// one after another in the order they came) or, where the codec cannot take it,
// is written by the thread that sends it; otherwise it queues for the writer,
// in order. A single small reply and a lone answer of the reader keep no
// order with other messages: they go straight to the connection whenever it
// takes them, past what waits for the writer. Callers use Call/CallAsync/CallMulti/Send from any thread (never
// from an io_context thread: they may block while a write goes out or the write
// queue is full).
//
// A reply is never presented as complete when part of it was lost. The
// serving side follows every part to the connection: when a part of a
// streamed reply was dropped with its run's queue, failed to write, or went
// to a connection that was replaced, the reply ends with the "interrupted"
// error, sent over the connection current at that moment (waited for up to
// two ticks, the caller's expiry). The final part of a streamed reply that
// was written shortly (15 s) before its connection was found failed may
// still have been lost on the way; it is followed by the "interrupted" error
// over the next connection, which the caller drops (and logs) as a stray
// reply when the final part did arrive. At most 256 such final parts are
// remembered.
//
// Request tasks: at most EndpointOptions::maxTasks requests run at once, on
// a TaskPool whose idle threads end after 30 s. A burst of requests wakes
// only a few threads (TaskPace); tasks that last (the reading, a streamed
// reply, a reply owed to the next connection) say so (TaskPool::Linger) and
// do not count as awake. A producer that waits for reply-window credit
// waits on its own task, never on the connection's reader or writer. When
// Serve returns, no thread of that run still holds the endpoint or the run
// (see counted), except a request whose final part waits, up to two ticks,
// for the next connection. A caller that waits for its reply may spin for
// it first (pkg/util/iospin, wakerelay.h).
//
// Messages are handed to the connection without waiting only while at most
// 256 KiB of it is unwritten; past that they take the writer's bounded
// queue (kQueueCap), so a peer that does not read backs its writers up
// until the connection's write-stall rule closes it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "pkg/birpc/codec.h"
#include "pkg/birpc/message.h"
#include "pkg/birpc/registry.h"
#include "pkg/birpc/rwlock.h"
#include "pkg/birpc/taskpool.h"
#include "pkg/birpc/wakerelay.h"
#include "pkg/util/zchan/chan.h"
#include "pkg/util/zerr/error.h"
#include "pkg/util/zjson/json.h"

namespace birpc {

// Capacity of the read and write queues of one connection run.
inline constexpr std::size_t kQueueCap = 4096;

// A reply window: a caller that advertises one (CallWindowed) lets the
// producer of a streamed reply keep at most that many bytes of partial parts
// unacknowledged; each part takes at least 1/kWindowParts of the window, so
// the caller's queue never holds more than kWindowParts parts. The caller
// gives the bytes back as its consumer takes the parts; the producer waits
// for them (never on the reader or writer of the connection), up to two
// ticks without any, and ends the reply "interrupted" when none come.
inline constexpr std::int64_t kWindowParts = 1000;

// Messages read and written by all endpoints of the process (for log lines).
extern std::atomic<std::uint64_t> readStat;
extern std::atomic<std::uint64_t> writeStat;

// One part of a reply as the caller receives it.
struct Reply {
  zerr::Error Err;                    // the part's error ("Timeout", the peer's msg, ...)
  std::optional<std::string> Result;  // raw JSON of the result
  std::int64_t More = 0;              // 1, 2, 3 ... for partial parts, -1 for the final one
  std::int64_t credit = 0;            // window bytes the part holds (given back when Recv takes it)

  // Decodes the result into target ("Unmarshaling result: ..." on failure).
  template <class T>
  zerr::Error Decode(T& target) const {
    if (Err) return Err;
    if (!Result) return zerr::Error::Msg("birpc.jsonmsg response must set result");
    if (auto err = zjson::Unmarshal(*Result, target)) return zerr::Error::Msg("Unmarshaling result: " + err.text());
    return {};
  }
};

// While one lives, the calls that its thread starts wait for their first
// part until the given time at most (a later expiry is not waited for): one
// without a part by then fails with "Timeout" and leaves the pending calls.
// Parts after the first wait as usual, and so do the calls started after
// one of the scope's calls got a part (the peer is there). Scopes nest; the
// inner one rules.
class FirstPartDeadline {
 public:
  explicit FirstPartDeadline(std::chrono::steady_clock::time_point at);
  ~FirstPartDeadline();
  FirstPartDeadline(const FirstPartDeadline&) = delete;
  FirstPartDeadline& operator=(const FirstPartDeadline&) = delete;

  struct Scope {
    std::chrono::steady_clock::time_point at;
    std::atomic<bool> answered{false};
  };

 private:
  std::shared_ptr<Scope> outer_;
};

// One pending outgoing call.
class ECall {
 public:
  const std::string Func;
  const std::optional<std::string> Args;
  // Delivers the reply parts; closed after the final part or on failure.
  const zchan::ChanPtr<Reply> Done;

  // Next part, waiting for it; nullopt once the reply is complete. A call that
  // failed while its queue was full (too many parts, or expiry) delivers that
  // failure as its last part, so a consumer never mistakes a cut-off reply for
  // a complete one. A call started under a FirstPartDeadline that has no part
  // by then fails with "Timeout" at that moment, as at its expiry.
  std::optional<Reply> Recv();

  // The window this call advertised (0: none).
  std::int64_t Window() const { return window_; }

  ECall(std::string func, std::optional<std::string> args, zchan::ChanPtr<Reply> done, bool firstOnly)
      : Func(std::move(func)), Args(std::move(args)), Done(std::move(done)), firstOnly_(firstOnly) {}

 private:
  friend class Endpoint;
  // Ends the call with err: offered as a part when there is room, else kept for Recv.
  void failLocked(zerr::Error err);
  std::optional<Reply> recvPart();
  // The consumer took a part that held charge bytes of the window.
  void giveBack(std::int64_t charge);

  int tic_ = 0;            // guarded by the endpoint's client mutex
  bool answered_ = false;  // a part arrived; guarded by the endpoint's client mutex
  const bool firstOnly_;   // Call: only the first part matters; later ones may drop
  // Set by callAsync under a FirstPartDeadline; read by the receiving thread.
  std::optional<std::chrono::steady_clock::time_point> firstBy_;
  std::shared_ptr<FirstPartDeadline::Scope> scope_;  // told when a part arrives
  std::weak_ptr<Endpoint> ep_;
  std::uint64_t id_ = 0;
  std::mutex mu_;
  zerr::Error failure_;
  bool failureDelivered_ = false;
  std::int64_t window_ = 0;                // set by callAsync
  std::atomic<std::int64_t> creditDst_{0};  // where credits go: the producer's dst
  std::int64_t owed_ = 0;                  // taken, not yet given back; guarded by mu_
};

// Text of the error that ends a reply that lost a part.
extern const char* const kInterrupted;
// Text of the error that answers a request for which no task was free.
extern const char* const kNoTask;

struct EndpointOptions {
  // Expiry tick: a call without any part for two ticks fails with "Timeout".
  std::chrono::milliseconds tick{std::chrono::seconds(120)};
  // Request tasks at most. A streamed reply holds its task while it runs
  // (with its file open), so this is well above the streams a peer keeps
  // going at once.
  std::size_t maxTasks = 1024;
  // Starts a thread for the task pool; false when none can be made. Empty:
  // zthread::Background(). (Tests inject failures here.)
  std::function<bool(std::function<void()>)> startThread;
};

class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  static std::shared_ptr<Endpoint> New(std::shared_ptr<Codec> codec, std::shared_ptr<Registry> registry,
                                       EndpointOptions opts = {});
  ~Endpoint();

  // Replaces the codec slot (an empty codec is allowed).
  void SetCodec(std::shared_ptr<Codec> codec);
  std::shared_ptr<Codec> GetCodec() const;
  // Closes the current codec, if any; the slot keeps it.
  zerr::Error CloseCodec();

  // Runs the endpoint over the current codec until the connection fails, and
  // returns that failure. started, when given, is called once this run is
  // the endpoint's current one (calls made from then on go out on it).
  zerr::Error Serve(const std::function<void()>& started = {});

  // Sends a request and returns its call at once. done: the queue for the
  // reply parts (capacity 10 when none is given; capacity 0 ends the process).
  std::shared_ptr<ECall> CallAsync(const std::string& fn, std::optional<std::string> argsJson,
                                   zchan::ChanPtr<Reply> done = nullptr);

  // Waits for the first reply part and decodes its result into reply.
  template <class A, class R>
  zerr::Error Call(const std::string& fn, const A& args, R& reply) {
    return FirstReply(*CallFirst(fn, args), reply);
  }
  // Call in two steps, for a caller with other work meanwhile: CallFirst
  // sends the request and returns at once; FirstReply waits for the first
  // reply part and decodes its result into reply.
  template <class A>
  std::shared_ptr<ECall> CallFirst(const std::string& fn, const A& args) {
    return callAsync(fn, zjson::Marshal(args), zchan::MakeChan<Reply>(1), true);
  }
  template <class R>
  static zerr::Error FirstReply(ECall& call, R& reply) {
    auto part = call.Recv();
    if (!part) return zerr::Error::Transport("reply queue closed without a part");
    return part->Decode(reply);
  }

  // A call whose parts (up to 1000 buffered) are taken from the result's
  // Recv until it returns nullopt.
  template <class A>
  std::shared_ptr<ECall> CallMulti(const std::string& fn, const A& args) {
    return callAsync(fn, zjson::Marshal(args), zchan::MakeChan<Reply>(1000), false);
  }

  // As CallMulti, advertising a reply window of window bytes (see
  // kWindowParts). A producer that knows windows answers with parts that
  // say what they take from it, which Recv gives back as it returns them; a
  // producer that does not ignores the window, and the call behaves as
  // CallMulti.
  template <class A>
  std::shared_ptr<ECall> CallWindowed(const std::string& fn, const A& args, std::int64_t window) {
    return callAsync(fn, zjson::Marshal(args), zchan::MakeChan<Reply>(kWindowParts + 1), false, window);
  }

  // Queues a ready message for writing on the current connection.
  void Send(Message m);

  // Held shared around every data write to the codec (the connection orders
  // writes from several threads itself, so they need not wait for one
  // another); the client library holds it exclusively for its session
  // handshake, which waits only for the writes already under way. Control
  // frames and closing the codec do not take it: the connection orders them
  // beside a data write, and a write stuck on a dead connection must not
  // hold them.
  WriterFirstMutex EpMu;

  // True while a Serve run is going.
  bool Serving() const;

  // The expiry tick of this endpoint.
  std::chrono::milliseconds Tick() const { return opts_.tick; }

  // Number of pending calls (for tests and diagnostics).
  std::size_t PendingCount() const;
  // Bytes of small single replies held until their write is known (for
  // tests and diagnostics).
  std::size_t HeldReplyBytes() const;

 private:
  struct Run;
  struct ReplyState;
  struct Delivery;
  struct PartTicket;
  struct CreditGate;
  // What a reply's final part repeats of its request.
  struct Head {
    std::int64_t dst = 0;
    std::uint64_t id = 0;
    std::string type;
  };
  friend struct ReplyState;
  friend struct PartTicket;

  explicit Endpoint(std::shared_ptr<Codec> codec, std::shared_ptr<Registry> registry, EndpointOptions opts);

  std::shared_ptr<ECall> callAsync(const std::string& fn, std::optional<std::string> argsJson,
                                   zchan::ChanPtr<Reply> done, bool firstOnly, std::int64_t window = 0);
  std::shared_ptr<Run> currentRun() const;
  std::shared_ptr<Codec> runCodec(const std::shared_ptr<Run>& run);
  // A run's tasks and their count (see counted).
  struct Tasks;
  // Ends one task's count in its run, once.
  class TaskEnd {
   public:
    explicit TaskEnd(std::shared_ptr<Tasks> t) : tasks_(std::move(t)) {}
    void operator()();

   private:
    std::shared_ptr<Tasks> tasks_;
  };
  // Counts a task of run from now and wraps body(endpoint, run, end) for a
  // thread: the task's count ends once body has returned and the task has
  // let go of the endpoint and the run (body may end it sooner with end()).
  // A wrapper that never runs leaves the count to its caller to end.
  template <class F>
  std::function<void()> counted(const std::shared_ptr<Run>& run, F body);
  void reader(std::shared_ptr<Run> run, TaskEnd& end);
  void writer(std::shared_ptr<Run> run);
  // Hands m to run's connection without waiting for its write (true; its
  // ticket is taken, and settled when the write ends). False, m untouched,
  // when the codec cannot or backlog bytes wait on the connection already.
  bool writeAsync(const std::shared_ptr<Run>& run, Message& m, std::size_t backlog);
  // Writes m on run's connection (true), reporting a failure to the run.
  bool writeOne(const std::shared_ptr<Run>& run, Message& m);
  // How a message goes out. Direct: a small one, when nothing of the run
  // waits to be written, is handed to the connection at once or else
  // written by the sending thread; NoWait: the same, but instead of
  // writing itself the sender queues; Queue: through the writer.
  enum class Way { Direct, NoWait, Queue };
  // Sends m on run the given way; what is queued for the writer waits for
  // room. False when the queue is closed.
  bool sendOn(const std::shared_ptr<Run>& run, Message m, Way way);
  // As Send, always through the writer (for the reading thread, which must
  // not wait for a write).
  void queue(Message m);
  // True when run's connection is in the slot (a write would not wait for one).
  bool hasCodec(const std::shared_ptr<Run>& run);
  // Queues m for the writer without waiting; false when there is no room.
  bool trySendOn(const std::shared_ptr<Run>& run, Message m);
  void timer(std::shared_ptr<Run> run);
  void dispatch(Message m, const std::shared_ptr<Run>& run);
  // Hands req to a task of the pool that runs method for it (true; req is
  // used up). False, req untouched, when no slot or task is free. idleOnly:
  // only a thread that is idle already takes it (from the connection's
  // thread, which must not wait for a thread to be made; the reader then
  // answers it).
  bool startTask(const std::shared_ptr<Run>& run, std::shared_ptr<const Method> method, Message& req,
                 bool idleOnly);
  // A small single reply (up to kSingleMax) is handed to the connection
  // and its task goes on at once, the ticket holding a copy: a reply that
  // does not get out is owed to the next connection (sent when it starts,
  // at once when a later one runs already, or at the current one's next
  // tick) until two ticks after it was ready. Copies are held up to
  // kSingleBudget bytes per endpoint; past that a reply's task waits for
  // its write, as a large one does.
  struct SingleTicket;
  static constexpr std::size_t kSingleMax = 16 * 1024;
  static constexpr std::size_t kSingleBudget = 16u << 20;
  bool holdSingle(std::size_t bytes);
  void sendSingle(const std::shared_ptr<Run>& run, Message reply);
  void sendHeld(const std::shared_ptr<Run>& run, Message reply, std::chrono::steady_clock::time_point since,
                std::size_t bytes);
  void oweReply(std::uint64_t runId, Message reply, std::chrono::steady_clock::time_point since, std::size_t bytes);
  void sendOwedReplies(const std::shared_ptr<Run>& run);
  struct Owed {
    Message reply;
    std::chrono::steady_clock::time_point since;
    std::size_t bytes;
  };
  // Bytes of reply copies held by tickets and owed entries; shared with the
  // tickets, which may outlive the endpoint.
  const std::shared_ptr<std::atomic<std::size_t>> singleBudget_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::mutex owedMu_;
  std::deque<Owed> owed_;
  void execute(std::shared_ptr<const Method> method, Message req, std::shared_ptr<Run> run, TaskEnd& leaveRun);
  std::shared_ptr<Run> waitLiveRun(std::chrono::steady_clock::time_point deadline);
  // leaveRun ends the task's count in its run when the reply has to wait for
  // the next connection: such a task may hold the endpoint after Serve ends.
  void deliverFinal(Message reply, bool streamed, bool lost, std::shared_ptr<Run> bound, TaskEnd& leaveRun);
  void finalWritten(std::uint64_t runId, const Head& head);
  void resendSuspects(const std::shared_ptr<Run>& run, const std::shared_ptr<Run>& old);
  // A message that is not a request: credit for one of our producers, or a
  // reply to one of our calls (an error for a call we do not know).
  zerr::Error takeAnswer(Message& m);
  zerr::Error matchReply(Message& m);
  void expire();
  // Fails the pending call id unless a part of it arrived.
  void expireUnanswered(std::uint64_t id);
  friend class ECall;
  void report(const std::shared_ptr<Run>& run, zerr::Error err);

  const std::shared_ptr<Registry> registry_;
  const EndpointOptions opts_;

  mutable std::mutex codecMu_;
  std::condition_variable codecCv_;
  std::shared_ptr<Codec> codec_;

  mutable std::mutex runMu_;
  std::condition_variable runCv_;  // a run started or failed
  std::shared_ptr<Run> run_;
  std::uint64_t runSeq_ = 0;
  std::atomic<std::uint64_t> runNow_{0};  // id of run_, read without the lock

  // Requests run at most maxTasks at once. A request's slot is given back
  // when its final part is ready, while its thread still sees that part
  // onto the connection; so the pool has as many threads again for those,
  // and one more for the reading that goes on while the reader runs a
  // request.
  TaskPool pool_;
  std::atomic<std::size_t> requests_{0};
  bool takeRequestSlot();
  void freeRequestSlot() { requests_.fetch_sub(1); }

  // Final parts of streamed replies written lately (the caller may still
  // wait for them): when their run fails they may have been lost on the way.
  // An owed entry is one whose "interrupted" follow-up has not been written
  // yet: it stays until it is, and goes out again over every next run.
  struct Recent {
    std::uint64_t runId;
    Head head;
    std::chrono::steady_clock::time_point at;
    bool owed = false;
  };
  void sendFollowUp(const std::shared_ptr<Run>& run, Head head);
  std::mutex recentMu_;
  std::deque<Recent> recent_;
  std::uint64_t sweptBelow_ = 0;  // runs below this id were swept

  // The windows of the streamed replies being produced, by the request's
  // dst and id: credit messages from their callers land here.
  std::mutex gatesMu_;
  std::map<std::pair<std::int64_t, std::uint64_t>, std::shared_ptr<CreditGate>> gates_;
  void takeCredit(const Message& m);
  void sendCredit(std::int64_t dst, std::uint64_t id, std::int64_t n);

  mutable std::mutex clientMu_;
  std::uint64_t seq_ = 10;
  std::map<std::uint64_t, std::shared_ptr<ECall>> pending_;
  // pending_.size(), stored under clientMu_ at every change and read without
  // it: a waiting caller asks for it once per wait.
  std::atomic<std::size_t> pendingN_{0};
  void pendingChanged() { pendingN_.store(pending_.size(), std::memory_order_relaxed); }

  // The wake-up of a caller whose queue got a part.
  struct WakeJob {
    zchan::ChanPtr<Reply> done;
    bool last;  // set by the maker: an initializer here would hide from the relay that making a job cannot throw
    void operator()() const noexcept { done->Wake(last); }
  };
  // With this many calls pending, callers that spin for their answers (two
  // at most; one on a machine of four cores or fewer, where the process's
  // spinning threads are two at most) wake the sleeping ones, so that the
  // reading thread does not.
  static constexpr std::size_t kWakeRelayFrom = 16;
  static constexpr std::size_t kWakeSpinners = 2;
  static std::size_t wakeSpinners();
  WakeRelay<WakeJob, kWakeSpinners> wakes_{wakeSpinners()};
};

}  // namespace birpc
