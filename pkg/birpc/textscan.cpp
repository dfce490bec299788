#include "pkg/birpc/textscan.h"

#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace birpc {

namespace {
inline bool Stops(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }
}  // namespace

std::size_t StringStopScalar(const char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (Stops(static_cast<unsigned char>(p[i]))) return i;
  return n;
}

#if defined(__x86_64__)

namespace {
// Bytes of v that stop a string, as a bit mask: quote, backslash, or at most
// 0x1f (unsigned: the minimum with 0x1f is the byte itself).
inline unsigned Mask16(__m128i v) {
  const __m128i quote = _mm_set1_epi8('"'), slash = _mm_set1_epi8('\\'), ctl = _mm_set1_epi8(0x1f);
  __m128i m = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_min_epu8(v, ctl), v));
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}

__attribute__((target("avx2"))) inline __m256i Mask32(__m256i v) {
  const __m256i quote = _mm256_set1_epi8('"'), slash = _mm256_set1_epi8('\\'), ctl = _mm256_set1_epi8(0x1f);
  __m256i m = _mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, slash));
  return _mm256_or_si256(m, _mm256_cmpeq_epi8(_mm256_min_epu8(v, ctl), v));
}
}  // namespace

std::size_t StringStopSse2(const char* p, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    if (unsigned m = Mask16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))))
      return i + static_cast<std::size_t>(__builtin_ctz(m));
  }
  return i + StringStopScalar(p + i, n - i);
}

__attribute__((target("avx2"))) std::size_t StringStopAvx2(const char* p, std::size_t n) {
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    __m256i a = Mask32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
    __m256i b = Mask32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32)));
    if (!_mm256_testz_si256(_mm256_or_si256(a, b), _mm256_or_si256(a, b))) {
      const auto lo = static_cast<std::uint32_t>(_mm256_movemask_epi8(a));
      const auto hi = static_cast<std::uint32_t>(_mm256_movemask_epi8(b));
      const std::uint64_t m = (static_cast<std::uint64_t>(hi) << 32) | lo;
      return i + static_cast<std::size_t>(__builtin_ctzll(m));
    }
  }
  return i + StringStopSse2(p + i, n - i);
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

std::size_t StringStop(const char* p, std::size_t n) {
  // The wide loop hands a rest of under 64 bytes to the narrow one itself.
  return HasAvx2() ? StringStopAvx2(p, n) : StringStopSse2(p, n);
}

#else

std::size_t StringStopSse2(const char* p, std::size_t n) { return StringStopScalar(p, n); }
std::size_t StringStopAvx2(const char* p, std::size_t n) { return StringStopScalar(p, n); }
bool HasAvx2() { return false; }
std::size_t StringStop(const char* p, std::size_t n) { return StringStopScalar(p, n); }

#endif

}  // namespace birpc
