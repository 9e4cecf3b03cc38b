// The scaling of the PROFIdrive drive's set-points and actual values:
// positions travel as millimetres x 10000 in 32-bit integers; speeds,
// accelerations and decelerations as N2, where 16384 is 100 %.
#pragma once
#include <cstdint>

#include "profidrive/Profidrive.h"

namespace profidrive {

inline constexpr int32_t kPositionScale = kPositionUnitsPerMillimetre;
inline constexpr int32_t kN2Full = 16384; // N2 of 100 %

// Percent to N2: the whole part of percent x 16384 / 100, raised by 1 below
// 16384 (50 % gives 8193, 100 % gives 16384).
int16_t PercentToN2(double percent);
// The same in integer percent with integer division (0 % gives 1).
int16_t PercentToN2(int16_t percent);
double N2ToPercent(int16_t n2);
// Millimetres to position units (the whole part) and back.
int32_t MillimetresToPosition(double millimetres);
double PositionToMillimetres(int32_t position);
// Whether the actual position lies within the window around the target.
bool WithinWindow(int32_t target, int32_t actual, int32_t window);

} // namespace profidrive
