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

namespace tobble::avx512 {

// The units of a window.
inline constexpr size_t kWindowLanes = 64;

// Byte permutes over two vectors, a window's bytes and the next one's: with
// after[k], byte q takes byte q + k.
struct LanesAfter {
  alignas(64) uint8_t after[6][kWindowLanes];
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

}  // namespace tobble::avx512
