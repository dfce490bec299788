// Password checks against the system's accounts through Linux-PAM, and the
// wiped buffer that carries the password while it is needed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/util/zerr/error.h"

namespace helper {

// A byte buffer for secrets: every buffer it ever used is overwritten before
// it is released, also when it grows. Always NUL-terminated.
class Secret {
 public:
  Secret() = default;
  ~Secret() { Release(); }
  Secret(Secret&& o) noexcept : data_(o.data_), size_(o.size_), cap_(o.cap_) { o.data_ = nullptr, o.size_ = o.cap_ = 0; }
  Secret& operator=(Secret&& o) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  void Append(const char* p, std::size_t n);
  // Keeps only [from, from + n) of the current content.
  void Keep(std::size_t from, std::size_t n);

  std::string_view view() const { return {data_ == nullptr ? "" : data_, size_}; }
  const char* c_str() const { return data_ == nullptr ? "" : data_; }
  std::size_t size() const { return size_; }

 private:
  void Release();
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

// Reads fd up to and including the first line feed, 4096 bytes at a time.
// Input that ends (or fails) before a line feed is an error: a password
// without its line end is refused. Bytes read after the line feed are
// dropped. The result has its trailing carriage returns and line feeds and
// its surrounding white space removed.
zerr::Result<Secret> ReadPasswordLine(int fd);

// Removes leading and trailing ASCII white space.
std::string_view TrimSpace(std::string_view s);

// Authenticates user with password through PAM service `service`: the
// conversation answers every message with the password; pam_authenticate
// runs with flags 0 and no account step follows; the transaction is always
// ended. A failure's text is "pam start failed: <PAM text>" or
// "pam authentication failed: <PAM text>".
zerr::Error PamAuthenticate(const std::string& service, const std::string& user, const Secret& password);

}  // namespace helper
