// Windows of 64 units, which the decoders' AVX-512 passes read at once
// (filters/common/windows_avx512.h): their sizes, and the plain pass that
// the tests hold each one to.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace tobble::windows {

// The units of a window, and the units a window's pass reads: the next
// window's too, where the rest of an escape or reference that begins in its
// last units lies.
inline constexpr size_t kWindowUnits = 64;
inline constexpr size_t kReadUnits = 2 * kWindowUnits;

// A window pass unit by unit, from in[at] on while the text has room to
// read a window; at and out move on past what it read. `read(in + q)` tells
// what the unit at q begins: its count of units times 0x10000 plus the unit
// that it becomes, or -1 where the pass stops (before that unit). An escape
// or reference that begins in a window and ends past it is read whole.
template <typename Unit, typename Read>
inline void ReadWindowsPlain(const Unit* in, size_t n, size_t& at, Unit*& out, Read read) {
  size_t i = at;  // the window's first unit
  size_t q = at;  // the next unit to read, in this window or a few past it
  Unit* o = out;
  for (; n - i >= kReadUnits; i += kWindowUnits) {
    while (q < i + kWindowUnits) {
      const int32_t found = read(in + q);
      if (found < 0) {
        at = q;
        out = o;
        return;
      }
      *o++ = static_cast<Unit>(found & 0xFFFF);
      q += static_cast<size_t>(found >> 16);
    }
  }
  at = q;
  out = o;
}

}  // namespace tobble::windows
