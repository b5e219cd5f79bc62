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
#include "filters/common/windows.h"

namespace tobble::charref::avx512 {

// Reads from in[at] on, a window at a time while the text has room to read
// one; at and out move on past what it read. Each "&lt;", "&gt;", "&amp;"
// and "&quot;" becomes its character, and every other unit but "&" is
// copied. Stops before any other "&", which the caller reads. A reference
// that begins in a window and ends past it is read whole. So it reads as the
// decoder does.
// Precondition: the output has room past out for as many units as the text
// has from in[at] on (a window stores all 64 of its units' lanes; in UTF-8
// a name of two characters, such as "&nGt;", writes a byte more than it
// reads, which the decoder's output bound of two bytes a byte leaves room
// for), nothing waits to be written, and in[at] is not within a reference.
#if TOBBLE_AVX512
void ReadMarkupWindows(const char16_t* in, size_t n, size_t& at, char16_t*& out);
void ReadMarkupWindows(const uint8_t* in, size_t n, size_t& at, uint8_t*& out);
#else
template <typename Unit>
inline void ReadMarkupWindows(const Unit*, size_t, size_t&, Unit*&) {}
#endif

// ReadMarkupWindows unit by unit.
template <typename Unit>
inline void ReadMarkupWindowsPlain(const Unit* in, size_t n, size_t& at, Unit*& out) {
  windows::ReadWindowsPlain(in, n, at, out, [](const Unit* u) -> int32_t {
    if (u[0] != u'&') return 1 << 16 | u[0];
    static constexpr char kNames[4][7] = {"&lt;", "&gt;", "&amp;", "&quot;"};
    static constexpr char kCharacters[4] = {'<', '>', '&', '"'};
    for (int r = 0; r < 4; ++r) {
      int32_t k = 0;
      while (kNames[r][k] != 0 && u[k] == static_cast<Unit>(kNames[r][k])) ++k;
      if (kNames[r][k] == 0) return k << 16 | kCharacters[r];
    }
    return -1;
  });
}

}  // namespace tobble::charref::avx512
