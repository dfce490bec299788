#include "pkg/util/zb64/zb64.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZB64_X86 1
#endif

namespace zb64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct Reverse {
  signed char t[256];
  constexpr Reverse() : t() {
    for (int i = 0; i < 256; ++i) t[i] = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  }
};
constexpr Reverse kReverse;

// ---- plain code -----------------------------------------------------------

// Whole groups of three bytes from src[i..n) on; returns where it stopped.
void EncodeScalar(const unsigned char* p, std::size_t i, std::size_t n, char* o) {
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8) | p[i + 2];
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
    o += 4;
  }
  if (i < n) {
    std::uint32_t v = std::uint32_t(p[i]) << 16;
    if (i + 1 < n) v |= std::uint32_t(p[i + 1]) << 8;
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
}

// Unpadded groups of four from text[i..end) into o; false at a bad letter.
bool DecodeScalar(const unsigned char* p, std::size_t i, std::size_t end, unsigned char* o) {
  for (; i < end; i += 4) {
    const int a = kReverse.t[p[i]], b = kReverse.t[p[i + 1]], c = kReverse.t[p[i + 2]], d = kReverse.t[p[i + 3]];
    if ((a | b | c | d) < 0) return false;
    const std::uint32_t v =
        (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | std::uint32_t(d);
    o[0] = static_cast<unsigned char>(v >> 16);
    o[1] = static_cast<unsigned char>(v >> 8);
    o[2] = static_cast<unsigned char>(v);
    o += 3;
  }
  return true;
}

#ifdef ZB64_X86

// The vector code works on groups of four 6-bit values per 32-bit word.
//
// Encoding: three bytes a b c are spread over a word as b a c b (low byte
// first), then two multiplications move each 6-bit field to its own byte;
// a small table turns values into letters by range (A-Z, a-z, 0-9, +, /).
//
// Decoding: a letter is valid when the class of its high nibble and the
// class of its low nibble share no bit (the tables below); its value is the
// letter plus an offset chosen by its high nibble, with "/" (which shares
// its nibble with "+") moved to an entry of its own. Two multiply-adds then
// join four values into 24 bits, and a shuffle puts the three bytes of each
// word in order.
//
// High-nibble classes: 0x01 never valid (0x0_, 0x1_, 0x8_ and above),
// 0x02 "+" "/", 0x04 digits, 0x08 "A"-"O" and "a"-"o", 0x10 "P"-"Z" and
// "p"-"z". A low nibble's entry holds the classes in which it is invalid.
#define ZB64_LUT_LO 0x0B, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x07, 0x15, 0x17, 0x17, 0x17, 0x15
#define ZB64_LUT_HI 0x01, 0x01, 0x02, 0x04, 0x08, 0x10, 0x08, 0x10, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01
// Offsets by high nibble; entry 1 is "/" (its nibble 2 minus one).
#define ZB64_ROLL 0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0
// Offsets from a value to its letter: 0 for a-z (values 26-51), 1-10 for
// the digits, 11 "+", 12 "/", 13 for A-Z.
#define ZB64_SHIFT 'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, \
                   '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0
#define ZB64_SPREAD 1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10
#define ZB64_GATHER 2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1

__attribute__((target("ssse3"))) inline __m128i LettersSsse3(__m128i in) {
  in = _mm_shuffle_epi8(in, _mm_setr_epi8(ZB64_SPREAD));
  const __m128i t0 = _mm_and_si128(in, _mm_set1_epi32(0x0fc0fc00));
  const __m128i t1 = _mm_mulhi_epu16(t0, _mm_set1_epi32(0x04000040));
  const __m128i t2 = _mm_and_si128(in, _mm_set1_epi32(0x003f03f0));
  const __m128i t3 = _mm_mullo_epi16(t2, _mm_set1_epi32(0x01000010));
  const __m128i idx = _mm_or_si128(t1, t3);
  __m128i sel = _mm_subs_epu8(idx, _mm_set1_epi8(51));
  const __m128i upper = _mm_cmpgt_epi8(_mm_set1_epi8(26), idx);
  sel = _mm_or_si128(sel, _mm_and_si128(upper, _mm_set1_epi8(13)));
  return _mm_add_epi8(_mm_shuffle_epi8(_mm_setr_epi8(ZB64_SHIFT), sel), idx);
}

// Encodes 12 bytes per step while 16 can be read; returns the bytes done.
__attribute__((target("ssse3"))) std::size_t EncodeSsse3(const unsigned char* p, std::size_t n, char* o) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 12, o += 16) {
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), LettersSsse3(in));
  }
  return i;
}

// Decodes 16 letters per step while the 16-byte store stays inside the
// output of text[0..end); stops at the first bad step (*bad set) and
// returns the letters done.
__attribute__((target("ssse3"))) std::size_t DecodeSsse3(const unsigned char* p, std::size_t end, unsigned char* o,
                                                         bool* bad) {
  std::size_t i = 0;
  // Eight letters past the step give six more bytes: room for the four the
  // store writes beyond its twelve.
  for (; i + 24 <= end; i += 16, o += 12) {
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i hi = _mm_and_si128(_mm_srli_epi32(in, 4), _mm_set1_epi8(0x0f));
    const __m128i lo = _mm_and_si128(in, _mm_set1_epi8(0x0f));
    const __m128i cls = _mm_and_si128(_mm_shuffle_epi8(_mm_setr_epi8(ZB64_LUT_LO), lo),
                                      _mm_shuffle_epi8(_mm_setr_epi8(ZB64_LUT_HI), hi));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(cls, _mm_setzero_si128())) != 0xFFFF) {
      *bad = true;
      return i;
    }
    const __m128i slash = _mm_cmpeq_epi8(in, _mm_set1_epi8('/'));
    const __m128i roll = _mm_shuffle_epi8(_mm_setr_epi8(ZB64_ROLL), _mm_add_epi8(slash, hi));
    const __m128i vals = _mm_add_epi8(in, roll);
    const __m128i pairs = _mm_maddubs_epi16(vals, _mm_set1_epi32(0x01400140));
    const __m128i words = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_shuffle_epi8(words, _mm_setr_epi8(ZB64_GATHER)));
  }
  return i;
}

// Encodes 24 bytes per step (12 per lane) while 28 can be read.
__attribute__((target("avx2"))) std::size_t EncodeAvx2(const unsigned char* p, std::size_t n, char* o) {
  const __m256i spread = _mm256_setr_epi8(ZB64_SPREAD, ZB64_SPREAD);
  const __m256i shift = _mm256_setr_epi8(ZB64_SHIFT, ZB64_SHIFT);
  std::size_t i = 0;
  for (; i + 28 <= n; i += 24, o += 32) {
    __m256i in = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 12)), 1);
    in = _mm256_shuffle_epi8(in, spread);
    const __m256i t0 = _mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00));
    const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
    const __m256i t2 = _mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0));
    const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
    const __m256i idx = _mm256_or_si256(t1, t3);
    __m256i sel = _mm256_subs_epu8(idx, _mm256_set1_epi8(51));
    const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), idx);
    sel = _mm256_or_si256(sel, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
    const __m256i out = _mm256_add_epi8(_mm256_shuffle_epi8(shift, sel), idx);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), out);
  }
  return i;
}

// As DecodeSsse3, 32 letters per step.
__attribute__((target("avx2"))) std::size_t DecodeAvx2(const unsigned char* p, std::size_t end, unsigned char* o,
                                                       bool* bad) {
  const __m256i lut_lo = _mm256_setr_epi8(ZB64_LUT_LO, ZB64_LUT_LO);
  const __m256i lut_hi = _mm256_setr_epi8(ZB64_LUT_HI, ZB64_LUT_HI);
  const __m256i lut_roll = _mm256_setr_epi8(ZB64_ROLL, ZB64_ROLL);
  const __m256i gather = _mm256_setr_epi8(ZB64_GATHER, ZB64_GATHER);
  const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  std::size_t i = 0;
  // Twelve letters past the step give nine more bytes: room for the eight
  // the store writes beyond its 24.
  for (; i + 44 <= end; i += 32, o += 24) {
    const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(in, 4), _mm256_set1_epi8(0x0f));
    const __m256i lo = _mm256_and_si256(in, _mm256_set1_epi8(0x0f));
    if (!_mm256_testz_si256(_mm256_shuffle_epi8(lut_lo, lo), _mm256_shuffle_epi8(lut_hi, hi))) {
      *bad = true;
      return i;
    }
    const __m256i slash = _mm256_cmpeq_epi8(in, _mm256_set1_epi8('/'));
    const __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(slash, hi));
    const __m256i vals = _mm256_add_epi8(in, roll);
    const __m256i pairs = _mm256_maddubs_epi16(vals, _mm256_set1_epi32(0x01400140));
    const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, gather), join);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), packed);
  }
  return i;
}

#endif  // ZB64_X86

}  // namespace

Impl ChooseFor(const char* setting) {
  const bool set = setting && *setting;
  if (set && std::strcmp(setting, "scalar") == 0) return Impl::kScalar;
  if (set && std::strcmp(setting, "ssse3") != 0 && std::strcmp(setting, "avx2") != 0) {
    // A misspelt name must not pass for a measurement of the variant it
    // meant: say so, and take the plain code.
    std::fprintf(stderr, "ZYL_BASE64: unknown variant \"%s\" (scalar, ssse3 or avx2); using scalar\n", setting);
    return Impl::kScalar;
  }
  if (Supported(Impl::kAvx2) && !(set && std::strcmp(setting, "ssse3") == 0)) return Impl::kAvx2;
  if (Supported(Impl::kSsse3)) return Impl::kSsse3;
  return Impl::kScalar;
}

bool Supported(Impl impl) {
  switch (impl) {
    case Impl::kScalar: return true;
#ifdef ZB64_X86
    case Impl::kSsse3: return __builtin_cpu_supports("ssse3");
    case Impl::kAvx2: return __builtin_cpu_supports("avx2");
#else
    default: return false;
#endif
  }
  return false;
}

Impl Chosen() {
  // A diagnostic override, for comparing the variants in a whole program.
  static const Impl chosen = ChooseFor(std::getenv("ZYL_BASE64"));
  return chosen;
}

std::size_t DecodedSize(std::string_view text) {
  const std::size_t n = text.size();
  if (n % 4 != 0 || n == 0) return 0;
  std::size_t pad = text[n - 1] == '=' ? 1 : 0;
  if (pad && text[n - 2] == '=') ++pad;
  return n / 4 * 3 - pad;
}

void EncodeWith(Impl impl, const void* src, std::size_t n, char* dst) {
  const auto* p = static_cast<const unsigned char*>(src);
  std::size_t i = 0;
#ifdef ZB64_X86
  if (impl == Impl::kAvx2) i = EncodeAvx2(p, n, dst);
  if (impl != Impl::kScalar) i += EncodeSsse3(p + i, n - i, dst + i / 3 * 4);
#endif
  EncodeScalar(p, i, n, dst + i / 3 * 4);
}

bool DecodeWith(Impl impl, std::string_view text, void* dst) {
  const std::size_t n = text.size();
  if (n % 4 != 0) return false;
  if (n == 0) return true;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  auto* o = static_cast<unsigned char*>(dst);
  std::size_t pad = p[n - 1] == '=' ? 1 : 0;
  if (pad && p[n - 2] == '=') ++pad;
  // The groups before the padded one, if any.
  const std::size_t full = pad ? n - 4 : n;
  std::size_t i = 0;
#ifdef ZB64_X86
  bool bad = false;
  if (impl == Impl::kAvx2) i = DecodeAvx2(p, full, o, &bad);
  if (impl != Impl::kScalar && !bad) i += DecodeSsse3(p + i, full - i, o + i / 4 * 3, &bad);
  if (bad) return false;
#endif
  if (!DecodeScalar(p, i, full, o + i / 4 * 3)) return false;
  if (pad) {
    const int a = kReverse.t[p[full]], b = kReverse.t[p[full + 1]];
    const int c = pad == 1 ? kReverse.t[p[full + 2]] : 0;
    if (a < 0 || b < 0 || c < 0) return false;
    const std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6);
    // The bits past the last whole byte must be zero (one text per value).
    if (pad == 2 && (v & 0xFFFF)) return false;
    if (pad == 1 && (v & 0xFF)) return false;
    unsigned char* q = o + full / 4 * 3;
    q[0] = static_cast<unsigned char>(v >> 16);
    if (pad == 1) q[1] = static_cast<unsigned char>(v >> 8);
  }
  return true;
}

void Encode(const void* src, std::size_t n, char* dst) { EncodeWith(Chosen(), src, n, dst); }

bool Decode(std::string_view text, void* dst) { return DecodeWith(Chosen(), text, dst); }

}  // namespace zb64
