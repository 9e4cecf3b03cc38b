/*
 * Turns a fault-knob name and argument into changes to a FaultKnobs value. applyKnob touches only
 * the fields of the knob it is given, so earlier settings stay until "normal" resets them all.
 * Numbers are read by parseKnobNumber and on/off arguments by onOff. Every check comes before any
 * assignment, so a call that fails leaves the knobs unchanged and puts its message in error.
 */
#include "sim/model/FaultKnobs.h"

#include <cstdlib>

namespace simdev {

std::optional<uint64_t> parseKnobNumber(const std::string& text) {
    if (text.empty())
        return std::nullopt;
    char* end = nullptr;
    // Base 0 takes "0x" hex, leading-zero octal or decimal: "0x6081" gives 24705 and "010" gives
    // 8. Trailing text such as "200ms" leaves end short of the terminator and is refused.
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // strtoull would take "-1" and wrap it to its largest value, so a leading minus is refused.
    if (end == text.c_str() || *end != '\0' || text[0] == '-')
        return std::nullopt;
    return v;
}

namespace {
// "", "on" -> true; "off" -> false.
std::optional<bool> onOff(const std::string& arg) {
    // An empty argument counts as on, so a flag knob named alone turns it on.
    if (arg.empty() || arg == "on" || arg == "1")
        return true;
    if (arg == "off" || arg == "0")
        return false;
    return std::nullopt;
}
} // namespace

bool applyKnob(FaultKnobs& k, const std::string& name, const std::string& arg, std::string& error) {
    auto flag = [&](bool& target) {
        auto v = onOff(arg);
        if (!v) {
            error = name + ": expected on or off, got '" + arg + "'";
            return false;
        }
        target = *v;
        return true;
    };
    if (name == "normal") {
        k = FaultKnobs{};
        return true;
    }
    if (name == "late") {
        // "off" here means no delay, that is 0 ms.
        auto v = arg == "off" ? std::optional<uint64_t>(0) : parseKnobNumber(arg);
        if (!v || *v > 600000) {
            error = "late: expected milliseconds (0-600000), got '" + arg + "'";
            return false;
        }
        k.lateMs = static_cast<uint32_t>(*v);
        return true;
    }
    if (name == "silent")
        return flag(k.silent);
    if (name == "short-frames")
        return flag(k.shortFrames);
    if (name == "duplicate")
        return flag(k.duplicate);
    if (name == "no-block")
        return flag(k.noBlock);
    if (name == "bad-crc")
        return flag(k.badCrc);
    if (name == "wrong-blksize")
        return flag(k.wrongBlockSize);
    if (name == "lost-segment") {
        // Segment counting starts at 1, so 0 means off rather than a segment number.
        if (arg == "off" || arg == "0") {
            k.lostSegment.reset();
            return true;
        }
        auto v = arg.empty() || arg == "on" ? std::optional<uint64_t>(kDefaultLostSegment) : parseKnobNumber(arg);
        if (!v || *v == 0 || *v > 0xFFFFFFFFu) {
            error = "lost-segment: expected the number of a segment (1 or more) or off, got '" + arg + "'";
            return false;
        }
        k.lostSegment = static_cast<uint32_t>(*v);
        return true;
    }
    if (name == "wrong-toggle") {
        // "guard" or "sdo" turns on that one alone and leaves the other as it was; on/off sets
        // both.
        if (arg == "guard") {
            k.wrongToggleGuard = true;
            return true;
        }
        if (arg == "sdo") {
            k.wrongToggleSdo = true;
            return true;
        }
        bool on = false;
        if (!flag(on))
            return false;
        k.wrongToggleGuard = k.wrongToggleSdo = on;
        return true;
    }
    if (name == "abort") {
        if (arg == "off") {
            k.abortIndex.reset();
            k.abortSub.reset();
            return true;
        }
        // "0x6081:1=0x06090030" is split at '=' and then at ':'. Without a code, 0x08000000 is
        // used, and without a sub-index abortSub is left empty.
        std::string obj = arg, code;
        if (size_t eq = arg.find('='); eq != std::string::npos) {
            obj = arg.substr(0, eq);
            code = arg.substr(eq + 1);
        }
        std::string idx = obj, sub;
        if (size_t colon = obj.find(':'); colon != std::string::npos) {
            idx = obj.substr(0, colon);
            sub = obj.substr(colon + 1);
        }
        auto i = parseKnobNumber(idx);
        std::optional<uint64_t> s;
        if (!sub.empty())
            s = parseKnobNumber(sub);
        auto c = code.empty() ? std::optional<uint64_t>(0x08000000) : parseKnobNumber(code);
        if (!i || *i > 0xFFFF || (!sub.empty() && (!s || *s > 0xFF)) || !c || *c > 0xFFFFFFFFu) {
            error = "abort: expected INDEX[:SUB][=CODE], got '" + arg + "'";
            return false;
        }
        k.abortIndex = static_cast<uint16_t>(*i);
        k.abortSub = s ? std::optional<uint8_t>(static_cast<uint8_t>(*s)) : std::nullopt;
        k.abortCode = static_cast<uint32_t>(*c);
        return true;
    }
    error = "unknown knob '" + name + "'";
    return false;
}

} // namespace simdev
