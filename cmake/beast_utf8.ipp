// Beast's UTF-8 check of text messages, in place of its own, which steps
// over plain ASCII eight bytes at a time: every text message a websocket
// reads passes through it, and the RPC's are JSON carrying file data as
// base64, so on a large transfer it is one more pass over every byte. This
// one steps over ASCII 64 bytes at a time (with SSE2, else eight) and
// checks the rest as Beast does: well-formed UTF-8 (no overlong forms, no
// surrogates, nothing past U+10FFFF), a code point split between writes
// carried over, and a split code point whose first bytes already cannot be
// valid failing at once.
//
// Part of asio_beast_src.cpp, which leaves Beast's definitions out.
#include <boost/beast/websocket/detail/utf8_checker.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace boost::beast::websocket::detail {

namespace {

// Bytes of the code point a byte starts (0: it starts none).
std::size_t Needed(std::uint8_t b) {
  if (b < 0x80) return 1;
  if (b < 0xc0) return 0;
  if (b < 0xe0) return 2;
  if (b < 0xf0) return 3;
  if (b < 0xf8) return 4;
  return 0;
}

// Whether the n bytes at p (n at most what p[0] needs) can begin a
// well-formed code point; with n equal to that, whether they are one.
bool ValidStart(const std::uint8_t* p, std::size_t n) {
  const std::uint8_t b = p[0];
  if (b < 0x80) return true;
  std::uint8_t lo = 0x80, hi = 0xbf;  // the second byte's range
  if (b < 0xc2) return false;         // a continuation byte, or an overlong two-byte form
  if (b >= 0xe0 && b < 0xf0) {
    if (b == 0xe0) lo = 0xa0;  // overlong
    if (b == 0xed) hi = 0x9f;  // surrogates
  } else if (b >= 0xf0) {
    if (b > 0xf4) return false;  // past U+10FFFF
    if (b == 0xf0) lo = 0x90;    // overlong
    if (b == 0xf4) hi = 0x8f;    // past U+10FFFF
  }
  if (n >= 2 && (p[1] < lo || p[1] > hi)) return false;
  for (std::size_t i = 2; i < n; ++i)
    if ((p[i] & 0xc0) != 0x80) return false;
  return true;
}

// The first byte from p on that is not ASCII, or end.
const std::uint8_t* SkipAscii(const std::uint8_t* p, const std::uint8_t* end) {
#if defined(__SSE2__)
  while (end - p >= 64) {
    auto* q = reinterpret_cast<const __m128i*>(p);
    __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(q), _mm_loadu_si128(q + 1)),
                               _mm_or_si128(_mm_loadu_si128(q + 2), _mm_loadu_si128(q + 3)));
    if (_mm_movemask_epi8(any) != 0) break;
    p += 64;
  }
  while (end - p >= 16) {
    int high = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (high != 0) return p + __builtin_ctz(static_cast<unsigned>(high));
    p += 16;
  }
#endif
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if ((w & 0x8080808080808080ull) != 0) break;
    p += 8;
  }
  while (p < end && *p < 0x80) ++p;
  return p;
}

}  // namespace

void utf8_checker::reset() {
  need_ = 0;
  p_ = cp_;
}

bool utf8_checker::finish() {
  const bool complete = need_ == 0;
  reset();
  return complete;
}

bool utf8_checker::write(std::uint8_t const* in, std::size_t size) {
  const std::uint8_t* const end = in + size;
  if (need_ > 0) {  // the rest of a code point the last write began
    const std::size_t n = std::min(size, need_);
    if (n > 0) std::memcpy(p_, in, n);  // in may be null when size is 0
    p_ += n;
    in += n;
    need_ -= n;
    const std::size_t have = static_cast<std::size_t>(p_ - cp_);
    if (!ValidStart(cp_, have)) return false;
    if (need_ > 0) return true;
    p_ = cp_;
  }
  while (in < end) {
    in = SkipAscii(in, end);
    if (in == end) break;
    const std::size_t need = Needed(*in);
    if (need == 0) return false;
    const std::size_t left = static_cast<std::size_t>(end - in);
    if (need > left) {  // split: kept for the next write, failing now if it cannot be valid
      if (!ValidStart(in, left)) return false;
      std::memcpy(cp_, in, left);
      p_ = cp_ + left;
      need_ = need - left;
      return true;
    }
    if (!ValidStart(in, need)) return false;
    in += need;
  }
  return true;
}

bool check_utf8(char const* p, std::size_t n) {
  utf8_checker c;
  return c.write(reinterpret_cast<const std::uint8_t*>(p), n) && c.finish();
}

}  // namespace boost::beast::websocket::detail
