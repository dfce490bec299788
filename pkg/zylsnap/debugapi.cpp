#include "pkg/zylsnap/debugapi.h"

#include <curl/curl.h>

#include <charconv>

#include "pkg/httpx/http.h"
#include "pkg/util/envstore/envstore.h"
#include "pkg/util/curlx/curlx.h"
#include "pkg/util/zjson/json.h"

namespace zylsnap {

namespace {

// ZYLVANTA_SNAP_API_TIMEOUT in whole seconds (a positive decimal), else the
// default.
long callTimeoutMs() {
  constexpr long kDefaultSeconds = 1800;
  std::string v = envstore::Get("ZYLVANTA_SNAP_API_TIMEOUT");
  long secs = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), secs);
  if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size() || secs <= 0 || secs > 30L * 24 * 3600)
    secs = kDefaultSeconds;
  return secs * 1000;
}

}  // namespace

DebugApi::DebugApi(std::string url, std::string port, std::string pair)
    : base_("http://" + url + ":" + port), pair_(httpx::QueryEscape(pair)), timeoutMs_(callTimeoutMs()) {
  curlx::GlobalInit();
}

std::string DebugApi::MetaDataTarget(const std::string& root, const std::string& metaDir) const {
  return "/debug/Get_metadir?pair=" + pair_ + "&mountpath=" + httpx::QueryEscape(root) +
         "&metadir=" + httpx::QueryEscape(metaDir);
}

std::string DebugApi::FileTarget(const std::string& cached, const std::string& local) const {
  return "/debug/Get_file?pair=" + pair_ + "&filename=" + httpx::QueryEscape(cached) +
         "&loc_dirname=" + httpx::QueryEscape(local);
}

std::string DebugApi::LinkTarget(const std::string& cached) const {
  return "/debug/Get_link?pair=" + pair_ + "&linkname=" + httpx::QueryEscape(cached);
}

zerr::Result<std::string> DebugApi::get(const std::string& target) const {
  // One handle per thread, kept for the thread's life: its connection to
  // the API stays open between calls (a worker makes one call after
  // another), which spares both sides a connection set-up and teardown per
  // file. Its options are set afresh for every call.
  thread_local curlx::Easy e;
  if (!e) return std::unexpected(zerr::Error::Msg("curl_easy_init failed"));
  CURL* c = e.get();
  curl_easy_reset(c);
  std::string url = base_ + target;
  curlx::Body body;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs_);
  auto r = e.Perform(body);
  if (r.rc != CURLE_OK) return std::unexpected(zerr::Error::Msg("Get \"" + url + "\": " + r.error));
  // The client answers every call it served with 200; anything else (an
  // error page, another server on the port) is no answer, whatever its body.
  if (r.status != 200)
    return std::unexpected(zerr::Error::Msg("Get \"" + url + "\": answered with status " + std::to_string(r.status)));
  return std::move(body.data);
}

zerr::Result<std::vector<zylrpc::ZylMetaInfo>> DebugApi::GetMetaData(const std::string& root,
                                                                     const std::string& metaDir) const {
  auto body = get(MetaDataTarget(root, metaDir));
  if (!body) return std::unexpected(body.error());
  std::vector<zylrpc::ZylMetaInfo> recs;
  if (auto err = zjson::Unmarshal(*body, recs)) return std::unexpected(err);
  return recs;
}

zerr::Result<std::string> DebugApi::GetFile(const std::string& cached, const std::string& local) const {
  auto body = get(FileTarget(cached, local));
  if (!body) return std::unexpected(body.error());
  std::string text;
  if (zjson::Unmarshal(*body, text)) return *body;  // not a JSON text: keep the raw body for the message
  return text;
}

zerr::Result<std::string> DebugApi::GetLink(const std::string& cached) const {
  auto body = get(LinkTarget(cached));
  if (!body) return std::unexpected(body.error());
  std::string target;
  if (auto err = zjson::Unmarshal(*body, target)) return std::unexpected(err);
  return target;
}

}  // namespace zylsnap
