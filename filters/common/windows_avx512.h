// The pieces that the AVX-512 windows of the decoders share
// (filters/url/decode_avx512.cpp, filters/charref/decode_avx512.cpp): a
// window is 64 units as bytes, and the units after each unit come from a
// byte permute over this window and the next one, which the loop has read
// already; the lanes that go out are compressed together. Included only by
// sources built for AVX-512 (BW, VBMI, VBMI2).
#pragma once

#include <immintrin.h>
#include <stddef.h>
#include <stdint.h>

#include "filters/common/windows.h"

// GCC 12's AVX-512 headers fill the lanes of an operation without a mask
// from a vector left uninitialized on purpose, which its own warning then
// reports wherever such an operation is inlined; every lane is computed.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace tobble::avx512 {

using windows::kReadUnits;
using windows::kWindowUnits;

// Byte permutes over two vectors, a window's bytes and the next one's: with
// after[k], byte q takes byte q + k.
struct LanesAfter {
  alignas(64) uint8_t after[6][kWindowUnits];
};
inline constexpr LanesAfter kLanesAfter = [] {
  LanesAfter table{};
  for (int k = 0; k < 6; ++k) {
    for (int q = 0; q < 64; ++q) table.after[k][q] = static_cast<uint8_t>(q + k);
  }
  return table;
}();

// The bytes k units on from each unit of the window `bytes`, `next` holding
// the next window's.
template <int k>
inline __m512i BytesAfter(__m512i bytes, __m512i next) {
  static_assert(k > 0 && k < 6);
  return _mm512_permutex2var_epi8(bytes, _mm512_load_si512(kLanesAfter.after[k]), next);
}

// The 64 units at `in` as bytes: UTF-16 units from 0x100 up become 0xFF,
// which no ASCII unit that the windows look for is.
inline __m512i WindowBytes(const uint8_t* in) {
  return _mm512_loadu_si512(in);
}
inline __m512i WindowBytes(const char16_t* in) {
  return _mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvtusepi16_epi8(_mm512_loadu_si512(in))),
                            _mm512_cvtusepi16_epi8(_mm512_loadu_si512(in + 32)), 1);
}

// Bit q set for the unit q of a window.
inline uint64_t LanesEqual(__m512i bytes, char c) {
  return _cvtmask64_u64(_mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8(c)));
}

// Writes the units at `in` (their bytes `bytes`) of the lanes of `kept`, the
// lanes of `replaced` taking the byte of `replacement` in their place, all
// 64 units to `out`'s lanes, and returns where the output goes on. In UTF-16
// from the units themselves, half a window at a time.
inline uint8_t* WriteWindow(const uint8_t*, __m512i bytes, __m512i replacement, uint64_t replaced,
                            uint64_t kept, uint8_t* out) {
  const __m512i lanes = _mm512_mask_mov_epi8(bytes, replaced, replacement);
  _mm512_storeu_si512(out, _mm512_maskz_compress_epi8(kept, lanes));
  return out + __builtin_popcountll(kept);
}
inline char16_t* WriteWindow(const char16_t* in, __m512i, __m512i replacement, uint64_t replaced,
                             uint64_t kept, char16_t* out) {
  for (int half = 0; half < 2; ++half) {
    const __m256i half_replacement =
        half == 0 ? _mm512_castsi512_si256(replacement) : _mm512_extracti64x4_epi64(replacement, 1);
    const __m512i lanes = _mm512_mask_mov_epi16(_mm512_loadu_si512(in + 32 * half),
                                                static_cast<__mmask32>(replaced >> 32 * half),
                                                _mm512_cvtepu8_epi16(half_replacement));
    const __mmask32 half_kept = static_cast<__mmask32>(kept >> 32 * half);
    _mm512_storeu_si512(out, _mm512_maskz_compress_epi16(half_kept, lanes));
    out += __builtin_popcount(_cvtmask32_u32(half_kept));
  }
  return out;
}

// What a window holds, as a decoder's windows tell it: which units go out
// changed and what they become, which do not go out (within an escape or a
// reference), which of the next window's units do not either (within one
// that begins in this window), and the units before which reading stops (the
// first of them ends the windows).
struct WindowStep {
  __m512i replacement;
  uint64_t replaced, dropped, next_dropped, stops;
};

// The windows from in[at] on while the text has room to read one; at and
// out move on past what they read. `look(units)` reads the 64 units at
// `units` into a value whose `bytes` are their bytes (WindowBytes); each
// window is looked at once, when the window before it is told, and
// `tell(window, next)` tells it (WindowStep). Each window moves on by a
// constant, and what the one before it covers goes over as a mask, so the
// next window's loads wait on nothing.
template <typename Unit, typename Look, typename Tell>
inline void ReadWindows(const Unit* in, size_t n, size_t& at, Unit*& out, Look look, Tell tell) {
  // Kept in registers: the vector stores may write anything, as the
  // compiler sees them, at and out among it.
  size_t i = at;
  Unit* o = out;
  uint64_t covered = 0;  // the window's first units, within what began in the last
  if (n - i >= kReadUnits) {
    auto window = look(in + i);
    do {
      const auto next = look(in + i + kWindowUnits);
      const WindowStep step = tell(window, next);
      uint64_t kept = ~step.dropped & ~covered;
      if (step.stops != 0) kept &= (1ull << __builtin_ctzll(step.stops)) - 1;
      o = WriteWindow(in + i, window.bytes, step.replacement, step.replaced, kept, o);
      if (step.stops != 0) {
        i += static_cast<size_t>(__builtin_ctzll(step.stops));
        covered = 0;
        break;
      }
      i += kWindowUnits;
      covered = step.next_dropped;
      window = next;
    } while (n - i >= kReadUnits);
  }
  // What began in the last window and ended past it: the units it covers.
  i += static_cast<size_t>(__builtin_ctzll(~covered));
  at = i;
  out = o;
}

}  // namespace tobble::avx512
