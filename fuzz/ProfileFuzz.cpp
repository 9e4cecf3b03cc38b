// Profile files over arbitrary files: reading strings and numbers, then a
// write, which must read back and keep the other keys as they were.
#include <fstream>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "platform/Profile.h"

namespace {

void require(bool condition) {
    if (!condition)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzzsupport::privateDir() + "/FUZZ.INI";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    plat::ProfileFile profile(path);
    const std::string board = profile.getString("Board1", "Driver", "-");
    const int rate = profile.getInt("Board1", "Baudrate", -7);
    (void)profile.getInt("Fuzz", "Number", 0);
    const std::string value = "a = \"b\" ";
    if (!profile.writeString("Fuzz", "Key", value))
        return 0;
    const std::string read = profile.getString("fuzz", "KEY", "-");
    // The blanks around the value go; the quotes inside stay.
    require(read == "a = \"b\"");
    require(profile.getString("Board1", "Driver", "-") == board);
    require(profile.getInt("Board1", "Baudrate", -7) == rate);
    return 0;
}
