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
  const uint64_t end = starts >> (kWindowUnits - kUnits);
  return {(starts << kUnits) - (starts << 1), end == 0 ? 0 : end - 1};
}

struct Window {
  __m512i bytes;
};

template <typename Unit>
void Windows(const Unit* in, size_t n, size_t& at, Unit*& out) {
  const auto look = [](const Unit* units) { return Window{WindowBytes(units)}; };
  const auto tell = [](Window w, Window next_w) {
    const __m512i window = w.bytes, next = next_w.bytes;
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
    // "&amp;" keeps its "&".
    __m512i characters = _mm512_maskz_mov_epi8(lt, _mm512_set1_epi8('<'));
    characters = _mm512_mask_mov_epi8(characters, gt, _mm512_set1_epi8('>'));
    characters = _mm512_mask_mov_epi8(characters, quot, _mm512_set1_epi8('"'));
    // Any other "&" ends the windows before it.
    return WindowStep{characters, lt | gt | quot, short_names.window | amps.window | quots.window,
                      short_names.next | amps.next | quots.next,
                      ampersands & ~(lt | gt | amp | quot)};
  };
  ReadWindows(in, n, at, out, look, tell);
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
