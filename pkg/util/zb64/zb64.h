// Standard base64 (RFC 4648 alphabet, "=" padding), encoded and decoded with
// the widest vector unit the processor has: AVX2, else SSSE3, else the plain
// table code. The choice is made once, at the first call, from cpuid; every
// variant gives the same bytes and the same verdict on bad input.
//
// Decoding is strict: the length is a multiple of four, only the 64 letters
// appear before the padding, at most two "=" end the text, and the bits a
// padded group leaves over are zero. Anything else is refused whole.
//
// zjson's base64 goes through it, and so does every "bytes" member on both
// ends of a transfer.
#pragma once

#include <cstddef>
#include <string_view>

namespace zb64 {

enum class Impl { kScalar, kSsse3, kAvx2 };

// Text length of n bytes (with padding).
constexpr std::size_t EncodedSize(std::size_t n) { return (n + 2) / 3 * 4; }

// Byte length that text of this form decodes to, from its length and
// padding alone; 0 when the length is not a multiple of four (Decode then
// refuses it).
std::size_t DecodedSize(std::string_view text);

// Writes EncodedSize(n) characters to dst.
void Encode(const void* src, std::size_t n, char* dst);

// Decodes text into dst, which has room for DecodedSize(text) bytes; false
// on bad input, and then dst holds no meaningful bytes.
bool Decode(std::string_view text, void* dst);

// The variant the calls above use on this processor: the widest it runs,
// or the one the environment variable ZYL_BASE64 names (ChooseFor).
Impl Chosen();
// The variant a ZYL_BASE64 value picks on this processor. Unset or empty:
// the widest; "scalar", "ssse3", "avx2": that one, or the widest narrower
// one the processor runs; any other value: the plain code, with a line on
// stderr.
Impl ChooseFor(const char* setting);
// Whether this processor runs a variant.
bool Supported(Impl impl);
// One variant explicitly (it must be Supported): for tests and benchmarks.
void EncodeWith(Impl impl, const void* src, std::size_t n, char* dst);
bool DecodeWith(Impl impl, std::string_view text, void* dst);

}  // namespace zb64
