#include "profidrive/HilscherTexts.h"

#include "settings/Language.h"

namespace profidrive {

std::string CifDriverErrorText(int code) {
    switch (code) {
    case 0:
        return "";
    case -1:
        return "Board nicht initialisiert. DevOpenDriver() fehlt";
    case -6:
        return "Treiber-Version und DLL-Version passen nicht zusammen";
    case -10:
        return "Kein Zugriff auf Dual Port RAM / keine HW gefunden";
    case -11:
        return "Board nicht bereit (HW-Fehler)";
    case -12:
        return "Nicht alle Tasks initialisiert";
    case -17:
        return "Keine Message konnte während des Timeout-Intervalls gesendet werden";
    case -18:
        return "Keine Message während des Timeout-Intervalls empfangen";
    case -20:
        return "Treiber benötigt länger als Timeout-Intervall in DevReset()";
    case -21:
        return "Treiber hat den Kommunikationszustand nicht erreicht. COM-Flag nicht gesetzt";
    case -23:
        return "Treiber benötigt länger als Timeout-Intervall in DevExchangeIO()";
    case -30:
        return "Gerätetreiber konnte nicht geöffnet werden";
    case -33:
        return "Fehler beim Aufruf einer DLL-Funktion";
    case -34:
        return "Ungültige Device Number";
    case -35:
        return "Unbekannte InfoArea";
    case -36:
        return "Unbekannte Parameternummer";
    case -37:
        return "Ungültiger Mode";
    case -38:
        return "NULL Pointer Zuweisung";
    case -39:
        return "Message Buffer zu klein";
    case -40:
        return "Parameter Size ungültig";
    case -42:
        return "Parameter Size mit Länge 0";
    case -43:
        return "Parameter Size zu lang";
    case -44:
        return "Device Address NULL Pointer";
    case -45:
        return "Zeiger auf Puffer ist NULL";
    case -46:
        return "Parameter SendSize zu lang";
    case -47:
        return "Parameter RecvSize zu lang";
    case -48:
        return "Zeiger auf SendBuffer ist NULL";
    case -49:
        return "Zeiger auf RecvBuffer ist NULL";
    default:
        return "???";
    }
}

std::string CifDpv1StatusText(uint32_t status) {
    switch (status) {
    case 0:
        return "Kein Fehler. Request sollte fehlerfrei ausgeführt sein.";
    case 2:
        return "Keine Ressourcen. Slave hat keine freien Puffer mehr ";
    case 3:
        return "angeforderte Master-Funktion im Slave nicht aktiviert. ";
    case 9:
        return "Slave antwortet nicht, obwohl er sollte.";
    case 0x11:
        return "Slave antwortet nicht (Netzwerk-Problem). Slave DP Adresse/Baudrate support prüfen ";
    case 0x12:
        return "Master nicht im Token-Ring. ";
    case 0x19:
        return "Keine plausible Reaktion vom Slave. Slave arbeitet nicht DPV1-Normkonform";
    case 0x36:
        return "Negative Response. Access denied. Fehlerquelle: Slave";
    case 0x81:
        return "DEVICE ist dabei, die DPV1-Verbindung zu stoppen oder DPV1-Verb. nicht geöffnet. HOST-Konfiguration "
               "prüfen. DPV1-Support aktivieren !";
    case 0x82:
        return "DEVICE hat die DPV1-Verbindung automatisch beendet. Fehlerquelle: Slave. Slave-Antwort enthält "
               "nicht-konforme Parametern.";
    case 0x83:
        return "Vorherige Request noch nicht beendet. Auf Ende der noch ausstehenden Request warten";
    case 0x84:
        return "msg.data_cnt zu gross. Message Length auf Hostseite reduzieren oder beim Slave höher setzen. ";
    case 0x85:
        return "Falscher Parameter in der Request. msg.device_adr / msg.function  prüfen. ";
    case 0x9A:
        return "Unbekannter Kommando-Code msg.b. msg.b korrigieren";
    default:
        return "Unbekannter Fehlercode";
    }
}

std::optional<std::string> CifConfigErrorText(uint32_t status) {
    switch (status) {
    case 0x36:
        return settings::text("Slave denies access. ", "Slave verweigert Zugriff. ");
    case 0x81:
        return settings::text("Host DPV1 communication not activated or not correctly configured. ",
                              "DPV1-Kommunikation auf Host-Seite nicht korrekt konfiguriert oder nicht aktiviert. ");
    case 0x82:
        return settings::text(
            "DPV1 communication stopped by host due to a slave response containing non conform parameters. ",
            "DPV1-Kommunikation vom Host aufgrund einer Slave-Antwort mit ungültigen Parametern gestoppt. ");
    case 0x84:
        return settings::text("Data block length exceeds configured maximum. Please correct DPV1 buffer size in SyCON.",
                              "Datenblocklänge überschreitet konfigurierte Maximallänge. Bitte maximale "
                              "DPV1-Nachrichtenlänge in SyCON korrigieren.");
    default:
        return std::nullopt;
    }
}

} // namespace profidrive
