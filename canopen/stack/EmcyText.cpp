/*
 * Turns a CANopen emergency error code and error register into readable German or English text.
 * One static table is scanned per call: group rows match the code's high byte, detail rows the
 * whole code. The text is built as group label, then detail label, then an optional
 * manufacturer-specific or data-record suffix. The error register is then decoded bit by bit from
 * two parallel eight-entry tables. Language 0 selects German and any other value English, the same
 * rule in every branch.
 */
#include "canopen/stack/EmcyText.h"

#include <string>

namespace canopen {
namespace {

// One entry of the lookup table; group and detail rows share this layout and are told apart only
// by the group flag.
struct EmcyRow {
    // Full 16-bit error code; for group rows only the high byte takes part in matching, so the low
    // byte of a group row is never compared.
    uint16_t code;
    // Group rows are matched on code >> 8, so 0x2121 matches 0x2100 but not 0x2000, and only one
    // group label is printed.
    bool group; // a row for the high byte (xx)
    // English label, appended as it stands with no separator added, so rows carry their own
    // trailing ". " where one is wanted.
    const char* english;
    // German label, chosen when the language argument is 0.
    const char* german;
    // When set, GetEmcyText appends the manufacturer-specific phrase after the detail label, e.g.
    // "U4 = Manufacturer specific ".
    bool manufacturer; // the label is followed by the manufacturer-specific text
};

// Group rows (xx) and detail rows; "label" rows append the manufacturer-specific text.
const EmcyRow kEmcyRows[] = {
    {0x0000, true, "Error Reset or No Error", "Fehler rückgesetzt / kein Fehler. ", false},
    {0x1000, true, "Generic Error", "Allgemeiner Fehler. ", false},
    {0x2000, true, "Current", "Strom. ", false},
    {0x2100, true, "Current, device input side.", "Strom, Eingangsseite. ", false},
    {0x2110, false, "Short circuit/earth leakage", "Kurzschluss / Erdschluss. ", false},
    {0x2120, false, "Earth leakage", "Erdschluss. ", false},
    {0x2121, false, "Earth leakage phase L1", "Erdschluss Phase L1", false},
    {0x2122, false, "Earth leakage phase L2", "Erdschluss Phase L2", false},
    {0x2123, false, "Earth leakage phase L3", "Erdschluss Phase L3", false},
    {0x2130, false, "Short circuit", "Kurzschluss. ", false},
    {0x2131, false, "Short circuit phases L1-L2", "Kurzschluss Phasen L1-L2", false},
    {0x2132, false, "Short circuit phases L2-L3", "Kurzschluss Phasen L2-L3", false},
    {0x2133, false, "Short circuit phases L3-L1", "Kurzschluss Phasen L3-L1", false},
    {0x2200, true, "Current inside device", "Strom innerhalb des Geräts. ", false},
    {0x2211, false, "Internal current No.1", "Interner Strom Nr.1", false},
    {0x2212, false, "Internal current No.2", "Interner Strom Nr. 2", false},
    {0x2213, false, "Over-current in ramp function", "Überstrom bei Rampenfunktion", false},
    {0x2214, false, "Over-current in the sequence", "Überstrom in Folge. ", false},
    {0x2220, false, "Continuous over current", "Überstrom. . ", false},
    {0x2221, false, "Continuous over current No.1", "Überstrom Nominalstrom. ", false},
    {0x2222, false, "Continuous over current No.2", "Überstrom Spitzenstrom (Strombegrenzung).", false},
    {0x2230, false, "Short circuit/earth leakage", "Kurzschluss / Erdschluss .", false},
    {0x2240, false, "Earth leakage", "Erdschluss. ", false},
    {0x2250, false, "Short circuit", "Kurzschluss.", false},
    {0x2300, true, "Current, device output side. ", "Strom, Geräteausgang. ", false},
    {0x2310, false, "Continuous over current", "Dauernder Überstrom .", false},
    {0x2311, false, "Continuous over current No. 1", "Dauernder Überstrom Nominalstrom (Überlast)", false},
    {0x2312, false, "Continuous over current No. 2", "Dauernder Überstrom Spitzenstrom (Strombegrenzung).", false},
    {0x2320, false, "Short circuit/earth leakage", "Kurzschluss / Erdschluss .", false},
    {0x2330, false, "Earth leakage", "Erdschluss. ", false},
    {0x2331, false, "Earth leakage phase", "Erdschluss Phase.", false},
    {0x2332, false, "Earth leakage phase V", "Erdschluss Phase V.", false},
    {0x2333, false, "Earth leakage phase W", "Erdschluss Phase W.", false},
    {0x2340, false, "Short circuit", "Kurzschluss.", false},
    {0x2341, false, "Short circuit phases U-V", "Kurzschluss Phasen U-V.", false},
    {0x2342, false, "Earth leakage phases V-W", "Erdschluss Phasen V-W.", false},
    {0x2343, false, "Earth leakage phases W-U", "Erdschluss Phasen W-U.", false},
    {0x3000, true, "Voltage", "Spannung. ", false},
    {0x3100, true, "Mains voltage", "Netzspannung. ", false},
    {0x3110, false, "Mains over-voltage", "Netz Überspannung. ", false},
    {0x3111, false, "Mains over-voltage phase L1", "Netz Überspannung Pahse L1.", false},
    {0x3112, false, "Mains over-voltage phase L2", "Netz Überspannung Phase L2.", false},
    {0x3113, false, "Mains over-voltage phase L3", "Netz Überspannung Phase L3.", false},
    {0x3120, false, "Mains under-voltage", "Netz Unterspannung. ", false},
    {0x3121, false, "Mains under-voltage phase L1", "Netz Unterspannung Phase L1.", false},
    {0x3122, false, "Mains under-voltage phase L2", "Netz Unterspannung Phase L2.", false},
    {0x3123, false, "Mains under-voltage phase L3", "Netz Unterspannung Phase L3.", false},
    {0x3130, false, "Phase failure", "Phasenfehler. ", false},
    {0x3131, false, "Phase failure phase L1", "PHasenfehler L1.", false},
    {0x3132, false, "Phase failure phase L2", "Phasenfehler L2.", false},
    {0x3133, false, "Phase failure phase L3", "Phasenfehler L3.", false},
    {0x3134, false, "Phase sequence", "Phasenfolge. ", false},
    {0x3140, false, "Mains frequency", "Netzfrequenz. ", false},
    {0x3141, false, "Mains frequency too high", "Netzfrequenz zu hoch. ", false},
    {0x3142, false, "Mains frequency too low", "Netzfrequenz zu niedrig.", false},
    {0x3200, true, "Voltage inside the device. ", "Spannung innerhalb des Geräts.", false},
    {0x3210, false, "DC link over-voltage", "Überspannung Motorzwischenkreis.", false},
    {0x3211, false, "Over-voltage No. 1", "Überspannung Nr. 1.", false},
    {0x3212, false, "Over-voltage No. 2", "Überspannung Nr. 2.", false},
    {0x3220, false, "DC link under-voltage", "Unterspannung Motorzwischenkreis. ", false},
    {0x3221, false, "Under-voltage No. 1", "Unterspannung Nr. 1.", false},
    {0x3222, false, "Under-voltage No. 2", "Unterspannung Nr. 2.", false},
    {0x3230, false, "Load error", "Lastfehler. ", false},
    {0x3300, true, "Output voltage", "Ausgangsspannung. ", false},
    {0x3310, false, "Output over-voltage", "Überspannung am Ausgang.", false},
    {0x3311, false, "Output over-voltage phase U", "Ausgangs-Überspannung Phase U.", false},
    {0x3312, false, "Output over-voltage phase V", "Ausgangs-Überspannung Phase V.", false},
    {0x3313, false, "Output over-voltage phase W", "Ausgangs-Überspannung Phase W.", false},
    {0x3320, false, "Output voltage armature circuit", "Ausgangsspannung Ankerstromkreis. ", false},
    {0x3321, false, "Output voltage armature circuit interrupted", "Ausgangsspannung Ankerstromkreis unterbrochen. ",
     false},
    {0x3330, false, "Field circuit", "Field Stromkreis", false},
    {0x3331, false, "Field circuit interrupted", "Field Stromkreis unterbrochen", false},
    {0x4000, true, "Temperature. ", "Temperatur. ", false},
    {0x4100, true, "Ambient temperature", "Umgebungstemperatur. ", false},
    {0x4110, false, "Excess ambient temperature", "Umgebungstemperatur zu hoch. ", false},
    {0x4120, false, "Ambient temperature too low", "Umgebungstemperatur zu niedrig. ", false},
    {0x4130, false, "Temperature supply air.", "Temperatur Zuluft.", false},
    {0x4140, false, "Temperature air outlet.", "Temperatur Abluft. ", false},
    {0x4200, true, "Device Temperature. ", "Gerätetemperatur. ", false},
    {0x4210, false, "Device temperature too high. ", "Gerätetemperatur zu hoch. ", false},
    {0x4220, false, "Device temperature too low. ", "Gerätetemperatur zu niedrig. ", false},
    {0x4300, true, "Drive Temperature .", "Antriebstemperatur. ", false},
    {0x4310, false, "Drive temperature too high. ", "Antriebstemperatur zu hoch. ", false},
    {0x4320, false, "Drive temperature too low. ", "Antriebstemperatur zu niedrig. ", false},
    {0x4400, true, "Temperature supply.  ", "Vorlauftemperatur. ", false},
    {0x4410, false, "Excess temperature supply. ", "Vorlauftemperatur zu hoch. ", false},
    {0x4420, false, "Temperature supply too low. ", "Vorlauftemperatur zu niedrig. ", false},
    {0x5000, true, "Device Hardware. ", "Geräte-Hardware. ", false},
    {0x5100, true, "Supply. ", "Versorgung. ", false},
    {0x5110, false, "Supply low voltage. ", "Versorgung Unterspannung. ", false},
    {0x5111, false, "U1 = supply +/- 15V", "U1 = Versorgungsspannung +/- 15V", false},
    {0x5112, false, "U2 = supply +24 V", "U2 = Versorgungsspannung +24 V", false},
    {0x5113, false, "U3 = supply +5 V", "U3 = Versorgungsspannung +5 V", false},
    {0x5114, false, "U4 = ", "U4 = ", true},
    {0x5115, false, "U5 = ", "U5 = ", true},
    {0x5116, false, "U6 = ", "U6 = ", true},
    {0x5117, false, "U7 = ", "U7 = ", true},
    {0x5118, false, "U8 = ", "U8 = ", true},
    {0x5119, false, "U9 = ", "U9 = ", true},
    {0x5120, false, "Supply intermediate circuit. ", "Versorgung Gleichspannungszwischenkreis.", false},
    {0x5200, true, "Control. ", "Steuerung. ", false},
    {0x5210, false, "Measurement circuit. ", "Measurement circuit. ", false},
    {0x5220, false, "Computing circuit. ", "Computing circuit. ", false},
    {0x5300, true, "Operating uint. ", "Operating uint. ", false},
    {0x5400, true, "Power section. ", "Power section. ", false},
    {0x5410, false, "Output stages. ", "Output stages. ", false},
    {0x5420, false, "Chopper. ", "Wechselrichter. ", false},
    {0x5430, false, "Input stages. ", "Eingangsstufen. ", false},
    {0x5440, false, "Contacts. ", "Kontakte. ", false},
    {0x5441, false, "Contact 1 = ", "Contact 1 = ", true},
    {0x5442, false, "Contact 2 = ", "Contact 2 = ", true},
    {0x5443, false, "Contact 3 = ", "Contact 3 = ", true},
    {0x5444, false, "Contact 4 = ", "Contact 4 = ", true},
    {0x5445, false, "Contact 5 = ", "Contact 5 = ", true},
    {0x5450, false, "Fuses. ", "Sicherungen. ", false},
    {0x5451, false, "S1 = l1", "S1 = l1", false},
    {0x5452, false, "S2 = l2", "S2 = l2", false},
    {0x5453, false, "S3 = l3", "S3 = l3", false},
    {0x5454, false, "S4 = ", "S4 = ", true},
    {0x5455, false, "S5 = ", "S5 = ", true},
    {0x5456, false, "S6 = ", "S6 = ", true},
    {0x5457, false, "S7 = ", "S7 = ", true},
    {0x5458, false, "S8 = ", "S8 = ", true},
    {0x5459, false, "S9 = ", "S9 = ", true},
    {0x5500, true, "Data storage. ", "Datenspeicher. ", false},
    {0x5510, false, "Working memory. ", "Arbeitsspeicher. ", false},
    {0x5520, false, "Program memory. ", "Programmspeicher. ", false},
    {0x5530, false, "Non-volatile data memory", "Nichtflüchtiger Datenspeicher. ", false},
    {0x6000, true, "Device software. ", "Gerätesoftware. ", false},
    {0x6010, false, "Software reset (watchdog). ", "Software Reset  durch Watchdog. ", false},
    {0x6100, true, "Internal software. ", "Interne Software. ", false},
    {0x6200, true, "User software. ", "Anwendersoftware. ", false},
    {0x6300, true, "Data set. ", "Parametrierdaten. ", false},
    {0x6310, false, "Loss of parameters. ", "Parameterverlust (Konfigurationsspeicher).", false},
    {0x6320, false, "Parameter error. ", "Parameterfehler. ", false},
    {0x7000, true, "Additional modules. ", "Zusatzeinheiten . ", false},
    {0x7100, true, "Power", "Leistung. ", false},
    {0x7110, false, "Brake chopper. ", "Brems-Chopper. ", false},
    {0x7111, false, "Failure brake chopper. ", "Fehler Brems-Chopper. ", false},
    {0x7112, false, "Over-current brake chopper. ", "Überstrom Brems-Chopper . ", false},
    {0x7113, false, "Protective circuit brake chopper. ", "Schutzschaltung Brems-Chopper. ", false},
    {0x7120, false, "Motor. ", "Motor. ", false},
    {0x7121, false, "Motor blocked. ", "Blockfahrt. ", false},
    {0x7122, false, "Motor error or commutation malfunction.", "Hallfehler. ", false},
    {0x7123, false, "Motor tilted. ", "Motor tilted. ", false},
    {0x7200, true, "Measurement circuit. ", "Measurement circuit. ", false},
    {0x7300, true, "Sensor. ", "Sensor. ", false},
    {0x7301, false, "Tacho fault. ", "Tacho fault. ", false},
    {0x7302, false, "Tacho wrong polarity. ", "Tacho wrong polarity. ", false},
    {0x7303, false, "Resolver 1 fault. ", "Resolver 1 fault. ", false},
    {0x7304, false, "Resolver 2 fault. ", "Resolver 2 fault. ", false},
    {0x7305, false, "Incremental sensor 1 fault. ", "Fehler bei Inkrementalsensor 1. ", false},
    {0x7306, false, "Incremental sensor 2 fault. ", "Fehler bei Inkrementalsensor 2. ", false},
    {0x7307, false, "Incremental sensor 3 fault. ", "Fehler bei Inkrementalsensor 3. ", false},
    {0x7310, false, "Speed. ", "Geschwindigkeit. ", false},
    {0x7320, false, "Position. ", "Position. ", false},
    {0x7400, true, "Computation circuit. ", "Computation circuit. ", false},
    {0x7500, true, "Communication. ", "Kommunikation.", false},
    {0x7510, false, "Serial interface No. 1.", "Serielle Schnittstelle Nr. 1.", false},
    {0x7520, false, "Serial interface No. 2.", "Serielle Schnittstelle Nr. 2.", false},
    {0x7600, true, "Data storage. ", "Datenspeicher. ", false},
    {0x8000, true, "Monitoring. ", "Überwachung. ", false},
    {0x8100, true, "Communication. ", "Kommunikation.", false},
    {0x8110, false, "CAN overrun. Objects lost. ", "CAN-Überlauf. Objekte verloren. ", false},
    {0x8120, false, "CAN error passive mode. ", "CAN-Fehler: Passiv-Modus.  ", false},
    {0x8130, false, "CAN Lifeguard or Heartbeat error.", "CAN Lifeguard oder Heartbeat Fehler. ", false},
    {0x8140, false, "CAN recovery from bus off.", "CAN nach Bus Off wieder aktiv.", false},
    {0x8150, false, "CAN COB-ID collisiton.", "CAN COB-ID Kollision (mehrfach vergeben).", false},
    {0x8200, true, "Protocol error. ", "Protokollfehler. ", false},
    {0x8210, false, "PDO not processed due to length error. ", "PDO wegen Längenfehler ignoriert.  ", false},
    {0x8220, false, "PDO length exceeded", "PDO Längenüberschreitung. ", false},
    {0x8300, true, "Torque control. ", "Drehmomentregelung. ", false},
    {0x8311, false, "Excess torque. ", "Drehmoment zu hoch. ", false},
    {0x8312, false, "Difficult start up.", "Probleme beim Hochlauf. ", false},
    {0x8313, false, "Standstill torque. ", "Stillstands-Drehmoment. ", false},
    {0x8321, false, "Insufficient torque. ", "Drehmoment zu gering. ", false},
    {0x8331, false, "Torque fault. ", "Drehmoment-Fehler. ", false},
    {0x8400, true, "Velocity speed controller. ", "Geschwindigkeitsregelung. ", false},
    {0x8500, true, "Position controller. ", "Positionsregelung . ", false},
    {0x8600, true, "Positioning controller. ", "Positionierung.. ", false},
    {0x8611, false, "Following error. ", "Schleppfehler. ", false},
    {0x8612, false, "Reference limit. ", "Referenzbegrenzung . ", false},
    {0x8700, true, "Sync controller. ", "Sync controller. ", false},
    {0x8800, true, "Winding controller. ", "Winding controller. ", false},
    {0x8900, true, "Process data monitoring. ", "Prozessdatenüberwachung. ", false},
    {0x8A00, true, "Control. ", "Steuerung. ", false},
    {0x9000, true, "External error. ", "Externer Fehler. ", false},
    {0xF000, true, "Additional functions. ", "Zusatzfunktionen. ", false},
    {0xF001, false, "Deceleration. ", "Bremsbeschleunigung. ", false},
    {0xF002, false, "Sub-synchronous run. ", "Sub-synchronous run. ", false},
    {0xF003, false, "Stroke operation. ", "Stroke operation. ", false},
    {0xF004, false, "Control. ", "Steuerung. ", false},
    {0xFF00, true, "Manufacturer specific ", "Herstellerspezifisch. ", false},
};

// English meanings of the error register bits, indexed by bit number with bit 0 first; it must
// stay in the same order as kRegisterGerman and hold exactly eight entries, since the loop indexes
// 0..7.
const char* const kRegisterEnglish[8] = {
    "Generic error. ",
    "Current. ",
    "Voltage. ",
    "Temperature. ",
    "Communication error (overrun, error state).",
    "Device profile specific. ",
    "Reserved. ",
    "Manufacturer specific ",
};
// German counterpart of kRegisterEnglish, indexed the same way by error register bit.
const char* const kRegisterGerman[8] = {
    "Allgemeiner Fehler. ",
    "Strom. ",
    "Spannung. ",
    "Temperatur. ",
    "Kommunikationsfehler (Pufferüberlauf, fehlerhafter Zustand)",
    "Geräteprofilspezifisch. ",
    "Reserviert. ",
    "Herstellerspezifisch. ",
};

// Only 0 gives German; 1, 2 or any other value gives English, matching the inline language tests
// in GetEmcyText.
const char* pick(const EmcyRow& r, uint8_t language) { return language == 0 ? r.german : r.english; }

} // namespace

// Builds the text in two parts, the error code description and the error register description,
// each introduced by a CR LF and a label. Unknown codes still produce a full text, with the
// register part decoded as usual.
std::string GetEmcyText(uint8_t errorRegister, uint16_t errorCode, uint8_t language) {
    // Starts with CR LF so the result begins on a new line when written after other output; the
    // numeric code itself is never inserted.
    std::string text = "\r\nErrorCode: ";
    // Both pointers point into the static table, so they stay valid; nullptr means no row matched.
    const EmcyRow* group = nullptr;
    const EmcyRow* detail = nullptr;
    // Scans every row without stopping early, so if several rows match, the last one in table
    // order wins.
    for (const EmcyRow& r : kEmcyRows) {
        // A group row matches any code with the same high byte, e.g. 0x2050 finds 0x2000 "Current"
        // even though no detail row exists for it. A detail row matches only the exact code.
        if (r.group && (r.code >> 8) == (errorCode >> 8))
            group = &r;
        else if (!r.group && r.code == errorCode)
            detail = &r;
    }
    // No group for the high byte means the code is reported as unknown, e.g. 0x1234 (high byte
    // 0x12, while the table only has 0x1000). A detail row can only be printed when its group was
    // also found.
    if (!group) {
        text += language == 0 ? "EMCY Errorcode unbekannt. " : "EMCY Errorcode unknown. ";
    } else {
        // The group label always comes first, e.g. 0x3121 gives "Mains voltage" before "Mains
        // over-voltage phase L1".
        text += pick(*group, language);
        // A code with a group but no detail row, such as 0x2050, leaves only the group label
        // unless the data-record range below applies.
        if (detail) {
            // The detail label is appended directly after the group label; spacing depends
            // entirely on the trailing characters of the row strings.
            text += pick(*detail, language);
            // Only the rows flagged manufacturer (U4..U9, Contact 1..5, S4..S9) reach this branch.
            // Example: 0x5114 in English gives "Supply. U4 = Manufacturer specific ".
            if (detail->manufacturer)
                text += language == 0 ? "Herstellerspezifisch. " : "Manufacturer specific ";
        } else if (errorCode >= 0x6301 && errorCode <= 0x630F) {
            // Data records 1 to 15 of the data set group.
            text += language == 0 ? "Datensatz Nr. :" : "Data record No. :";
            // The record number is the low part of the code: 0x6305 gives "Data record No. :5".
            // The range 0x6301..0x630F holds no detail rows, so this branch is reached for every
            // code in it.
            text += std::to_string(errorCode - 0x6300);
        }
    }
    // The error register part always follows, even for an unknown error code; the two leading
    // spaces separate it from the preceding code text.
    text += "  \r\nErrorRegister: ";
    // "No error" appears only for a zero register. The loop below then appends nothing, because no
    // bit is set.
    if (errorRegister == 0)
        text += language == 0 ? "Kein Fehler. " : "No error. ";
    // Bits are appended from bit 0 upward, one phrase per set bit. Example: register 0x81 in
    // English gives "Generic error. Manufacturer specific ", and 0x11 gives the generic error
    // phrase followed by the communication error phrase.
    for (int bit = 0; bit < 8; ++bit)
        if (errorRegister & (1u << bit))
            text += language == 0 ? kRegisterGerman[bit] : kRegisterEnglish[bit];
    // Returned by value; the caller decides where to print it, typically beside the numeric code.
    return text;
}

} // namespace canopen
