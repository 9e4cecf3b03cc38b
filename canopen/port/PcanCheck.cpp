#include "canopen/port/PcanCheck.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <sys/stat.h>

#include "platform/DynLib.h"
#include "platform/Profile.h"
#include "platform/Text.h"
#include "trace/Error.h"
#include "trace/Trace.h"

namespace canopen {

namespace {

// The two CAN_Init forms: USB (bus timing, message type) and the parallel
// dongle (also hardware type, I/O port and interrupt).
using CanInitUsb = uint32_t (*)(uint16_t, int32_t);
using CanInitDongle = uint32_t (*)(uint16_t, int32_t, int32_t, uint32_t, uint16_t);
using CanClose = uint32_t (*)();

constexpr uint16_t kBtr125k = 0x031C;

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

bool fileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A bare name is looked for in the library folder first, then by the
// loader's own search; a name with a slash is a path.
std::string resolve(const std::string& name, const std::string& libDir) {
    if (name.empty() || name.find('/') != std::string::npos)
        return name;
    std::string so = plat::soName(name);
    if (!libDir.empty() && fileExists(libDir + "/" + so))
        return libDir + "/" + so;
    return so;
}

std::string driverOf(const plat::ProfileFile& ini) {
    std::string driver = ini.getString("GTALSIM", "Driver", "");
    if (driver.size() > 200)
        driver.resize(200);
    return driver;
}

} // namespace

std::string ConfiguredAdapter() { return driverOf(plat::ProfileFile(plat::ProfileFile::inWindowsDir("DUZUVA.INI"))); }

int CheckPcanHardware(const std::string& libDir, unsigned char language) {
    const bool de = language == 0;
    plat::ProfileFile ini(plat::ProfileFile::inWindowsDir("DUZUVA.INI"));
    const std::string driver = driverOf(ini);
    if (startsWith(driver, "socketcan:") || startsWith(driver, "socketcand:")) {
        Trace("\r\nCCANopenPCAN::CheckPcanHardware(): Driver=%s ist kein PEAK-Treiber, Pruefung entfaellt",
              driver.c_str());
        return 0;
    }
    std::string up = upper(driver);
    const bool usb = up.find("PCAN_USB.DLL") != std::string::npos || up.find("PCAN_USB.SO") != std::string::npos;
    const std::string adapter = usb ? " PCAN USB  " : " PCAN Dongle  ";
    const std::string notInstalled = de ? "Treiber nicht korrekt installiert." : "driver not properly installed.";

    plat::DynLib lib;
    if (!lib.open(resolve(driver, libDir))) {
        std::string text = std::string(de ? "Fehler beim Laden von " : "Error loading   ") + " " + driver + ". " +
                           adapter + notInstalled;
        CError::SetError(15, text, true);
        return -1;
    }
    void* init = lib.symbol("CAN_Init");
    if (!init) {
        CError::SetError(16, "GetProcAddress für CAN_Init liefert NULL", true);
        return -2;
    }
    uint32_t r;
    if (usb) {
        r = reinterpret_cast<CanInitUsb>(init)(kBtr125k, 0);
    } else {
        std::string portText = ini.getString("PCANLightDongle", "IO_Port", "");
        std::string irqText = ini.getString("PCANLightDongle", "Interrupt", "");
        unsigned port = 0;
        int irq = 0;
        std::sscanf(portText.substr(0, 20).c_str(), "%x", &port);
        std::sscanf(irqText.substr(0, 20).c_str(), "%d", &irq);
        r = reinterpret_cast<CanInitDongle>(init)(kBtr125k, 0, 0, port, static_cast<uint16_t>(irq));
    }
    if (r == 0) {
        // The adapter answered; give it back before the port library opens it.
        if (auto close = lib.function<CanClose>("CAN_Close"))
            close();
        return 0;
    }
    if (r & 0x200) {
        CError::SetError(15, adapter + notInstalled, true);
        return -1;
    }
    if ((r & 0x1C00) == 0x1400) {
        CError::SetError(25, adapter + (de ? "Hardware-Problem." : "hardware failure."), true);
        return -2;
    }
    CError::SetError(20, adapter + (de ? "Fehler:  " : "Error: ") + plat::format(" CAN_Init() = 0x%08x", r), true);
    return -3;
}

} // namespace canopen
