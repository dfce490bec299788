#include "pkg/util/helper/passcheck.h"

#include <security/pam_appl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace helper {

Secret& Secret::operator=(Secret&& o) noexcept {
  if (this != &o) {
    Release();
    data_ = o.data_, size_ = o.size_, cap_ = o.cap_;
    o.data_ = nullptr, o.size_ = o.cap_ = 0;
  }
  return *this;
}

void Secret::Release() {
  if (data_ != nullptr) {
    explicit_bzero(data_, cap_);
    std::free(data_);
  }
  data_ = nullptr;
  size_ = cap_ = 0;
}

void Secret::Append(const char* p, std::size_t n) {
  if (size_ + n + 1 > cap_) {
    std::size_t cap = cap_ == 0 ? 256 : cap_;
    while (cap < size_ + n + 1) cap *= 2;
    auto* grown = static_cast<char*>(std::malloc(cap));
    if (grown == nullptr) throw std::bad_alloc();  // as std::string would; the program ends
    if (size_ > 0) std::memcpy(grown, data_, size_);
    std::size_t keep = size_;
    Release();
    data_ = grown, size_ = keep, cap_ = cap;
  }
  std::memcpy(data_ + size_, p, n);
  size_ += n;
  data_[size_] = '\0';
}

void Secret::Keep(std::size_t from, std::size_t n) {
  if (data_ == nullptr) return;
  std::memmove(data_, data_ + from, n);
  explicit_bzero(data_ + n, cap_ - n);
  size_ = n;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

zerr::Result<Secret> ReadPasswordLine(int fd) {
  Secret line;
  char buf[4096];
  bool complete = false;
  while (!complete) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      explicit_bzero(buf, sizeof buf);
      return zerr::Fail(zerr::Error::Sys(err));
    }
    if (n == 0) break;
    std::size_t take = static_cast<std::size_t>(n);
    if (const void* lf = std::memchr(buf, '\n', take)) {
      take = static_cast<std::size_t>(static_cast<const char*>(lf) - buf) + 1;
      complete = true;
    }
    line.Append(buf, take);
  }
  explicit_bzero(buf, sizeof buf);
  if (!complete) return zerr::Fail(zerr::Error::Msg("no line end before the input ended"));

  std::string_view v = line.view();
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.remove_suffix(1);
  v = TrimSpace(v);
  line.Keep(static_cast<std::size_t>(v.data() - line.view().data()), v.size());
  return line;
}

namespace {

// Answers every message, whatever its style, with the password.
int converse(int n, const struct pam_message** msgs, struct pam_response** out, void* data) {
  (void)msgs;
  if (n <= 0 || out == nullptr) return PAM_CONV_ERR;
  const auto* password = static_cast<const Secret*>(data);
  auto* replies = static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(n), sizeof(pam_response)));
  if (replies == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < n; ++i) {
    replies[i].resp = strndup(password->c_str(), password->size());
    if (replies[i].resp == nullptr) {
      for (int k = 0; k < i; ++k) {
        explicit_bzero(replies[k].resp, std::strlen(replies[k].resp));
        std::free(replies[k].resp);
      }
      std::free(replies);
      return PAM_BUF_ERR;
    }
  }
  *out = replies;
  return PAM_SUCCESS;
}

}  // namespace

zerr::Error PamAuthenticate(const std::string& service, const std::string& user, const Secret& password) {
  pam_conv conv{converse, const_cast<Secret*>(&password)};
  pam_handle_t* pamh = nullptr;
  int rc = pam_start(service.c_str(), user.c_str(), &conv, &pamh);
  if (rc != PAM_SUCCESS) {
    zerr::Error err = zerr::Error::Msg(std::string("pam start failed: ") + pam_strerror(pamh, rc), rc);
    if (pamh != nullptr) pam_end(pamh, rc);
    return err;
  }
  rc = pam_authenticate(pamh, 0);
  zerr::Error err;
  if (rc != PAM_SUCCESS) err = zerr::Error::Msg(std::string("pam authentication failed: ") + pam_strerror(pamh, rc), rc);
  pam_end(pamh, rc);
  return err;
}

}  // namespace helper
