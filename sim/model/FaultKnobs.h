// Deliberate misbehaviour of a simulated device, set from the command line
// or at run time, so that a master's error paths can be exercised.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace simdev {

struct FaultKnobs {
    uint32_t lateMs = 0;                // SDO and guarding answers leave this much later
    bool silent = false;                // nothing at all is sent
    std::optional<uint16_t> abortIndex; // SDO access to this object is aborted
    std::optional<uint8_t> abortSub;    // ... only this subindex, when given
    uint32_t abortCode = 0x08000000;
    bool wrongToggleGuard = false; // guarding answers repeat the toggle bit
    bool wrongToggleSdo = false;   // upload segments repeat the toggle bit
    bool shortFrames = false;      // SDO answers carry 4 bytes instead of 8
    bool duplicate = false;        // every SDO answer is sent twice
    // SDO block transfer.
    bool noBlock = false;                // block initiates are aborted with 0x05040001
    std::optional<uint32_t> lostSegment; // the Nth segment of each block transfer is lost once
    bool badCrc = false;                 // the drive's block transfer CRC is wrong
    bool wrongBlockSize = false;         // block size 0 announced, one segment too many uploaded
};

// The segment the lost-segment knob loses when no number is given.
inline constexpr uint32_t kDefaultLostSegment = 5;

// One knob setting in the words of the command line without the dashes:
// "late 200", "silent", "silent off", "abort 0x6081", "abort 0x1018:3=0x06060000",
// "abort off", "wrong-toggle", "wrong-toggle guard|sdo|off", "short-frames [off]",
// "duplicate [off]", "no-block [off]", "lost-segment [N|off]", "bad-crc [off]",
// "wrong-blksize [off]", "normal" (all knobs off). Returns false with a
// message for anything else.
bool applyKnob(FaultKnobs& knobs, const std::string& name, const std::string& arg, std::string& error);

// A value like 200, 0x1F, 0x6081, as the knobs take them.
std::optional<uint64_t> parseKnobNumber(const std::string& text);

} // namespace simdev
