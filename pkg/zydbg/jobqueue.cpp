#include "pkg/zydbg/jobqueue.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "pkg/util/zlog/log.h"

namespace zydbg {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct JobQueue::State {
  Options opts;
  zchan::ChanPtr<Queued> jobs;
  zchan::ChanPtr<std::string> results;
  // Jobs in flight, stopped when the queue closes so its workers can be
  // joined.
  std::mutex mu;
  bool closing = false;
  std::set<boost::asio::io_context*> running;
};

namespace {

constexpr const char* kRunError = "Zylvanta Run Error: ";

struct Target {
  std::string host, port, hostPort, path;
};

zerr::Result<Target> parseRunUrl(const std::string& url) {
  auto colon = url.find("://");
  if (colon == std::string::npos) return zerr::Fail(zerr::Error::Msg("malformed ws or wss URL"));
  std::string scheme = url.substr(0, colon);
  if (scheme != "ws") {
    // The connection is TLS already; a second TLS layer or another scheme
    // cannot be spoken over it.
    return zerr::Fail(zerr::Error::Msg("bad scheme " + scheme + " in " + url + ": the run service is reached as ws"));
  }
  std::string rest = url.substr(colon + 3);
  auto slash = rest.find_first_of("/?#");
  Target t;
  t.hostPort = rest.substr(0, slash);
  t.path = slash == std::string::npos ? "/" : rest.substr(slash);
  if (!t.path.empty() && t.path[0] != '/') t.path = "/" + t.path;
  auto hash = t.path.find('#');
  if (hash != std::string::npos) t.path.resize(hash);
  std::string hp = t.hostPort;
  if (!hp.empty() && hp.front() == '[') {
    auto rb = hp.find(']');
    if (rb == std::string::npos) return zerr::Fail(zerr::Error::Msg("malformed ws or wss URL"));
    t.host = hp.substr(1, rb - 1);
    if (rb + 1 < hp.size() && hp[rb + 1] == ':') t.port = hp.substr(rb + 2);
  } else {
    auto c = hp.rfind(':');
    t.host = hp.substr(0, c);
    if (c != std::string::npos) t.port = hp.substr(c + 1);
  }
  if (t.host.empty()) return zerr::Fail(zerr::Error::Msg("malformed ws or wss URL"));
  if (t.port.empty()) t.port = "80";
  return t;
}

std::string closeText(const websocket::close_reason& cr) {
  std::string s = "websocket: close " + std::to_string(cr.code);
  if (cr.code == 1000) s += " (normal)";
  if (!cr.reason.empty()) s += ": " + std::string(cr.reason.data(), cr.reason.size());
  return s;
}

using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

asio::awaitable<void> runJob(Ws& ws, const Target& t, const JobQueue::Options& o, const std::string& jobJson,
                             const std::pair<std::string, std::string>& cred, std::string& result,
                             zerr::Error& failure) {
  auto ex = co_await asio::this_coro::executor;
  auto fail = [&](const std::string& what) { failure = zerr::Error::Msg(what); };
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(t.host, t.port, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return fail("dial tcp " + t.hostPort + ": " + rec.message());
  auto& low = beast::get_lowest_layer(ws);
  low.expires_after(o.dialTimeout);
  auto [cec, ep] = co_await low.async_connect(results, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return fail("dial tcp " + t.hostPort + ": " + cec.message());
  // SSL_set_tlsext_host_name, without the macro's C cast.
  if (!SSL_ctrl(ws.next_layer().native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                const_cast<char*>(t.host.c_str())))
    co_return fail("tls: server name " + t.host);
  auto [tec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                                         asio::as_tuple(asio::use_awaitable));
  if (tec) co_return fail("tls: " + tec.message());
  ws.read_message_max(JobQueue::kMaxMessage);
  ws.write_buffer_bytes(1 << 20);
  auto to = websocket::stream_base::timeout::suggested(beast::role_type::client);
  to.handshake_timeout = o.dialTimeout;
  to.idle_timeout = websocket::stream_base::none();
  ws.set_option(to);
  std::string origin = t.hostPort;
  ws.set_option(websocket::stream_base::decorator([origin, cred](websocket::request_type& req) {
    req.set(beast::http::field::origin, origin);
    req.set(beast::http::field::sec_websocket_extensions,
            "permessage-deflate; client_max_window_bits, x-webkit-deflate-frame");
    if (!cred.first.empty()) req.set(cred.first, cred.second);
  }));
  low.expires_never();
  auto [hec] = co_await ws.async_handshake(t.hostPort, t.path, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return fail("websocket: handshake " + t.hostPort + t.path + ": " + hec.message());
  ws.text(true);
  auto [wec, wn] = co_await ws.async_write(asio::buffer(jobJson), asio::as_tuple(asio::use_awaitable));
  if (wec) co_return fail("websocket: write: " + wec.message());
  beast::flat_buffer buf;
  buf.reserve(1 << 20);
  auto [rdec, rn] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
  if (rdec == websocket::error::closed) co_return fail(closeText(ws.reason()));
  if (rdec == asio::error::eof || rdec == asio::ssl::error::stream_truncated) {
    result.clear();  // the end of the stream reads as an empty message
    co_return;
  }
  if (rdec) co_return fail("websocket: read: " + rdec.message());
  result = beast::buffers_to_string(buf.data());
}

}  // namespace

namespace {

std::string runOne(const JobQueue::Options& o, const model::Jobqueue& job, bool withCredential,
                   JobQueue::State* st) {
  auto t = parseRunUrl(job.SRUrl);
  if (!t) {
    zlog::Printf("jobqueue: {}", t.error().text());
    return kRunError + t.error().text();
  }
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  beast::error_code ec;
  ctx.set_verify_mode(asio::ssl::verify_peer);
  if (!o.caFile.empty()) ctx.load_verify_file(o.caFile, ec);
  else ctx.set_default_verify_paths(ec);
  if (ec) {
    zlog::Printf("jobqueue: loading trusted roots: {}", ec.message());
    return std::string(kRunError) + "loading trusted roots: " + ec.message();
  }
  ctx.set_verify_callback(asio::ssl::host_name_verification(t->host));
  std::pair<std::string, std::string> cred;
  if (withCredential && o.credential) cred = o.credential(t->host);

  asio::io_context ioc;
  Ws ws(ioc, ctx);
  std::string result;
  zerr::Error failure;
  std::string jobJson = zjson::Marshal(job.Job);
  asio::co_spawn(ioc, runJob(ws, *t, o, jobJson, cred, result, failure), asio::detached);
  if (st) {
    std::lock_guard lk(st->mu);
    if (st->closing) return std::string(kRunError) + "job queue closed";
    st->running.insert(&ioc);
  }
  ioc.run();
  if (st) {
    std::lock_guard lk(st->mu);
    st->running.erase(&ioc);
  }
  // Whatever the outcome, the connection goes with the job; no close frame.
  beast::get_lowest_layer(ws).close();
  if (failure) {
    zlog::Printf("jobqueue: {}", failure.text());
    return kRunError + failure.text();
  }
  std::fwrite(result.data(), 1, result.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  return result;
}

}  // namespace

std::string processJob(const JobQueue::Options& o, const model::Jobqueue& job) { return runOne(o, job, true, nullptr); }

JobQueue::JobQueue(Options o) : st_(std::make_shared<State>()) {
  st_->opts = std::move(o);
  st_->jobs = zchan::MakeChan<Queued>(st_->opts.capacity);
  st_->results = zchan::MakeChan<std::string>(st_->opts.capacity);
  for (int i = 0; i < st_->opts.workers; ++i) {
    try {
      workers_.emplace_back([st = st_] {
        while (auto job = st->jobs->Recv()) {
          if (!st->results->Send(runOne(st->opts, job->job, job->credential, st.get()))) return;
        }
      });
    } catch (const std::system_error& e) {
      zlog::Printf("jobqueue: cannot start a worker: {}", e.what());
      break;
    }
  }
}

JobQueue::~JobQueue() {
  st_->jobs->Close();
  st_->results->Close();
  {
    std::lock_guard lk(st_->mu);
    st_->closing = true;
    for (auto* ioc : st_->running) ioc->stop();
  }
  for (auto& w : workers_) w.join();
}

void JobQueue::Put(model::Jobqueue job, bool credential) {
  (void)st_->jobs->Send(Queued{std::move(job), credential});
}

std::string JobQueue::TakeResults() {
  std::string out;
  while (auto r = st_->results->TryRecv()) out += *r;
  return out;
}

namespace {
std::mutex processMu;
std::shared_ptr<JobQueue> processQueue;
}  // namespace

void Initqueue(JobQueue::Options o) {
  auto q = std::make_shared<JobQueue>(std::move(o));
  std::lock_guard lk(processMu);
  processQueue = std::move(q);
}

std::shared_ptr<JobQueue> ProcessQueue() {
  std::lock_guard lk(processMu);
  return processQueue;
}

}  // namespace zydbg
