// Which commissioning pages the property sheet shows, in tab order, from
// the bus interface and the kind of device found. Qt-free.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

class CObjectDirectory;

// The pages of the sheet, named by their dialog resources.
enum class SheetPage : uint16_t {
    Positioning = 223,     // CPositionDlg
    ProfileVelocity = 258, // CPVDlg
    ObjectDirectory = 222, // CODView
    Service = 227,         // CServiceDlg
};

// What the choice looks at.
struct PageChoiceInput {
    uint8_t busInterface = 0;
    int32_t odType = 0;
    // CANopen: the device type of the selected slave's record, when there is one.
    std::optional<uint32_t> slaveDeviceType;
    // PROFIdrive: the second byte of the profile number (P965), when read.
    std::optional<uint8_t> profileSecondByte;
};

class CPageChoice {
public:
    static std::vector<SheetPage> Choose(const PageChoiceInput& input);
    // The input as the directory gives it.
    static PageChoiceInput InputOf(CObjectDirectory& od);
};
