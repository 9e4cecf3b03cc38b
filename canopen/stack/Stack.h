// The process-wide CANopen stack and the process-wide names the rest of
// the control uses: thin handles over one CanopenMaster.
#pragma once
#include <cstdint>
#include <string>

#include "canopen/stack/CanopenMaster.h"
#include "settings/Settings.h"

namespace canopen {

// The stack of this process. Unless one was installed with SetStack, it is
// created at first use over the port library "TALDRV32.so" of the library
// folder (LibDir of the process-wide settings) and the system clock.
CanopenMaster& Stack();
// Installs the process-wide stack (an owner with its own port and clock,
// or a test); nullptr goes back to the default one.
void SetStack(CanopenMaster* stack);
// The path the default stack loads the port library from.
std::string PortLibraryPath(const settings::Settings& settings);

// Texts in the current language (g_language).
std::string GetSdoAbortText(uint32_t code);
std::string GetEmcyText(uint8_t errorRegister, uint16_t errorCode);
// The PEAK adapter check with the library folder of these settings.
int CheckPcanHardware(const settings::Settings& settings);

inline void InitCANopen(uint8_t nodeId) { Stack().InitCANopen(nodeId); }
inline bool SendNmtCommand(uint8_t command, uint8_t node) { return Stack().SendNmtCommand(command, node); }
inline void gSdoC_Init() { Stack().gSdoC_Init(); }
inline bool gSdoC_Enable(uint8_t node) { return Stack().gSdoC_Enable(node); }
inline bool SDO_Prepare_Transfer(uint16_t index, uint8_t subindex, uint32_t length) {
    return Stack().SDO_Prepare_Transfer(index, subindex, length);
}
inline bool gSdoC_Download(const uint8_t* data) { return Stack().gSdoC_Download(data); }
inline bool gSdoC_Upload() { return Stack().gSdoC_Upload(); }
inline bool gSdoC_DownloadBlock(const uint8_t* data) { return Stack().gSdoC_DownloadBlock(data); }
inline bool gSdoC_UploadBlock() { return Stack().gSdoC_UploadBlock(); }
inline void gSdoC_Abort() { Stack().gSdoC_Abort(); }
inline uint32_t gSdoC_GetAbortCode() { return Stack().gSdoC_GetAbortCode(); }
inline uint32_t gSdoC_GetByteCount() { return Stack().gSdoC_GetByteCount(); }

} // namespace canopen
