// The one error type of the code base: a kind, an integer code (errno or
// the file service's code) and a text, returned as a value, alone or in a
// Result<T>. A default-constructed Error means success. Decisions (try
// again, end of stream, refused login) look at the kind, which is set where
// the error is made; the text is what is logged or sent to a peer, and no
// retry or end-of-stream decision compares it. Library code returns errors
// instead of throwing them (allocation failure and the throwing forms
// Beast's stream concepts ask for aside); exceptions stay at program edges
// and at calls into throwing libraries, which catch at the call.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace zerr {

// What kind of failure an Error stands for. Callers that map errors to the
// file service's codes (util_os_error::TryOSErrorCode) look at the kind of the
// very error value, never at a wrapped one.
enum class Kind : std::uint8_t {
  None,        // success
  Plain,       // a text (and optionally a service code) without system meaning
  Sys,         // a bare errno value (code() is the errno)
  Path,        // an operation on a path failed with an errno (code() is the errno)
  Invalid,     // "invalid argument"
  Permission,  // "permission denied"
  Exist,       // "file already exists"
  NotExist,    // "file does not exist"
  Closed,      // "file already closed"
  OutOfRange,  // a file-system offset out of range
  TooLarge,    // a file-system size too large
  // Failures on the way, made by this process's own transport (never by a
  // peer's answer, whatever its text): a call may be tried again.
  Transport,  // the connection went or was never there; the request got no answer
  Timeout,    // the call expired without an answer
  // The end of a stream's data, as a reader reports it; not a failure of the
  // transport.
  Eof,
  // A login the peer refused (credentials, not the transport).
  Auth,
};

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A plain failure carrying only a text; the code is the caller's to choose.
  static Error Msg(std::string text, std::int64_t code = 0) { return {Kind::Plain, code, std::move(text)}; }
  // A bare errno value, as a system call returns it.
  static Error Sys(int err);
  // An operation on a path that failed with errno: "op path: text".
  static Error Path(std::string op, std::string path, int err);
  static Error Invalid() { return {Kind::Invalid, 22, "invalid argument"}; }
  static Error Permission() { return {Kind::Permission, 1, "permission denied"}; }
  static Error Exist() { return {Kind::Exist, 17, "file already exists"}; }
  static Error NotExist() { return {Kind::NotExist, 2, "file does not exist"}; }
  static Error Closed() { return {Kind::Closed, 9, "file already closed"}; }
  // A connection or channel that was closed (by either side), with its own text.
  static Error Closed(std::string text) { return {Kind::Closed, 0, std::move(text)}; }
  static Error OutOfRange(std::string text) { return {Kind::OutOfRange, 0, std::move(text)}; }
  static Error TooLarge(std::string text) { return {Kind::TooLarge, 0, std::move(text)}; }
  static Error Transport(std::string text) { return {Kind::Transport, 0, std::move(text)}; }
  static Error Timeout() { return {Kind::Timeout, 0, "Timeout"}; }
  static Error Eof() { return {Kind::Eof, 0, "EOF"}; }
  static Error Auth(std::string text) { return {Kind::Auth, 0, std::move(text)}; }

  // True when this is a failure; a default-constructed Error is false.
  explicit operator bool() const { return kind_ != Kind::None; }
  bool ok() const { return kind_ == Kind::None; }
  // A failure on the way (Transport or Timeout), not an answer.
  bool onTheWay() const { return kind_ == Kind::Transport || kind_ == Kind::Timeout; }

  Kind kind() const { return kind_; }
  // errno for Sys and Path; the service code given to Msg; 0 otherwise.
  std::int64_t code() const { return code_; }
  const std::string& text() const { return text_; }
  const std::string& path() const { return path_; }
  const std::string& op() const { return op_; }

  // The debug form, with field names ("&Error{Code:5 Msg:...}",
  // "&PathError{Op:open Path:/x Err:...}", "<nil>" for success), which some
  // log lines carry byte for byte.
  std::string Debug() const;

  // Prefixes the text ("context: text"), keeping kind and code.
  Error Wrap(std::string_view context) const;

  friend bool operator==(const Error& a, const Error& b) {
    return a.kind_ == b.kind_ && a.code_ == b.code_ && a.text_ == b.text_;
  }

 private:
  Error(Kind k, std::int64_t code, std::string text) : kind_(k), code_(code), text_(std::move(text)) {}

  Kind kind_ = Kind::None;
  std::int64_t code_ = 0;
  std::string text_;
  std::string op_;
  std::string path_;
};

// The system's text for an errno, lower-cased at its start ("no such file or directory").
std::string ErrnoText(int err);

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace zerr
