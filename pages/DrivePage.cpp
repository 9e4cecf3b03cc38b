#include "pages/DrivePage.h"

#include "canopen/CANopen.h"
#include "objectdirectory/ObjectDirectory.h"
#include "pages/LiveTrend.h"
#include "pages/StatusWords.h"
#include "platform/Clock.h"
#include "platform/Prompts.h"
#include "settings/Language.h"
#include "trace/Trace.h"

namespace pages {

uint32_t IndicatorColour(int state) {
    switch (state) {
    case INDICATOR_GREEN:
        return 0x00FF00;
    case INDICATOR_ORANGE:
        return 0x0080FF;
    default:
        return 0x0000FF;
    }
}

void StateIndicator::Set(const std::string& text, int state) {
    if (state == INDICATOR_GREEN || state == INDICATOR_RED)
        m_state = state;
    else if (state == INDICATOR_ORANGE && m_state == INDICATOR_GREEN)
        m_state = state;
    m_text = text;
}

DriveLink::DriveLink(CObjectDirectory& od) : m_od(od), m_canopen(canopen::DirectoryOf(od)) {}

DriveLink::~DriveLink() = default;

bool DriveLink::lostNow() const {
    const uint8_t state = m_od.GetState();
    if (state == STATE_FATAL_ERROR || state == STATE_STOPPED)
        return true;
    return m_canopen && m_canopen->IsSlaveLost();
}

bool DriveLink::Changed() {
    const bool lost = lostNow();
    if (lost == m_lost)
        return false;
    m_lost = lost;
    Trace(lost ? "\r\nAntrieb antwortet nicht" : "\r\nAntrieb antwortet wieder");
    return true;
}

std::string DriveLink::StatusText() const {
    // A slave that merely stopped answering SDO requests leaves the status
    // as it was, which may well say all is well: the reason is ours then.
    const bool silent = m_canopen && m_od.GetState() != STATE_FATAL_ERROR && m_od.GetState() != STATE_STOPPED &&
                        m_canopen->IsSlaveSilent();
    const std::string reason = silent ? PageText(kTextNoSdoAnswer) : SpeakStatus(m_od.GetStatusText()).text;
    return reason.empty() ? PageText(kTextDriveLost) : PageText(kTextDriveLost) + "\r\n" + reason;
}

void PageMessage(const std::string& text, const std::string& caption) {
    plat::prompts().messageBox(text, caption, plat::MB_OK | plat::MB_ICONINFORMATION);
}

bool EntryRefusal::Refuse(int id, const std::string& text, bool confirmed) {
    m_controls.SetRefused(id, true);
    if (!confirmed)
        return false;
    if (m_said && m_id == id && m_text == text)
        return false;
    m_id = id;
    m_text = text;
    m_said = true;
    return true;
}

void EntryRefusal::Accept(int id) {
    m_controls.SetRefused(id, false);
    if (m_id == id)
        m_said = false;
}

bool PageQuestion(const std::string& text, const std::string& caption) {
    return plat::prompts().messageBox(text, caption, plat::MB_YESNO | plat::MB_ICONQUESTION) == plat::IDYES;
}

int WaitForParameterWrites(CObjectDirectory& od, plat::Clock& clock, uint8_t first, uint8_t last) {
    int polls = 0;
    for (uint32_t waited = 0;; waited += 10) {
        bool pending = false;
        for (uint8_t selector = first; selector <= last; ++selector)
            if ((od.GetDriveParameterState(selector) & 0xFF) == 1)
                pending = true;
        if (!pending)
            return polls;
        if (waited >= kParameterWaitMs)
            return -1;
        ++polls;
        clock.sleepMs(10);
    }
}

bool StepFault(CObjectDirectory& od, const std::string& caption) {
    switch (od.m_bFaultSubstate.load()) {
    case 1:
        od.SetFaultText(od.GetDriveStateAsString());
        od.SetStatus(od.GetFaultText());
        od.m_bFaultSubstate.store(3);
        return false;
    case 3:
        od.m_bFaultSubstate.store(4);
        if (PageQuestion(od.GetFaultText() + "\n" + PageText(986), caption)) {
            od.m_bFaultSubstate.store(5);
            return true;
        }
        return false;
    default:
        return false;
    }
}

std::string OutOfRangeText(const std::string& low, const std::string& high) {
    return settings::english() ? "Value out of range. Allowed: " + low + " ... " + high
                               : "Wert außerhalb des Bereichs. Erlaubt: " + low + " … " + high;
}

std::string PageText(int id) {
    using settings::text;
    switch (id) {
    case 299:
        return text("cyclic execution of parameter set", "Fahrsätze zyklisch abarbeiten");
    case 300:
        return text("Stop after current positioning", "Anhalten nach aktueller Positionierung");
    case 301:
        return text("drive running", "Antrieb fährt");
    case 302:
        return text("drive stationary", "Antrieb steht");
    case 311:
        return text("Invalid target position. Number expected", "Zielposition keine Zahl");
    case 809:
        return text("Error setting velocity", "Fehler beim Ändern der Geschwindigkeit ");
    case 810:
        return text("Error setting acceleration", "Fehler beim Ändern der Beschleunigung");
    case 811:
        return text("Error setting deceleration", "Fehler beim Ändern der Bremsbeschleunigung");
    case 812:
        return text("Error setting target postion", "Fehler beim Ändern der Zielposition");
    case 883:
        return text("Invalid format. Number expected. ", "Formatfehler. Zahlenwert erwartet. ");
    case 884:
        return text("Value out of range.", "Wertebereich überschritten. ");
    case 913:
        return text("ON", "EIN");
    case 914:
        return text("OFF", "AUS");
    case 930:
        return text("Max Current is 0 ", "Maximalstrom = 0 ");
    case 980:
        return text("Operation disabled", "Regler nicht freigegeben");
    case 981:
        return text("Operation enabled", "Betrieb freigegeben");
    case 982:
        return text("Disable Operation", "Regler sperren");
    case 983:
        return text("Enable operation", "Regler freigeben");
    case 984:
        return text("Invalid format. Integer number expected.", "Ungültiges Format. Ganze Zahl erwartet. ");
    case 985:
        return text("FAULT. ", "STÖRUNG. ");
    case 986:
        return text("Fault acknowledge ?", "Fehler quittieren ?");
    case 989:
        return text("Operation must be enabled to execute ramps or jogging. ",
                    "Das Freischalten des Reglers ist Voraussetzung für das Ausführen von Fahraufträgen und für das "
                    "Tippen.");
    case 997:
        return text("WARNING: ", "WARNUNG: ");
    case 999:
        return text("Target position ", "Zielposition ");
    case 1000:
        return text("Actual position   ", "Istposition ");
    case 1001:
        return text("Jogging velocity: ", "Geschwindigkeit beim Tippbetrieb: ");
    case 1002:
        return text("Start Jogging using this velocity ?", "Tippen mit dieser Geschwindigkeit starten ?");
    case 1012:
        return text("Position limits adapted for Jogging: ", "Positionsendschalter wurden fur Tippen angepasst: ");
    case kTextDriveLost:
        return text("Drive not responding", "Antrieb antwortet nicht");
    case kTextNoSdoAnswer:
        return text("No answer to SDO requests (time-out).", "Keine Antwort auf SDO-Anfragen (Zeitüberschreitung).");
    default:
        return {};
    }
}

bool ExportPageTrend(const LiveTrend& trend, const std::string& caption) {
    std::string failure;
    const LiveTrend::Export result = trend.ExportCsv(failure);
    if (result == LiveTrend::Export::Failed)
        PageMessage(failure, caption);
    return result == LiveTrend::Export::Written;
}

} // namespace pages
