// URLdecode's windows over Latin text with escapes of ASCII characters, with
// AVX-512 (BW, VL, VBMI2 and BMI2). A window's units and the same units one
// and two further on are three loads; the "%"s, the digits after them and
// the escapes' bytes are lanes and masks of those, so every escape of a
// window is found and read at once. The escapes' lanes take their bytes and
// the pluses' lanes spaces, and one compress drops the digits. A window
// moves on by a constant, and an escape that ends past it hands the units
// it covers on to the next window as a mask, so that the next window's
// loads wait on nothing. The compress follows Clausecker and Lemire,
// "Transcoding Unicode Characters with AVX-512 Instructions" (2023).
#include "filters/url/decode_avx512.h"

#if TOBBLE_AVX512
#include <immintrin.h>

// GCC 12's AVX-512 headers fill the lanes of an operation without a mask
// from a vector left uninitialized on purpose, which its own warning then
// reports wherever such an operation is inlined; every lane is computed.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace tobble::url::avx512 {
namespace {

// The lane operations for UTF-16 units (32 lanes of 16 bits) and for UTF-8
// bytes (64 lanes of 8 bits); a window's masks are held in 64 bits either
// way.
struct SixteenBitLanes {
  using Unit = char16_t;
  static __m512i Splat(int v) { return _mm512_set1_epi16(static_cast<short>(v)); }
  static uint64_t Equal(__m512i a, int v) {
    return _cvtmask32_u32(_mm512_cmpeq_epi16_mask(a, Splat(v)));
  }
  static uint64_t AtMost(__m512i a, int v) {
    return _cvtmask32_u32(_mm512_cmple_epu16_mask(a, Splat(v)));
  }
  static __m512i Add(__m512i a, __m512i b) { return _mm512_add_epi16(a, b); }
  static __m512i Sub(__m512i a, int v) { return _mm512_sub_epi16(a, Splat(v)); }
  static __m512i Blend(uint64_t m, __m512i a, __m512i b) {
    return _mm512_mask_blend_epi16(static_cast<__mmask32>(m), a, b);
  }
  static __m512i Compress(uint64_t m, __m512i a) {
    return _mm512_maskz_compress_epi16(static_cast<__mmask32>(m), a);
  }
};

struct EightBitLanes {
  using Unit = uint8_t;
  static __m512i Splat(int v) { return _mm512_set1_epi8(static_cast<char>(v)); }
  static uint64_t Equal(__m512i a, int v) {
    return _cvtmask64_u64(_mm512_cmpeq_epi8_mask(a, Splat(v)));
  }
  static uint64_t AtMost(__m512i a, int v) {
    return _cvtmask64_u64(_mm512_cmple_epu8_mask(a, Splat(v)));
  }
  static __m512i Add(__m512i a, __m512i b) { return _mm512_add_epi8(a, b); }
  static __m512i Sub(__m512i a, int v) { return _mm512_sub_epi8(a, Splat(v)); }
  static __m512i Blend(uint64_t m, __m512i a, __m512i b) { return _mm512_mask_blend_epi8(m, a, b); }
  static __m512i Compress(uint64_t m, __m512i a) { return _mm512_maskz_compress_epi8(m, a); }
};

// The hex digits among the lanes of v, and each one's value (other lanes'
// values are of no use).
template <typename Lanes>
uint64_t HexDigits(__m512i v, __m512i& values) {
  const __m512i decimal = Lanes::Sub(v, '0');
  const __m512i letter = Lanes::Sub(_mm512_or_si512(v, Lanes::Splat(0x20)), 'a');
  const uint64_t decimals = Lanes::AtMost(decimal, 9);
  values = Lanes::Blend(decimals, Lanes::Add(letter, Lanes::Splat(10)), decimal);
  return decimals | Lanes::AtMost(letter, 5);
}

template <typename Lanes>
void Windows(const typename Lanes::Unit* in, size_t n, size_t& at, typename Lanes::Unit*& out) {
  using Unit = typename Lanes::Unit;
  constexpr size_t kUnits = kWindowUnits<Unit>;
  constexpr uint64_t kWindow = kUnits == 64 ? ~0ull : (1ull << kUnits) - 1;
  // Kept in registers: the vector stores may write anything, as the
  // compiler sees them, at and out among it.
  size_t i = at;
  Unit* o = out;
  uint64_t covered_next = 0;  // the window's first units, the digits of an escape in the last
  while (n - i >= kReadUnits<Unit>) {
    const __m512i units = _mm512_loadu_si512(in + i);
    __m512i high, low;
    const uint64_t escapes = Lanes::Equal(units, '%') &
                             HexDigits<Lanes>(_mm512_loadu_si512(in + i + 1), high) &
                             HexDigits<Lanes>(_mm512_loadu_si512(in + i + 2), low);
    // In 16-bit lanes the high digit moves up within its lane; in bytes,
    // where the shift crosses into the next byte, the bits that do are
    // dropped.
    const __m512i bytes =
        _mm512_or_si512(_mm512_and_si512(_mm512_slli_epi16(high, 4), Lanes::Splat(0xF0)), low);
    const uint64_t ascii = escapes & ~Lanes::AtMost(bytes, 0) & Lanes::AtMost(bytes, 0x7F);
    const uint64_t wide = escapes & ~Lanes::AtMost(bytes, 0x7F);
    // The two digits after each escape, in this window and past it.
    const uint64_t digits = ascii << 1 | ascii << 2;
    uint64_t kept = ~digits & ~covered_next & kWindow;
    if (wide != 0) kept &= (1ull << __builtin_ctzll(wide)) - 1;
    const __m512i spaced = Lanes::Blend(Lanes::Equal(units, '+'), units, Lanes::Splat(' '));
    _mm512_storeu_si512(o, Lanes::Compress(kept, Lanes::Blend(ascii, spaced, bytes)));
    o += __builtin_popcountll(kept);
    if (wide != 0) {
      i += static_cast<size_t>(__builtin_ctzll(wide));
      covered_next = 0;
      break;
    }
    i += kUnits;
    // (In bytes the shifts above drop the digits past the window.)
    covered_next = kUnits == 64 ? (ascii >> 62 & 1) | (ascii >> 63) * 3 : digits >> kUnits;
  }
  // An escape that ended past the last window: the units it covers there.
  i += static_cast<size_t>(__builtin_ctzll(~covered_next));
  at = i;
  out = o;
}

}  // namespace

void ReadAsciiEscapeWindows(const char16_t* in, size_t n, size_t& at, char16_t*& out) {
  Windows<SixteenBitLanes>(in, n, at, out);
}

void ReadAsciiEscapeWindows(const uint8_t* in, size_t n, size_t& at, uint8_t*& out) {
  Windows<EightBitLanes>(in, n, at, out);
}

}  // namespace tobble::url::avx512
#endif
