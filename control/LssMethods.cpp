// The control's layer setting services (dispatch ids 120-126): the
// CANopen family's LSS session, for hosts and scripts. Identity values
// come as signed 32-bit numbers, as the automation interface passes them,
// and are taken bit for bit.
#include "canopen/CANopen.h"
#include "control/QuillonActiveXCtrl.h"
#include "trace/Trace.h"

namespace {

// Each signed argument becomes its unsigned 32-bit pattern, so -1 arrives as 0xFFFFFFFF.
canopen::LssDevice device(int vendor, int product, int revision, int serial) {
    return canopen::LssDevice{static_cast<uint32_t>(vendor), static_cast<uint32_t>(product),
                              static_cast<uint32_t>(revision), static_cast<uint32_t>(serial)};
}

// Traces the call with the library's last LSS text, adding the separator only when that text is
// non-empty, and hands the result to the host as a short.
short traced(const char* method, int result) {
    const std::string text = canopen::LssLastText();
    Trace("\r\nCQuillonActiveXCtrl::%s() = %d%s%s", method, result, text.empty() ? "" : ": ", text.c_str());
    return static_cast<short>(result);
}

} // namespace

// Only the fastscan's result is traced; the devices it found are read afterwards with
// LssGetIdentity.
short CQuillonActiveXCtrl::LssFastscan() { return traced("LssFastscan", canopen::LssFastscan()); }

int CQuillonActiveXCtrl::LssGetIdentity(short index, short field) {
    const std::vector<canopen::LssDevice> found = canopen::LssFoundDevices();
    // A negative or too large index gives 0, the same answer as an unknown field, so 0 alone does
    // not tell the host that no such device exists.
    if (index < 0 || static_cast<size_t>(index) >= found.size())
        return 0;
    const canopen::LssDevice& d = found[static_cast<size_t>(index)];
    switch (field) {
    case 0:
        // The cast back to int gives the host the signed value it would pass to the configure
        // methods; for example, 0xFFFFFFFF returns as -1.
        return static_cast<int>(d.vendor);
    case 1:
        return static_cast<int>(d.product);
    case 2:
        return static_cast<int>(d.revision);
    case 3:
        return static_cast<int>(d.serial);
    default:
        return 0;
    }
}

short CQuillonActiveXCtrl::LssConfigureNodeId(int vendor, int product, int revision, int serial, short nodeId) {
    return traced("LssConfigureNodeId", canopen::LssConfigureNodeId(device(vendor, product, revision, serial), nodeId));
}

short CQuillonActiveXCtrl::LssConfigureBitRate(int vendor, int product, int revision, int serial, short bitRateIndex) {
    return traced("LssConfigureBitRate",
                  canopen::LssConfigureBitRate(device(vendor, product, revision, serial), bitRateIndex));
}

short CQuillonActiveXCtrl::LssStore(int vendor, int product, int revision, int serial) {
    return traced("LssStore", canopen::LssStore(device(vendor, product, revision, serial)));
}

// Addresses no single device, so it takes no identity: the rate switched to is the one last given.
short CQuillonActiveXCtrl::LssActivateBitRate(short switchDelayMs) {
    return traced("LssActivateBitRate", canopen::LssActivateBitRate(switchDelayMs));
}

short CQuillonActiveXCtrl::LssInquireNodeId(int vendor, int product, int revision, int serial) {
    return traced("LssInquireNodeId", canopen::LssInquireNodeId(device(vendor, product, revision, serial)));
}
