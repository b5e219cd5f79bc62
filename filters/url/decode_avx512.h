// URLdecode's pass over Latin text with escapes of ASCII characters between
// its words (English URLs and form data), built for AVX-512
// (decode_avx512.cpp): windows of 64 units of UTF-16 or bytes of UTF-8, each
// decoded in the same few steps however many escapes it holds, where
// the decoder's SSE2 loop stops at every escape. The decoder takes them
// where the processor has the instructions (filters/common/processor.h),
// the plug-in's included. The plain version is beside them, for the tests.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "filters/common/hex.h"
#include "filters/common/processor.h"
#include "filters/common/windows.h"
#include "filters/url/unit_classes.h"

namespace tobble::url::avx512 {

// Reads from in[at] on, a window at a time while the text has room to read
// one; at and out move on past what it read. Each "%" and two hex digits
// (either case) of a value from 1 to 0x7F becomes its byte, each "+" a
// space, and every other unit is copied, a "%" that begins no escape too.
// Stops before the first escape of a byte from 0x80 up, which may open a
// sequence of UTF-8 (the caller reads it). An escape that begins in a window
// and ends past it is read whole. So it reads as the decoder does with no
// sequence open.
// Precondition: the output has room past out for as many units as the text
// has from in[at] on (a window stores all 64 of its units' lanes), no
// sequence is open and nothing waits to be written, and in[at] is not within
// an escape.
#if TOBBLE_AVX512
void ReadAsciiEscapeWindows(const char16_t* in, size_t n, size_t& at, char16_t*& out);
void ReadAsciiEscapeWindows(const uint8_t* in, size_t n, size_t& at, uint8_t*& out);
#else
template <typename Unit>
inline void ReadAsciiEscapeWindows(const Unit*, size_t, size_t&, Unit*&) {}
#endif

// ReadAsciiEscapeWindows unit by unit.
template <typename Unit>
inline void ReadAsciiEscapeWindowsPlain(const Unit* in, size_t n, size_t& at, Unit*& out) {
  windows::ReadWindowsPlain(in, n, at, out, [](const Unit* u) -> int32_t {
    const int high = u[0] == u'%' ? HexValue(u[1]) : -1;
    const int low = high >= 0 ? HexValue(u[2]) : -1;
    const int byte = low >= 0 ? high * 16 + low : 0;
    if (byte >= 0x80) return -1;
    return byte != 0 ? 3 << 16 | byte : 1 << 16 | Percent::Map(u[0]);
  });
}

}  // namespace tobble::url::avx512
