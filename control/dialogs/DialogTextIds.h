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

// Serial settings dialog (260).
inline constexpr uint32_t kSerialCaption = of(260, 0);
inline constexpr uint32_t kSerialPortLabel = of(260, 901);
inline constexpr uint32_t kSerialSpeedLabel = of(260, 902);
inline constexpr uint32_t kSerialOk = of(260, 1);
inline constexpr uint32_t kSerialCancel = of(260, 2);
inline constexpr uint32_t kSerialSelectPort = of(260, 801);
inline constexpr uint32_t kSerialSelectSpeed = of(260, 802);

// Tab captions of the property sheet's pages (their dialog resources).
constexpr uint32_t kPageCaption(uint32_t pageDialog) { return of(pageDialog, 0); }

} // namespace dlgtext
