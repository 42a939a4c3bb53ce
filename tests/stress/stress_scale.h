// The size of the load and fault runs. JEV_STRESS_SCALE=1 gives the full size; without it the
// short form of the build runs (JEV_STRESS_DEFAULT_SCALE, smaller under the sanitizers).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdlib>

#ifndef JEV_STRESS_DEFAULT_SCALE
#define JEV_STRESS_DEFAULT_SCALE 0.1
#endif

inline double StressScale() {
  const char* text = std::getenv("JEV_STRESS_SCALE");
  double scale = text != nullptr ? std::atof(text) : JEV_STRESS_DEFAULT_SCALE;
  return scale > 0 ? std::min(scale, 10.0) : JEV_STRESS_DEFAULT_SCALE;
}

// full at scale 1, never below minimum.
inline int Scaled(int full, int minimum) {
  return std::max(minimum, static_cast<int>(std::lround(full * StressScale())));
}
