#include "pkg/httpx/fileserve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "pkg/httpx/server.h"

namespace httpx {

std::string TypeByExtension(std::string_view name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  std::string ext(name.substr(dot));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static const std::pair<const char*, const char*> table[] = {
      {".html", "text/html; charset=utf-8"},  {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},    {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},  {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},              {".png", "image/png"},
      {".jpg", "image/jpeg"},                 {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                  {".ico", "image/vnd.microsoft.icon"},
      {".webp", "image/webp"},                {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},          {".gz", "application/gzip"},
      {".zip", "application/zip"},            {".tar", "application/x-tar"},
  };
  for (const auto& [e, t] : table)
    if (ext == e) return t;
  return "";
}

std::optional<std::vector<ByteRange>> ParseRanges(std::string_view s, std::int64_t n) {
  std::vector<ByteRange> out;
  constexpr std::string_view b = "bytes=";
  if (s.substr(0, b.size()) != b) return std::nullopt;
  s.remove_prefix(b.size());
  while (!s.empty()) {
    size_t c = s.find(',');
    std::string_view ra = s.substr(0, c);
    s = c == std::string_view::npos ? std::string_view() : s.substr(c + 1);
    while (!ra.empty() && ra.front() == ' ') ra.remove_prefix(1);
    while (!ra.empty() && ra.back() == ' ') ra.remove_suffix(1);
    if (ra.empty()) continue;
    size_t dash = ra.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string a(ra.substr(0, dash)), e(ra.substr(dash + 1));
    auto num = [](const std::string& t, std::int64_t& v) {
      if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos || t.size() > 18) return false;
      v = std::stoll(t);
      return true;
    };
    ByteRange r{};
    if (a.empty()) {
      std::int64_t suffix;
      if (!num(e, suffix)) return std::nullopt;
      if (suffix == 0 || n == 0) continue;  // nothing to give: no range
      if (suffix > n) suffix = n;
      r = {n - suffix, suffix};
    } else {
      std::int64_t from;
      if (!num(a, from)) return std::nullopt;
      if (from >= n) {
        continue;
      }
      std::int64_t to = n - 1;
      if (!e.empty()) {
        if (!num(e, to) || to < from) return std::nullopt;
        if (to >= n) to = n - 1;
      }
      r = {from, to - from + 1};
    }
    out.push_back(r);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

void ServeFile(ResponseWriter& w, Request& r, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) Error(w, "404 page not found", 404);
    else if (errno == EACCES || errno == EPERM) Error(w, "403 Forbidden", 403);
    else Error(w, "500 Internal Server Error", 500);
    return;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    Error(w, "404 page not found", 404);
    return;
  }
  const std::int64_t size = st.st_size;
  const std::int64_t mtime = st.st_mtim.tv_sec;
  bool getOrHead = r.method == "GET" || r.method == "HEAD";

  if (auto ius = ParseHttpDate(r.header.Get("If-Unmodified-Since")); ius && mtime > *ius) {
    w.WriteHeader(412);
    return;
  }
  if (auto ims = ParseHttpDate(r.header.Get("If-Modified-Since")); ims && getOrHead && mtime <= *ims) {
    w.Header().Del("Content-Type");
    w.Header().Del("Content-Length");
    w.Header().Set("Last-Modified", HttpDate(mtime));
    w.WriteHeader(304);
    return;
  }

  std::string ctype = TypeByExtension(path);
  if (ctype.empty()) {
    char buf[512];
    ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    ctype = DetectContentType(std::string_view(buf, n > 0 ? static_cast<size_t>(n) : 0));
  }
  if (!w.Header().Has("Content-Type")) w.Header().Set("Content-Type", ctype);
  w.Header().Set("Last-Modified", HttpDate(mtime));
  w.Header().Set("Accept-Ranges", "bytes");

  std::int64_t start = 0, length = size;
  int status = 200;
  std::string rangeHdr = r.header.Get("Range");
  if (!rangeHdr.empty() && getOrHead) {
    std::string ifRange = r.header.Get("If-Range");
    bool useRange = true;
    if (!ifRange.empty()) {
      auto d = ParseHttpDate(ifRange);
      useRange = d && *d == mtime;  // only dates: no entity tags are given out
    }
    if (useRange) {
      auto ranges = ParseRanges(rangeHdr, size);
      if (!ranges) {
        w.Header().Set("Content-Range", "bytes */" + std::to_string(size));
        Error(w, "invalid range: failed to overlap", 416);
        return;
      }
      if (ranges->size() == 1) {
        start = (*ranges)[0].start;
        length = (*ranges)[0].length;
        status = 206;
        w.Header().Set("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) +
                                            "/" + std::to_string(size));
      }
    }
  }
  w.Header().Set("Content-Length", std::to_string(length));
  w.WriteHeader(status);
  if (r.method == "HEAD") return;
  char buf[64 * 1024];
  std::int64_t off = start, left = length;
  while (left > 0) {
    ssize_t n = ::pread(fd, buf, static_cast<size_t>(std::min<std::int64_t>(left, sizeof buf)), off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the file shrank: the peer sees a short body
    if (w.Write(std::string_view(buf, static_cast<size_t>(n)))) return;
    off += n;
    left -= n;
  }
}

}  // namespace httpx
