// URLdecode's windows over Latin text with escapes of ASCII characters, with
// AVX-512 (BW, VL, VBMI, VBMI2 and BMI2). A window is 64 units, as bytes (UTF-16
// narrowed, units from 0x100 up to 0xFF): a byte permute looks up each one's
// hex value in a table, and two more put the values of the two units after
// each unit in its lane, from this window and the next one, which the loop
// has read already. So every escape of a window is found and read at once,
// in a few steps; its lane takes its byte, the pluses' lanes spaces, and a
// compress drops the digits. A window moves on by a constant, and an escape
// that ends past it hands the units it covers on to the next window as a
// mask, so that the next window's loads wait on nothing. The compress
// follows Clausecker and Lemire, "Transcoding Unicode Characters with
// AVX-512 Instructions" (2023).
#include "filters/url/decode_avx512.h"

#if TOBBLE_AVX512
#include "filters/common/windows_avx512.h"

namespace tobble::url::avx512 {
namespace {

using namespace tobble::avx512;

// A window's bytes, their hex values and which of them are digits: the
// lookup's bit 7, or the byte's own from 0x80 up.
struct Window {
  __m512i bytes, values;
  uint64_t digits;
};

template <typename Unit>
void Windows(const Unit* in, size_t n, size_t& at, Unit*& out) {
  // Each ASCII byte's hex value, -1 (bit 7 set) for the bytes that are no
  // hex digit: the decoders' own table.
  const int8_t* hex_values = detail::kHexValues.value;
  const __m512i low_values = _mm512_loadu_si512(hex_values),
                high_values = _mm512_loadu_si512(hex_values + 64);
  const auto look = [&](const Unit* units) {
    Window w;
    w.bytes = WindowBytes(units);
    w.values = _mm512_permutex2var_epi8(low_values, w.bytes, high_values);
    w.digits = ~_cvtmask64_u64(_mm512_movepi8_mask(_mm512_or_si512(w.values, w.bytes)));
    return w;
  };
  const auto tell = [](const Window& window, const Window& next) {
    // Each lane's two next units, this window's or the next one's.
    const __m512i high = BytesAfter<1>(window.values, next.values);
    const __m512i low = BytesAfter<2>(window.values, next.values);
    const uint64_t digits_on =
        (window.digits >> 1 | next.digits << 63) & (window.digits >> 2 | next.digits << 62);
    const uint64_t escapes = LanesEqual(window.bytes, '%') & digits_on;
    // Each escape's byte: the high digit's low four bits moved up (the bits
    // the 16-bit shift moves into the next byte are dropped), and the low
    // digit.
    const __m512i escaped = _mm512_ternarylogic_epi32(_mm512_slli_epi16(high, 4),
                                                      _mm512_set1_epi8(static_cast<char>(0xF0)),
                                                      low, 0xEA);  // (a & b) | c
    // From 1 to 0x7F: greater than zero as signed bytes.
    const uint64_t below_0x80 =
        _cvtmask64_u64(_mm512_cmpgt_epi8_mask(escaped, _mm512_setzero_si512()));
    const uint64_t ascii = escapes & below_0x80;
    const uint64_t wide =
        escapes & ~below_0x80 & ~_cvtmask64_u64(_mm512_testn_epi8_mask(escaped, escaped));
    const uint64_t pluses = LanesEqual(window.bytes, '+');
    // The digits of each escape, and those past the window of an escape in
    // its last two units.
    return WindowStep{_mm512_mask_mov_epi8(escaped, pluses, _mm512_set1_epi8(' ')), ascii | pluses,
                      ascii << 1 | ascii << 2, (ascii >> 62 & 1) | (ascii >> 63) * 3, wide};
  };
  ReadWindows(in, n, at, out, look, tell);
}

}  // namespace

void ReadAsciiEscapeWindows(const char16_t* in, size_t n, size_t& at, char16_t*& out) {
  Windows(in, n, at, out);
}

void ReadAsciiEscapeWindows(const uint8_t* in, size_t n, size_t& at, uint8_t*& out) {
  Windows(in, n, at, out);
}

}  // namespace tobble::url::avx512
#endif
