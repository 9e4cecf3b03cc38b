#include "canopen/stack/SdoAbort.h"

namespace canopen {
namespace {

// Abort table: code, English, German. Row 0 (no error) is implied.
struct AbortRow {
    uint32_t code;
    const char* english;
    const char* german;
};
const AbortRow kAbortRows[] = {
    {0x05030000, "Toggle bit not alternated.", "Toggle Bit nicht geändert."},
    {0x05040000, "SDO protocol timed out.", "SDO Zeitüberschreitung."},
    {0x05040001, "Client/server command specifier not valid or unknown.", "Ungültiges/unbekanntes Kommando."},
    {0x05040002, "Invalid block size.", "Ungültige Blocklänge."},
    {0x05040003, "Invalid sequence number.", "Ungültige Sequenznummer."},
    {0x05040004, "CRC error.", "CRC-Fehler."},
    {0x05040005, "Out of memory.", "Kein Speicher verfügbar."},
    {0x06010000, "Unsupported access to an object.", "Nicht unterstützter Zugriff auf ein Objekt."},
    {0x06010001, "Attempt to read a write only object.",
     "Versuchtes Lesen eines Objekts, welches nur Schreibzugriff erlaubt."},
    {0x06010002, "Attempt to write a read only object.", "Versuchtes Schreiben auf ein schreibgeschütztes Objekt."},
    {0x06020000, "Object does not exist in the object dictionary.", "Objekt nicht im Objektverzeichnis."},
    {0x06040041, "Object cannot be mapped to the PDO. ", "Objekt kann nicht auf ein PDO gemappt werden. "},
    {0x06040042, "The number  and  length of  the  objects to  be  mapped  would exceed PDO length.",
     "Die Gesamtlängen der gemappten Objekte überschreiten die PDO-Länge."},
    {0x06040043, "General parameter incompatibility reason.", "Allgemeine Parameter-Inkompatibilität."},
    {0x06040047, "General internal incompatibility in the device.", "Allgemeine interne Inkompatibilität im Gerät."},
    {0x06060000, "Access failed because of an hardware error.", "Zugriff wegen Hardware-Fehler fehlgeschlagen."},
    {0x06070010, "Data type does  not match,  length of  service  parameter  does not match",
     "Datentyp passt nicht / Länge des Parameters passt nicht."},
    {0x06070012, "Data type does  not match,  length of  service  parameter  too high",
     "Datentyp passt nicht. Länge des Parameters zu groß."},
    {0x06070013, "Data type does  not match,  length of  service  parameter  too low",
     "Datentyp passt nicht. Länge des Parameters zu klein."},
    {0x06090011, "Sub-index does not exist.", "Subindex nicht vorhanden."},
    {0x06090030, "Value range of parameter exceeded.", "Wertebereich des Parameters überschritten."},
    {0x06090031, "Value of parameter written too high.", "Parameterwert zu groß."},
    {0x06090032, "Value of parameter written too low.", "Parameterwert zu klein."},
    {0x06090036, "Maximum value is less than minimum value.", "Maximalwert kleiner als Minimalwert."},
    {0x08000000, "General error.", "Allgemeiner Fehler."},
    {0x08000020, "Data cannot be transferred or stored to the application.",
     "Übertragen / Speichern der Daten nicht möglich.  "},
    {0x08000021, "Data cannot  be transferred  or  stored  to  the  application because of local control.",
     "Übertragen / Speichern der Daten wegen lokaler Kontrolle nicht möglich."},
    {0x08000022, "Data cannot be transferred or stored to the application because of the present device state.",
     "Übertragen / Speichern der Daten wegen aktuellem Gerätezustand nicht möglich."},
    {0x08000023,
     "Object dictionary dynamic generation fails or no object dictionary is present (e.g. object dictionary is generated from file and generation fails because of an file error).",
     "Dynamische Erzeugung des Objektverzeichnisses fehlgeschlagen / Kein Objektverzeichnis vorhanden (z.B. wird Objektverzeichnis aus Datei erzeugt und Fehler bei Dateizugriff)."},
};

constexpr int kRows = static_cast<int>(sizeof(kAbortRows) / sizeof(kAbortRows[0]));
static_assert(kRows + 1 == kSdoAbortTableSize, "30 rows including the no-error row");

} // namespace

uint32_t SdoAbortCodeAt(int row) {
    if (row <= 0 || row > kRows)
        return 0;
    return kAbortRows[row - 1].code;
}

int SdoAbortRow(uint32_t code) {
    if (code == 0)
        return 0;
    for (int i = 0; i < kRows; ++i)
        if (kAbortRows[i].code == code)
            return i + 1;
    return -1;
}

std::string GetSdoAbortText(uint32_t code, uint8_t language) {
    int row = SdoAbortRow(code);
    if (row == 0)
        return {};
    if (row < 0)
        return language == 0 ? "Unbekannter SDO-Fehler." : "SDO error unknown.";
    const AbortRow& r = kAbortRows[row - 1];
    return language == 0 ? r.german : r.english;
}

} // namespace canopen
