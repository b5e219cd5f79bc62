// charref2text's pass over text whose only references are the markup
// characters' names ("&lt;", "&gt;", "&amp;", "&quot;"), as the encoders
// write them into English text and markup, built for AVX-512
// (decode_avx512.cpp): windows of 64 units of UTF-16 or bytes of UTF-8, each
// decoded in the same few steps however many references it holds, where the
// decoder's loop over the short names takes one "&" at a time. The decoder
// takes them where the processor has the instructions
// (filters/common/processor.h), the plug-in's included. The plain version is
// beside them, for the tests.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "filters/common/processor.h"

namespace tobble::charref::avx512 {

// The units of a window, and the units a window's pass reads: the next
// window's too, where the rest of a reference in its last units lies.
inline constexpr size_t kWindowUnits = 64;
inline constexpr size_t kReadUnits = 2 * kWindowUnits;

// Reads from in[at] on, a window at a time while the text has room to read
// one; at and out move on past what it read. Each "&lt;", "&gt;", "&amp;"
// and "&quot;" becomes its character, and every other unit but "&" is
// copied. Stops before any other "&", which the caller reads. A reference
// that begins in a window and ends past it is read whole. So it reads as the
// decoder does.
// Precondition: the output has room for the units from in[at] on, out is no
// further into it than at is into the text, nothing waits to be written,
// and in[at] is not within a reference.
#if TOBBLE_AVX512
void ReadMarkupWindows(const char16_t* in, size_t n, size_t& at, char16_t*& out);
void ReadMarkupWindows(const uint8_t* in, size_t n, size_t& at, uint8_t*& out);
#else
template <typename Unit>
inline void ReadMarkupWindows(const Unit*, size_t, size_t&, Unit*&) {}
#endif

// The markup reference at in[0] ("&"): its count of units times 0x100 plus
// its character, or -1.
template <typename Unit>
inline int MarkupReferencePlain(const Unit* in) {
  static constexpr char kNames[4][7] = {"&lt;", "&gt;", "&amp;", "&quot;"};
  static constexpr char kCharacters[4] = {'<', '>', '&', '"'};
  for (int r = 0; r < 4; ++r) {
    size_t k = 0;
    while (kNames[r][k] != 0 && in[k] == static_cast<Unit>(kNames[r][k])) ++k;
    if (kNames[r][k] == 0) return static_cast<int>(k) << 8 | kCharacters[r];
  }
  return -1;
}

// ReadMarkupWindows unit by unit.
template <typename Unit>
inline void ReadMarkupWindowsPlain(const Unit* in, size_t n, size_t& at, Unit*& out) {
  size_t i = at;  // the window's first unit
  size_t q = at;  // the next unit to read, in this window or up to five past it
  Unit* o = out;
  for (; n - i >= kReadUnits; i += kWindowUnits) {
    while (q < i + kWindowUnits) {
      if (in[q] != u'&') {
        *o++ = in[q++];
        continue;
      }
      const int found = MarkupReferencePlain(in + q);
      if (found < 0) {
        at = q;
        out = o;
        return;
      }
      *o++ = static_cast<Unit>(found & 0xFF);
      q += static_cast<size_t>(found >> 8);
    }
  }
  at = q;
  out = o;
}

}  // namespace tobble::charref::avx512
