// The clock and the output line that both benchmark programs share. Times come from the
// performance counter inside the process, so that Wine's process start never enters a
// figure; bench/run reads every "name=value" line a program prints.
#pragma once

#include <windows.h>

#include <cstdio>

namespace webmoat::bench {

inline double now_seconds() {
  static const double frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart);
  }();
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return static_cast<double>(t.QuadPart) / frequency;
}

inline void report(const char* name, double value) { std::printf("%s=%.9g\n", name, value); }

}  // namespace webmoat::bench
