// The units of the drive objects a trend knows: what the drive profile's
// objects hold as the pages show them (positions in increments, velocities
// in rpm, currents in A on a CANopen drive) and the maker's PROFIdrive
// parameters with their scaling (positions in mm × 10000, currents in
// A × 10000, velocities normalised to 16384 = 100 %). The directories carry
// no unit of their own; an object not listed here goes on a trend without
// one, as the number it holds. Qt-free.
#pragma once
#include <cstdint>
#include <string>

namespace pages {

struct TrendUnit {
    std::string unit;   // empty: none known
    double scale = 1.0; // the value in unit is the stored number times scale
};

// family: the directory's OD_TYPE_...; number: the object's index or PNU.
TrendUnit TrendUnitOf(int32_t family, uint16_t number);

} // namespace pages
