#include "canopen/stack/StackReports.h"

#include <algorithm>

#include "canopen/stack/EmcyText.h"
#include "platform/DynLib.h"
#include "platform/Text.h"

namespace canopen {

std::string HighWaterText(uint8_t language) {
    return language == 0 ? "Queue-Stand über High Water Mark. Empfangs-Queue geleert."
                         : "Queue exceeds High Water Mark. Receive Queue flushed.";
}

std::string PortLibraryMissingText(uint8_t language) {
    return std::string(language == 0 ? "Datei nicht gefunden: " : "File not found: ") + plat::soName("TALDRV32.DLL");
}

std::string GuardingErrorText(uint8_t language) {
    return language == 0 ? "Guarding-Fehler: Slave antwortet nicht." : "Guarding Error. Slave not responding.";
}

std::string EmergencyMessageText(uint8_t errorRegister, uint16_t errorCode, uint8_t language) {
    return plat::format("\n\r%s ErrorRegister= 0x%02x, ErrorCode=0x%04x %s",
                        language == 0 ? "Emergency Nachricht empfangen. " : "Emergency message received. ",
                        errorRegister, errorCode, GetEmcyText(errorRegister, errorCode, language).c_str());
}

std::string EmergencyListLine(const std::string& timestamp, uint8_t errorRegister, uint16_t errorCode,
                              uint8_t language) {
    std::string line = plat::format("%s : ErrorRegister=0x%02x/ErrorCode=0x%04x (%s)", timestamp.c_str(), errorRegister,
                                    errorCode, GetEmcyText(errorRegister, errorCode, language).c_str());
    line.erase(std::remove_if(line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n'; }), line.end());
    return line;
}

} // namespace canopen
