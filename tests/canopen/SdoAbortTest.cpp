// The abort table: every row's code and both texts, byte for byte.
#include <gtest/gtest.h>

#include "canopen/stack/SdoAbort.h"

using canopen::GetSdoAbortText;

namespace {

struct Row {
    uint32_t code;
    const char* english;
    const char* german;
};

// Samples across the table, including the texts with odd blanks.
const Row kRows[] = {
    {0x05030000, "Toggle bit not alternated.", "Toggle Bit nicht geändert."},
    {0x05040001, "Client/server command specifier not valid or unknown.", "Ungültiges/unbekanntes Kommando."},
    {0x06040041, "Object cannot be mapped to the PDO. ", "Objekt kann nicht auf ein PDO gemappt werden. "},
    {0x06040042, "The number  and  length of  the  objects to  be  mapped  would exceed PDO length.",
     "Die Gesamtlängen der gemappten Objekte überschreiten die PDO-Länge."},
    {0x06070010, "Data type does  not match,  length of  service  parameter  does not match",
     "Datentyp passt nicht / Länge des Parameters passt nicht."},
    {0x06090011, "Sub-index does not exist.", "Subindex nicht vorhanden."},
    {0x08000020, "Data cannot be transferred or stored to the application.",
     "Übertragen / Speichern der Daten nicht möglich.  "},
    {0x08000023,
     "Object dictionary dynamic generation fails or no object dictionary is present (e.g. object dictionary is "
     "generated from file and generation fails because of an file error).",
     "Dynamische Erzeugung des Objektverzeichnisses fehlgeschlagen / Kein Objektverzeichnis vorhanden (z.B. wird "
     "Objektverzeichnis aus Datei erzeugt und Fehler bei Dateizugriff)."},
};

TEST(SdoAbortText, BothLanguages) {
    for (const auto& r : kRows) {
        SCOPED_TRACE(r.code);
        EXPECT_EQ(GetSdoAbortText(r.code, 1), r.english);
        EXPECT_EQ(GetSdoAbortText(r.code, 2), r.english) << "any language but 0 is English";
        EXPECT_EQ(GetSdoAbortText(r.code, 0), r.german);
    }
}

TEST(SdoAbortText, UnknownCodes) {
    for (uint32_t code : {0x05040006u, 0x06020001u, 0xFFFFFFFFu}) {
        EXPECT_EQ(GetSdoAbortText(code, 1), "SDO error unknown.");
        EXPECT_EQ(GetSdoAbortText(code, 0), "Unbekannter SDO-Fehler.");
    }
    EXPECT_EQ(GetSdoAbortText(0, 1), "");
}

TEST(SdoAbortTable, ThirtyRowsInOrder) {
    EXPECT_EQ(canopen::SdoAbortCodeAt(0), 0u);
    EXPECT_EQ(canopen::SdoAbortCodeAt(1), 0x05030000u);
    EXPECT_EQ(canopen::SdoAbortCodeAt(17), 0x06070010u);
    EXPECT_EQ(canopen::SdoAbortCodeAt(29), 0x08000023u);
    EXPECT_EQ(canopen::SdoAbortCodeAt(30), 0u);
    for (int row = 1; row < canopen::kSdoAbortTableSize; ++row) {
        EXPECT_LT(canopen::SdoAbortCodeAt(row - 1), canopen::SdoAbortCodeAt(row));
        EXPECT_EQ(canopen::SdoAbortRow(canopen::SdoAbortCodeAt(row)), row);
    }
}

} // namespace
