// Small pieces every libcurl user here needs: the one-time global set-up, a
// body collector with an upper bound, and an easy handle that frees itself.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <limits>
#include <string>

namespace curlx {

// curl_global_init, once per process; call before the first easy handle.
void GlobalInit();

// A reply body. A body that would grow past `limit` stops the transfer (the
// collector answers 0, so curl reports a write error) and sets `tooLarge`.
struct Body {
  std::string data;
  size_t limit = std::numeric_limits<size_t>::max();
  bool tooLarge = false;
};

// CURLOPT_WRITEFUNCTION for a Body passed as CURLOPT_WRITEDATA.
size_t Collect(char* p, size_t size, size_t n, void* body);

// An easy handle and the request headers it sends, both freed however the
// request ends (the process-wide set-up is done first). The caller sets its
// own options on get(); Perform adds the headers and reports the outcome.
class Easy {
 public:
  Easy();
  ~Easy();
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;

  // False when curl could not make the handle.
  explicit operator bool() const { return h_ != nullptr; }
  CURL* get() const { return h_; }

  // Adds a request header line ("Name: value"; "Name:" drops one curl
  // would add). Throws std::bad_alloc when curl cannot take it.
  void AddHeader(const std::string& line);

  struct Outcome {
    CURLcode rc = CURLE_OK;
    long status = 0;    // the HTTP status of the answer (0: none came)
    std::string error;  // when rc is not CURLE_OK: curl's own account of it
  };
  // Performs the request with the write callback the caller set.
  Outcome Perform();
  // Performs the request, collecting the answer's body into body (within
  // its limit).
  Outcome Perform(Body& body);

 private:
  CURL* h_ = nullptr;
  curl_slist* headers_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
};

}  // namespace curlx
