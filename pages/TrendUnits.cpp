#include "pages/TrendUnits.h"

#include "objectdirectory/ObjectDirectory.h"

namespace pages {

namespace {
struct Known {
    uint16_t number;
    const char* unit;
    double scale;
};

constexpr double kTenThousandth = 1.0 / 10000.0;
constexpr double kN2Percent = 100.0 / 16384.0;

constexpr Known kCANopen[] = {
    {0x6064, "inc", 1}, // position actual value
    {0x607A, "inc", 1}, // target position
    {0x606C, "rpm", 1}, // velocity actual value
    {0x60FF, "rpm", 1}, // target velocity
    {0x607F, "rpm", 1}, // maximum profile velocity
    {0x6078, "A", 1},   // current actual value
};

constexpr Known kPROFIdrive[] = {
    {3, "mm", kTenThousandth},   // reference position
    {100, "mm", kTenThousandth}, // actual position
    {101, "A", kTenThousandth},  // actual current
    {103, "%", kN2Percent},      // actual velocity
    {200, "mm", kTenThousandth}, // target position
    {201, "%", kN2Percent},      // traversing velocity, acceleration, deceleration
    {202, "%", kN2Percent},      {203, "%", kN2Percent},
    {204, "%", kN2Percent}, // jog velocity, acceleration, deceleration
    {205, "%", kN2Percent},      {206, "%", kN2Percent},
    {300, "mm", kTenThousandth},                              // position limits
    {301, "mm", kTenThousandth}, {304, "mm", kTenThousandth}, // positioning window
};

template <size_t N> TrendUnit find(const Known (&table)[N], uint16_t number) {
    for (const Known& k : table)
        if (k.number == number)
            return TrendUnit{k.unit, k.scale};
    return {};
}
} // namespace

TrendUnit TrendUnitOf(int32_t family, uint16_t number) {
    if (family == OD_TYPE_CANOPEN)
        return find(kCANopen, number);
    if (family == OD_TYPE_PROFIDRIVE)
        return find(kPROFIdrive, number);
    return {};
}

} // namespace pages
