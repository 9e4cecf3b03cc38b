/*
 * Builds the sixteen "Bit nn: text" labels for a drive's control word or status word in the
 * current language. Each table function returns one English/German pair per bit, with element i
 * describing bit i. items turns a table into labels. The public functions pick the table by bit
 * family, and for CANopen and PROFIdrive by operation mode, which changes the wording of some
 * bits. Any family value other than CANopen or PROFIdrive gets the FamilyA tables.
 */
#include "pages/BitTexts.h"

#include <cstdio>

#include "settings/Language.h"

namespace pages {

namespace {

// Holds pointers to string literals, so copying a Text into a table copies no characters and never
// dangles.
struct Text {
    const char* english;
    const char* german;
};

// Shared texts that fill several positions across the tables.
constexpr Text kReserved{"reserved", "reserviert"};
constexpr Text kManufacturer{"Manufacturer specific", "herstellerspezifisch"};
constexpr Text kDeviceSpecific{"Device-specific", "Gerätespezifisch"};

BitTexts items(const std::array<Text, 16>& texts) {
    BitTexts out;
    for (int bit = 0; bit < 16; ++bit) {
        char head[16];
        // "%2d" pads single-digit bits with a space, so "Bit  3: " lines up with "Bit 12: ". The
        // longest header, "Bit 15: ", is 8 characters plus the terminator, well inside the 16-byte
        // buffer.
        std::snprintf(head, sizeof head, "Bit %2d: ", bit);
        out[static_cast<size_t>(bit)] =
            head + settings::text(texts[static_cast<size_t>(bit)].english, texts[static_cast<size_t>(bit)].german);
    }
    return out;
}

// Only bits 4 to 6 depend on the mode. Mode 1 gets set-point texts, mode 3 ramp-generator texts,
// and every other mode keeps the generic mode-specific text.
std::array<Text, 16> canopenControl(int mode) {
    // b5 and b6 start as copies of b4, so all three carry the generic text unless one of the mode
    // branches replaces them.
    Text b4{"Operation Mode specific", "betriebsartenabhängig"}, b5 = b4, b6 = b4;
    if (mode == 1) {
        b4 = {"new set-point", "Positionierung starten"};
        b5 = {"change set immediately", "Parameter sofort übernehmen"};
        b6 = {"abs(0) / rel (1)", "Pos. absolut (0) / relativ (1)"};
    } else if (mode == 3) {
        b4 = {"rfg enable", "Rampengenerator freischalten"};
        b5 = {"rfg unlock", "Rampengenerator aktivieren"};
        b6 = {"rfg use ref", "Rampenreferenz "};
    }
    // Bits 0 to 3 and 7 to 8 are fixed, bits 9 and 10 are reserved, and bits 11 to 15 are
    // manufacturer specific.
    return {Text{"Switch on", "betriebsbereit schalten"},
            {"Enable Voltage", "Spannung einschalten"},
            {"Quick stop", "Abbremsen mit Quick Stop-Rampe"},
            {"Enable Operation", "Betriebsart ausführen"},
            b4,
            b5,
            b6,
            {"Fault reset", "Fehler rücksetzen"},
            {"Halt", "Motor stoppen"},
            kReserved,
            kReserved,
            kManufacturer,
            kManufacturer,
            kManufacturer,
            kManufacturer,
            kManufacturer};
}

// Only bits 12 and 13 vary: mode 1 and mode 3 get their own texts, and other modes keep the
// generic mode-specific text.
std::array<Text, 16> canopenStatus(int mode) {
    Text b12{"Operation mode specific", "betriebsartenabhängig"}, b13 = b12;
    if (mode == 1) {
        b12 = {"set-point acknowledge", "Quittierung Zielposition"};
        b13 = {"following error", "Schleppfehler"};
    } else if (mode == 3) {
        b12 = {"speed is zero (1) / not zero (0)", "Geschwindigkeit ist 0 (1) / ungleich 0 (0)"};
        b13 = {"max slippage error", "max. Schlupffehler"};
    }
    // Bits 8, 14 and 15 are manufacturer specific. The mode-dependent bits 12 and 13 sit in their
    // bit positions.
    return {Text{"Ready to switch on", "einschaltbereit"},
            {"Switched on", "betriebsbereit"},
            {"Operation enabled", "Betriebsart aktiviert"},
            {"Fault", "Fehler"},
            {"Voltage enabled", "Spannung eingeschaltet"},
            {"Quick stop", "Quick stop aktiv"},
            {"Switch on disabled", "nicht betriebsbereit"},
            {"Warning", "Warnung"},
            kManufacturer,
            {"Remote", "Manuellbetrieb"},
            {"Target reached", "Ziel erreicht"},
            {"Internal limit active", "Arbeitsbereich verlassen"},
            b12,
            b13,
            kManufacturer,
            kManufacturer};
}

std::array<Text, 16> profidriveControl(int mode) {
    // Mode 1 selects the speed texts for bits 4, 5, 6 and 11. Every other mode, 0 included, gets
    // the traversing-task and referencing texts.
    const bool speed = mode == 1;
    // Bits 12 to 15 are device-specific in every mode, and bit 11 is too in mode 1.
    return {
        Text{"ON (1) / OFF 1", "EIN (1) / AUS 1"},
        {"Operating condition (1) / OFF 2", "Betriebsbedingung (1) / AUS2 2"},
        {"Operating condition (1) / OFF 3", "Betriebsbedingung (1) / AUS 3"},
        {"Enable operation (1) / inhibit operation", "Betrieb freigeben (1) / Betrieb sperren"},
        speed ? Text{"Operating condition (1)/ inhibit ramp fn. generator",
                     "Betriebsbedingung (1)/ Hochlaufgeber sperren"}
              : Text{"Operating condition (1)/ reject traversing task", "Betriebsbedingung (1)/ Fahrauftrag verwerfen"},
        speed ? Text{"Enable ramp fn. generator (1) / stop ramp fn. gen.", "Hochlaufgeber freigeben (1) / stoppen"}
              : Text{"Operating condition (1) / intermediate stop", "Betriebsbedingung (1) / Zwischenhalt"},
        speed ? Text{"Enable setpoint (1) / inhibit setpoint", "Sollwert freigeben (1) / Sollwert sperren"}
              : Text{"Activate traversing task (edge)", "Fahrauftrag aktivieren (Flanke)"},
        {"Acknowledge (1) / no significance", "Quittieren (1) / keine Bedeutung"},
        {"Jogging 1 ON (1) / Jogging 1 OFF", "Tippen 1 EIN (1) / Tippen 1 AUS"},
        {"Jogging 2 ON (1) / Jogging 2 OFF", "Tippen 2 EIN (1) / Tippen 2 AUS"},
        {"Control by PLC (1) / no control", "Führung vom AG (1) / keine Führung"},
        speed ? kDeviceSpecific
              : Text{"Start referencing (1) / end referencing", "Start Referenzieren (1) / Abbruch Referenzieren"},
        kDeviceSpecific,
        kDeviceSpecific,
        kDeviceSpecific,
        kDeviceSpecific};
}

std::array<Text, 16> profidriveStatus(int mode) {
    // With mode 1, bits 8, 10, 11, 12 and 13 take their speed texts, with 11 and 12 becoming
    // device-specific. Any other mode uses the positioning texts for those bits.
    const bool speed = mode == 1;
    return {Text{"Ready to switch on (1) / not ready to switch on", "Einschaltbereit (1) / nicht einschaltbereit"},
            {"Ready (1) / not ready", "Betriebsbereit (1) / nicht betriebsbereit"},
            {"Operation enabled (1) / operation inhibit", "Betrieb freigegeben (1) / Betrieb gesperrt"},
            {"Fault (1) / no fault", "Störung (1) / Störungsfrei"},
            {"No OFF2 (1) / OFF 2", "kein AUS 2 (1) / AUS 2"},
            {"No OFF3 (1) / OFF 3", "kein AUS 3 (1) / AUS 3"},
            {"switch on inhibit (1) / no switch on inhibit", "Einschaltsprerre (1) / keine Einschaltsperre"},
            {"Warning (1) / no warning", "Warnung (1) / keine Warnung"},
            speed ? Text{"Setpoint resp. actual value within (1) / not within tol. range ",
                         "Soll/Ist im Toleranzbereich (1) / nicht im Toleranzbereich "}
                  : Text{"no following error (1) / following error", "kein Schleppfehler (1) / Schleppfehler"},
            {"Control requested (1) / on site operation", "Führung gefordert (1) / Betrieb vor Ort"},
            speed ? Text{"f or n reached (1) / fallen below", "f oder n erreicht (1) / unterschritten"}
                  : Text{"Target pos. reached (1) / not at target pos.",
                         "Sollposition erreicht (1) / außerhalb Sollposition"},
            speed
                ? kDeviceSpecific
                : Text{"Home position set (1) / no yet set", "Referenzpunkt gesetzt (1) / kein Referenzpunkt gesetzt"},
            speed ? kDeviceSpecific : Text{"Setpoint acknowledge (edge)", "Sollwert Quittierung (Flanke)"},
            speed ? Text{"Operation mode specific", "Betriebsartspezifisch"}
                  : Text{"Drive stopped (1) / moving", "Antrieb steht (1) / Antrieb fährt"},
            {"Manufacturer specific", "Herstellerspezifisch"},
            kDeviceSpecific};
}

// The table does not depend on the operation mode. Bits 9–10, 11–12 and 13–14 are pairs that share
// one parameter-set label each.
std::array<Text, 16> familyAControl() {
    const Text limitPos{"Parameter set (range limit pos.)", "Parametersatz (Endschalter pos.)"};
    const Text limitNeg{"Parameter set (range limit neg.)", "Parametersatz (Endschalter neg.)"};
    const Text velocity{"Parameter set (velocity)", "Parametersatz (Geschwindigkeit)"};
    return {Text{"control loop  on(1) / off (0)", "Reglerfreigabe ein(1) / aus (0) "},
            kReserved,
            {"register control on (1) / off (0)", "Registerregelung ein (1) / aus (0) "},
            {"fault acknowledge (1)", "Fehlermeldung quittieren (1)"},
            {"JOG pos. on (1) / off (0)", "JOG pos. ein(1) / aus (0)"},
            {"JOG neg. on (1) / off (1)", "JOG neg. ein(1) / aus (0) "},
            {"parameter set  start (1) / stop (0)", "Fahrsatz start (1) / stopp (0) "},
            kReserved,
            kReserved,
            limitPos,
            limitPos,
            limitNeg,
            limitNeg,
            velocity,
            velocity,
            kReserved};
}

// The table does not depend on the operation mode. Bits 0, 9 to 13 and 15 are reserved; bit 14
// reports a drive fault.
std::array<Text, 16> familyAStatus() {
    return {kReserved,
            {"Reference point set (1) / not set (0)", "Referenzpunkt gesetzt (1) / nicht gesetzt (0)"},
            {"operation enabled (1) / not enabled (0) ", "betriebsbereit (1) / nicht betriebsbereit (0) "},
            {"target position reached (1) / not reached (0)", "Sollposition erreicht (1) / nicht erreicht (0)"},
            {"axis moving (1) / not moving (0)", "Achse fährt (1) / steht (0)"},
            {"max range limt active (1) / not active (0)", "Endschalter max aktiv (1) / nicht aktiv (0)"},
            {"min range limit active (1) / not active (0)", "Endschalter min aktiv (1) / nicht aktiv (0)"},
            {"register control active (1) / not active (0)", "Registerregelung aktiv (1) / nicht aktiv (0)"},
            {"hand-held unit life bit active (1) / not active (0)", "Handgerät Life-Bit aktiv (1) / nicht aktiv (0)"},
            kReserved,
            kReserved,
            kReserved,
            kReserved,
            kReserved,
            {"drive fault (1) / no fault (0)", "Fehler im Antrieb (1) / kein Fehler (0)"},
            kReserved};
}

} // namespace

// CANopen and PROFIdrive return inside the switch. FamilyA breaks out, and so does any value
// outside the listed enumerators, which ends at the FamilyA table. operationMode is not used on
// that path.
BitTexts controlWordBitTexts(BitFamily family, int operationMode) {
    switch (family) {
    case BitFamily::CANopen:
        return items(canopenControl(operationMode));
    case BitFamily::PROFIdrive:
        return items(profidriveControl(operationMode));
    case BitFamily::FamilyA:
        break;
    }
    return items(familyAControl());
}

// Chooses the table the same way as controlWordBitTexts: FamilyA, and any unlisted family value,
// fall through to the mode-independent FamilyA status table.
BitTexts statusWordBitTexts(BitFamily family, int operationMode) {
    switch (family) {
    case BitFamily::CANopen:
        return items(canopenStatus(operationMode));
    case BitFamily::PROFIdrive:
        return items(profidriveStatus(operationMode));
    case BitFamily::FamilyA:
        break;
    }
    return items(familyAStatus());
}

} // namespace pages
