/*
 * Seeds the profile: the Driver entry is overwritten on each call, while the other three keys are
 * written only when reading them gives an empty string, so values already set stay.
 */
#include "candriver/DefaultProfile.h"

#include "platform/Paths.h"
#include "platform/Profile.h"

namespace gtal {

bool WriteDefaultProfile(const std::string& libDir) {
    plat::makeDirs(plat::windowsDir());
    plat::ProfileFile ini(plat::ProfileFile::inWindowsDir("DUZUVA.INI"));
    std::string driver = libDir.empty() ? std::string("PCAN_USB.so") : libDir + "/PCAN_USB.so";
    bool ok = ini.writeString("GTALSIM", "Driver", driver);
    auto keep = [&](const char* section, const char* key, const char* value) {
        if (ini.getString(section, key, "").empty())
            ok = ini.writeString(section, key, value) && ok;
    };
    keep("GTALSIM", "Baudrate", "125");
    keep("DEBUG", "Print", "0");
    keep("PCANLightDongle", "MsgType", "CAN_INIT_TYPE_ST");
    return ok;
}

} // namespace gtal
