// charref2text's windows over text whose references are the markup
// characters' names, with AVX-512 (BW, VL, VBMI, VBMI2 and BMI2). A window
// is 64 units as bytes; byte permutes put the five units after each unit in
// its lane, from this window and the next one, which the loop has read
// already, so every "&lt;", "&gt;", "&amp;" and "&quot;" of a window is
// found at once by comparing lanes. Their "&"s' lanes take their
// characters, and a compress drops the rest of their units. A window moves
// on by a constant, and a reference that ends past it hands the units it
// covers on to the next window as a mask, so that the next window's loads
// wait on nothing. The compress follows Clausecker and Lemire, "Transcoding
// Unicode Characters with AVX-512 Instructions" (2023).
#include "filters/charref/decode_avx512.h"

#if TOBBLE_AVX512
#include "filters/common/windows_avx512.h"

// GCC 12's AVX-512 headers fill the lanes of an operation without a mask
// from a vector left uninitialized on purpose, which its own warning then
// reports wherever such an operation is inlined; every lane is computed.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace tobble::charref::avx512 {
namespace {

using namespace tobble::avx512;

// The units after the first of each reference of kUnits units that begins
// at a bit of `starts`, in this window and in the next one. In this window
// the starts moved on by kUnits less the starts moved on by one, which sets
// the bits between (those past the window drop out of both): exact as no
// reference begins within another. In the next window the units up to where
// the one reference that can begin in the last kUnits units ends.
struct Covered {
  uint64_t window, next;
};
template <int kUnits>
Covered Following(uint64_t starts) {
  const uint64_t end = starts >> (kWindowLanes - kUnits);
  return {(starts << kUnits) - (starts << 1), end == 0 ? 0 : end - 1};
}

template <typename Unit>
void Windows(const Unit* in, size_t n, size_t& at, Unit*& out) {
  // Kept in registers: the vector stores may write anything, as the
  // compiler sees them, at and out among it.
  size_t i = at;
  Unit* o = out;
  uint64_t covered = 0;  // the window's first units, within a reference in the last
  if (n - i >= kReadUnits) {
    __m512i window = WindowBytes(in + i);
    do {
      const __m512i next = WindowBytes(in + i + kWindowUnits);
      const __m512i first = BytesAfter<1>(window, next), second = BytesAfter<2>(window, next),
                    third = BytesAfter<3>(window, next), fourth = BytesAfter<4>(window, next);
      const uint64_t ampersands = LanesEqual(window, '&');
      const uint64_t t_then_semicolon = LanesEqual(second, 't') & LanesEqual(third, ';');
      const uint64_t lt = ampersands & LanesEqual(first, 'l') & t_then_semicolon;
      const uint64_t gt = ampersands & LanesEqual(first, 'g') & t_then_semicolon;
      const uint64_t amp = ampersands & LanesEqual(first, 'a') & LanesEqual(second, 'm') &
                           LanesEqual(third, 'p') & LanesEqual(fourth, ';');
      const uint64_t quot = ampersands & LanesEqual(first, 'q') & LanesEqual(second, 'u') &
                            LanesEqual(third, 'o') & LanesEqual(fourth, 't') &
                            LanesEqual(BytesAfter<5>(window, next), ';');
      const Covered short_names = Following<4>(lt | gt), amps = Following<5>(amp),
                    quots = Following<6>(quot);
      uint64_t kept = ~(short_names.window | amps.window | quots.window) & ~covered;
      // Any other "&" ends the windows before it.
      const uint64_t others = ampersands & ~(lt | gt | amp | quot);
      if (others != 0) kept &= (1ull << __builtin_ctzll(others)) - 1;
      // "&amp;" keeps its "&".
      __m512i characters = _mm512_maskz_mov_epi8(lt, _mm512_set1_epi8('<'));
      characters = _mm512_mask_mov_epi8(characters, gt, _mm512_set1_epi8('>'));
      characters = _mm512_mask_mov_epi8(characters, quot, _mm512_set1_epi8('"'));
      o = WriteWindow(in + i, window, characters, lt | gt | quot, kept, o);
      if (others != 0) {
        i += static_cast<size_t>(__builtin_ctzll(others));
        covered = 0;
        break;
      }
      i += kWindowUnits;
      covered = short_names.next | amps.next | quots.next;
      window = next;
    } while (n - i >= kReadUnits);
  }
  // A reference that ended past the last window: the units it covers there.
  i += static_cast<size_t>(__builtin_ctzll(~covered));
  at = i;
  out = o;
}

}  // namespace

void ReadMarkupWindows(const char16_t* in, size_t n, size_t& at, char16_t*& out) {
  Windows(in, n, at, out);
}

void ReadMarkupWindows(const uint8_t* in, size_t n, size_t& at, uint8_t*& out) {
  Windows(in, n, at, out);
}

}  // namespace tobble::charref::avx512
#endif
