// The simulated drive's own EDS loader over arbitrary sheets, and its
// number and value parsers on the texts of the sheet's lines.
#include <string>

#include "fuzz/FuzzSupport.h"
#include "sim/model/EdsLoader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::Input in(data, size);
    const uint8_t node = in.byte();
    const uint16_t dataType = in.u16();
    const std::string text(in.rest());
    std::string error;
    (void)simdev::parseEds(text, node, error);
    // Every line's value as a number and as a value of the chosen type.
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos)
            eol = text.size();
        const std::string line = text.substr(pos, eol - pos);
        const size_t eq = line.find('=');
        const std::string value = eq == std::string::npos ? line : line.substr(eq + 1);
        (void)simdev::parseEdsNumber(value, node);
        if (auto bytes = simdev::encodeEdsValue(value, dataType, node); bytes && bytes->size() > value.size() + 8)
            __builtin_trap(); // no value grows beyond its text or a 64-bit number
        pos = eol + 1;
    }
    return 0;
}
