// The simulator's own reader of electronic data sheets (CiA 306 INI text):
// small and tolerant. It builds the device's object dictionary with the
// default values the file names, $NODEID resolved for the given node.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/model/ObjectDictionary.h"

namespace simdev {

struct EdsIdentity {
    std::string productName;
    std::string vendorName;
    std::optional<uint32_t> vendorNumber, productNumber, revisionNumber;
};

struct LoadedEds {
    ObjectDictionary od;
    EdsIdentity identity;
    std::vector<std::string> warnings; // things skipped, with their section
};

// Parses EDS text. Fails (with a message in `error`) only when nothing
// usable is in it; single bad entries become warnings.
std::optional<LoadedEds> parseEds(const std::string& text, uint8_t nodeId, std::string& error);
// The same from a file: a regular file of at most kMaxEdsFileBytes.
inline constexpr size_t kMaxEdsFileBytes = 16u << 20;
std::optional<LoadedEds> loadEdsFile(const std::string& path, uint8_t nodeId, std::string& error);

// A CiA 306 number: decimal, 0x hexadecimal, leading-zero octal, a
// sum of such terms and $NODEID ("$NODEID+0x180"). Negative decimals
// are allowed. Nothing when the sum leaves the range from the smallest
// INTEGER64 to the largest UNSIGNED64; a number above the INTEGER64 range
// comes as its 64-bit pattern.
std::optional<int64_t> parseEdsNumber(const std::string& text, uint8_t nodeId);

// The value bytes of a DefaultValue= text for a data type; nothing when an
// integer type's number lies outside the type's range (a signed type also
// takes its bit pattern: 0xFF for an INTEGER8).
std::optional<Bytes> encodeEdsValue(const std::string& text, uint16_t dataType, uint8_t nodeId);

} // namespace simdev
