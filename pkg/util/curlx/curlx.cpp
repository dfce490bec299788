#include "pkg/util/curlx/curlx.h"

#include <mutex>
#include <new>

namespace curlx {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t Collect(char* p, size_t size, size_t n, void* ud) {
  auto* b = static_cast<Body*>(ud);
  size_t len = size * n;
  if (len > b->limit - b->data.size()) {
    b->tooLarge = true;
    return 0;
  }
  b->data.append(p, len);
  return len;
}

Easy::Easy() {
  GlobalInit();
  h_ = curl_easy_init();
}

Easy::~Easy() {
  // The header list must outlive the handle that may still point at it.
  if (h_) curl_easy_cleanup(h_);
  curl_slist_free_all(headers_);
}

void Easy::AddHeader(const std::string& line) {
  curl_slist* next = curl_slist_append(headers_, line.c_str());
  if (!next) throw std::bad_alloc();
  headers_ = next;
}

Easy::Outcome Easy::Perform() {
  Outcome o;
  errbuf_[0] = '\0';
  if (headers_) curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers_);
  curl_easy_setopt(h_, CURLOPT_ERRORBUFFER, errbuf_);
  o.rc = curl_easy_perform(h_);
  curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &o.status);
  if (o.rc != CURLE_OK) o.error = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(o.rc));
  return o;
}

Easy::Outcome Easy::Perform(Body& body) {
  curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h_, CURLOPT_WRITEDATA, &body);
  return Perform();
}

}  // namespace curlx
