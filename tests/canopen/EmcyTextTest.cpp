// Emergency texts: the composition rules and samples of the table.
#include <gtest/gtest.h>

#include "canopen/stack/EmcyText.h"

using canopen::GetEmcyText;

namespace {

struct Row {
    uint16_t code;
    uint8_t reg;
    uint8_t language;
    std::string text;
};

const std::string kHead = "\r\nErrorCode: ";
const std::string kReg = "  \r\nErrorRegister: ";

const Row kRows[] = {
    {0x2121, 0x03, 1,
     kHead + "Current, device input side." + "Earth leakage phase L1" + kReg + "Generic error. " + "Current. "},
    {0x2121, 0x03, 0,
     kHead + "Strom, Eingangsseite. " + "Erdschluss Phase L1" + kReg + "Allgemeiner Fehler. " + "Strom. "},
    {0x2199, 0x00, 1, kHead + "Current, device input side." + kReg + "No error. "},
    {0x1234, 0x00, 1, kHead + "EMCY Errorcode unknown. " + kReg + "No error. "},
    {0x1234, 0x00, 0, kHead + "EMCY Errorcode unbekannt. " + kReg + "Kein Fehler. "},
    {0x5441, 0x80, 1,
     kHead + "Power section. " + "Contact 1 = " + "Manufacturer specific " + kReg + "Manufacturer specific "},
    {0x5445, 0x80, 0,
     kHead + "Power section. " + "Contact 5 = " + "Herstellerspezifisch. " + kReg + "Herstellerspezifisch. "},
    {0x5454, 0x00, 1, kHead + "Power section. " + "S4 = " + "Manufacturer specific " + kReg + "No error. "},
    {0x5459, 0x00, 0, kHead + "Power section. " + "S9 = " + "Herstellerspezifisch. " + kReg + "Kein Fehler. "},
    {0x5114, 0x00, 1, kHead + "Supply. " + "U4 = " + "Manufacturer specific " + kReg + "No error. "},
    {0x3111, 0x04, 0, kHead + "Netzspannung. " + "Netz Überspannung Pahse L1." + kReg + "Spannung. "},
    {0x2220, 0x00, 0, kHead + "Strom innerhalb des Geräts. " + "Überstrom. . " + kReg + "Kein Fehler. "},
    {0x8130, 0x11, 1,
     kHead + "Communication. " + "CAN Lifeguard or Heartbeat error." + kReg + "Generic error. " +
         "Communication error (overrun, error state)."},
    {0x8150, 0x10, 0,
     kHead + "Kommunikation." + "CAN COB-ID Kollision (mehrfach vergeben)." + kReg +
         "Kommunikationsfehler (Pufferüberlauf, fehlerhafter Zustand)"},
    {0xFF00, 0xFF, 1,
     kHead + "Manufacturer specific " + kReg + "Generic error. Current. Voltage. Temperature. " +
         "Communication error (overrun, error state).Device profile specific. Reserved. Manufacturer specific "},
    {0x0000, 0x00, 1, kHead + "Error Reset or No Error" + kReg + "No error. "},
    {0x4400, 0x08, 1, kHead + "Temperature supply.  " + kReg + "Temperature. "},
    {0xF004, 0x01, 0, kHead + "Zusatzfunktionen. " + "Steuerung. " + kReg + "Allgemeiner Fehler. "},
    {0x6303, 0x01, 1, kHead + "Data set. " + "Data record No. :3" + kReg + "Generic error. "},
};

TEST(EmcyText, Samples) {
    for (const auto& r : kRows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.code << " lang " << int(r.language));
        EXPECT_EQ(GetEmcyText(r.reg, r.code, r.language), r.text);
    }
}

} // namespace
