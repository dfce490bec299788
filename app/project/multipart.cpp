#include "app/project/multipart.h"

#include "app/project/fold.h"

namespace project {
namespace {

constexpr size_t kMaxParts = 256;
constexpr size_t kMaxPartHeader = 16 << 10;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "type; k=v; k2="v 2"" -> the type and its parameters (names lower-cased).
struct Media {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  const std::string* param(std::string_view k) const {
    for (const auto& [n, v] : params)
      if (n == k) return &v;
    return nullptr;
  }
};

zerr::Result<Media> parseMedia(std::string_view s) {
  Media m;
  size_t semi = s.find(';');
  for (char c : trim(s.substr(0, semi))) m.type += LowerAscii(c);
  if (semi == std::string_view::npos) return m;
  s.remove_prefix(semi + 1);
  while (true) {
    s = trim(s);
    if (s.empty()) break;
    size_t eq = s.find('=');
    if (eq == std::string_view::npos) return zerr::Fail(zerr::Error::Msg("mime: invalid media parameter"));
    std::string name;
    for (char c : trim(s.substr(0, eq))) name += LowerAscii(c);
    if (name.empty()) return zerr::Fail(zerr::Error::Msg("mime: invalid media parameter"));
    s.remove_prefix(eq + 1);
    s = trim(s);
    std::string value;
    if (!s.empty() && s.front() == '"') {
      size_t i = 1;
      bool closed = false;
      for (; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) value += s[++i];
        else if (s[i] == '"') {
          closed = true;
          break;
        } else value += s[i];
      }
      if (!closed) return zerr::Fail(zerr::Error::Msg("mime: invalid media parameter"));
      s.remove_prefix(i + 1);
      s = trim(s);
      if (!s.empty() && s.front() != ';') return zerr::Fail(zerr::Error::Msg("mime: invalid media parameter"));
    } else {
      size_t end = s.find(';');
      value = std::string(trim(s.substr(0, end)));
      s.remove_prefix(end == std::string_view::npos ? s.size() : end);
    }
    if (!s.empty() && s.front() == ';') s.remove_prefix(1);
    for (const auto& [n, v] : m.params)
      if (n == name) return zerr::Fail(zerr::Error::Msg("mime: duplicate parameter name"));
    m.params.emplace_back(std::move(name), std::move(value));
  }
  return m;
}

}  // namespace

zerr::Result<std::string> FormBoundary(std::string_view contentType) {
  auto m = parseMedia(contentType);
  if (!m) return zerr::Fail(m.error());
  if (m->type != "multipart/form-data") return zerr::Fail(zerr::Error::Msg("request Content-Type isn't multipart/form-data"));
  const std::string* b = m->param("boundary");
  if (!b || b->empty() || b->size() > 70) return zerr::Fail(zerr::Error::Msg("no multipart boundary param in Content-Type"));
  return *b;
}

zerr::Result<std::vector<FormPart>> ParseMultipart(std::string_view body, std::string_view boundary) {
  const std::string dash = "--" + std::string(boundary);
  const std::string delim = "\r\n" + dash;
  std::vector<FormPart> parts;
  auto bad = [](std::string what) { return zerr::Fail(zerr::Error::Msg("multipart: " + what)); };

  // Preamble: everything before the first delimiter line.
  size_t pos;
  if (body.starts_with(dash)) pos = dash.size();
  else {
    size_t at = body.find(delim);
    if (at == std::string_view::npos) return bad("NextPart: EOF");
    pos = at + delim.size();
  }
  for (;;) {
    // After a delimiter: "--" ends the body, else optional blanks and CRLF.
    if (body.substr(pos).starts_with("--")) return parts;
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (!body.substr(pos).starts_with("\r\n")) return bad("expecting a new part; got line " + std::string(body.substr(pos, 16)));
    pos += 2;
    if (parts.size() >= kMaxParts) return bad("too many parts");
    FormPart part;
    bool disposition = false;
    std::string_view hdr;
    size_t dataStart;
    if (body.substr(pos).starts_with("\r\n")) {
      dataStart = pos + 2;  // a part without header fields
    } else {
      size_t hdrEnd = body.substr(0, pos + kMaxPartHeader + 4).find("\r\n\r\n", pos);
      if (hdrEnd == std::string_view::npos)
        return bad(body.size() > pos + kMaxPartHeader ? "part header too large" : "unexpected EOF in part header");
      hdr = body.substr(pos, hdrEnd - pos);
      dataStart = hdrEnd + 4;
    }
    while (!hdr.empty()) {
      size_t eol = hdr.find("\r\n");
      std::string_view line = hdr.substr(0, eol);
      hdr.remove_prefix(eol == std::string_view::npos ? hdr.size() : eol + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return bad("malformed MIME header line");
      if (!EqualFold(trim(line.substr(0, colon)), "Content-Disposition")) continue;
      auto m = parseMedia(line.substr(colon + 1));
      if (!m) return zerr::Fail(m.error());
      if (m->type != "form-data") continue;
      disposition = true;
      if (const auto* n = m->param("name")) part.name = *n;
      if (const auto* f = m->param("filename")) part.filename = *f;
    }
    pos = dataStart;
    size_t end = body.find(delim, pos);
    if (end == std::string_view::npos) return bad("unexpected EOF");
    part.data = body.substr(pos, end - pos);
    if (disposition) parts.push_back(std::move(part));
    pos = end + delim.size();
  }
}

}  // namespace project
