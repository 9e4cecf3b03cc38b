// Numbers of the dialog texts in the string table: the dialog's resource
// number times 1000, plus the control's id (0 for the caption; 9xx for
// labels and group boxes, which have no id of their own). Qt-free.
#pragma once
#include <cstdint>

namespace dlgtext {

constexpr uint32_t of(uint32_t dialog, uint32_t item) { return dialog * 1000 + item; }

// Start dialog (232).
inline constexpr uint32_t kInitCaption = of(232, 0);
inline constexpr uint32_t kInitBusGroup = of(232, 901);
inline constexpr uint32_t kInitStart = of(232, 239);
inline constexpr uint32_t kInitMessagesGroup = of(232, 902);
inline constexpr uint32_t kInitSlaveGroup = of(232, 903);
inline constexpr uint32_t kInitConnect = of(232, 213);
inline constexpr uint32_t kInitCancel = of(232, 2);
// The items of list 238 for bus interfaces 1 to 9: kBusInterfaceItem + id.
inline constexpr uint32_t kBusInterfaceItem = of(232, 800);

// Bit-rate dialog (210).
inline constexpr uint32_t kBaudrateCaption = of(210, 0);
inline constexpr uint32_t kBaudrateOk = of(210, 1);
inline constexpr uint32_t kBaudrateLabel = of(210, 901);
inline constexpr uint32_t kBaudrateUnit = of(210, 902);

// Serial settings dialog (260).
inline constexpr uint32_t kSerialCaption = of(260, 0);
inline constexpr uint32_t kSerialPortLabel = of(260, 901);
inline constexpr uint32_t kSerialSpeedLabel = of(260, 902);
inline constexpr uint32_t kSerialOk = of(260, 1);
inline constexpr uint32_t kSerialCancel = of(260, 2);
inline constexpr uint32_t kSerialSelectPort = of(260, 801);
inline constexpr uint32_t kSerialSelectSpeed = of(260, 802);

// PROFINET station dialog (270).
inline constexpr uint32_t kProfinetCaption = of(270, 0);
inline constexpr uint32_t kProfinetInterfaceLabel = of(270, 901);
inline constexpr uint32_t kProfinetStationsLabel = of(270, 902);
inline constexpr uint32_t kProfinetIpLabel = of(270, 903);
inline constexpr uint32_t kProfinetMaskLabel = of(270, 904);
inline constexpr uint32_t kProfinetGatewayLabel = of(270, 905);
inline constexpr uint32_t kProfinetPermanent = of(270, 6);
inline constexpr uint32_t kProfinetOk = of(270, 1);
inline constexpr uint32_t kProfinetCancel = of(270, 2);
inline constexpr uint32_t kProfinetScan = of(270, 3);
inline constexpr uint32_t kProfinetSetIp = of(270, 4);
inline constexpr uint32_t kProfinetSelectInterface = of(270, 801);
inline constexpr uint32_t kProfinetNoStation = of(270, 802);
inline constexpr uint32_t kProfinetSelectStation = of(270, 803);
inline constexpr uint32_t kProfinetNeedsIp = of(270, 804);
inline constexpr uint32_t kProfinetNoName = of(270, 805);
inline constexpr uint32_t kProfinetIpNotSet = of(270, 806);

// Tab captions of the property sheet's pages (their dialog resources).
constexpr uint32_t kPageCaption(uint32_t pageDialog) { return of(pageDialog, 0); }

} // namespace dlgtext
