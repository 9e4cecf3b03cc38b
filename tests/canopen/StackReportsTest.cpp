// The report texts of the stack's events, byte for byte in both languages.
#include <gtest/gtest.h>

#include "canopen/stack/StackReports.h"

using namespace canopen;

namespace {

// Argument 1 selects the English text and 0 the German one, as each pair of expectations shows.
TEST(StackReports, FixedTexts) {
    EXPECT_EQ(HighWaterText(1), "Queue exceeds High Water Mark. Receive Queue flushed.");
    EXPECT_EQ(HighWaterText(0), "Queue-Stand über High Water Mark. Empfangs-Queue geleert.");
    EXPECT_EQ(PortLibraryMissingText(1), "File not found: TALDRV32.so");
    EXPECT_EQ(PortLibraryMissingText(0), "Datei nicht gefunden: TALDRV32.so");
    EXPECT_EQ(GuardingErrorText(1), "Guarding Error. Slave not responding.");
    EXPECT_EQ(GuardingErrorText(0), "Guarding-Fehler: Slave antwortet nicht.");
}

// The emergency texts carry the register and code in hex and append their decoded descriptions. In
// German an unknown code gives the "unbekannt" text and register 0x00 gives "Kein Fehler".
TEST(StackReports, EmergencyTexts) {
    EXPECT_EQ(
        EmergencyMessageText(0x03, 0x2121, 1),
        "\n\rEmergency message received.  ErrorRegister= 0x03, ErrorCode=0x2121 "
        "\r\nErrorCode: Current, device input side.Earth leakage phase L1  \r\nErrorRegister: Generic error. Current. ");
    EXPECT_EQ(
        EmergencyListLine("01:02:003", 0x00, 0x1234, 0),
        "01:02:003 : ErrorRegister=0x00/ErrorCode=0x1234 (ErrorCode: EMCY Errorcode unbekannt.   ErrorRegister: Kein Fehler. )");
}

} // namespace
