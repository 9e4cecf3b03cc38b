#include "pages/ODTransferDlg.h"

#include <cstring>

#include "objectdirectory/ODEntry.h"
#include "pages/NumberText.h"
#include "pages/ServiceOps.h"
#include "platform/Clock.h"
#include "settings/Language.h"
#include "trace/Trace.h"

namespace pages {

std::string ServiceText(int id) {
    using settings::text;
    switch (id) {
    case 893:
        return text("No Object selected.", "Kein Parameter ausgewählt.");
    case 894:
        return text("  not in Object Directory", "  nicht im Objektverzeichnis");
    case 895:
        return text("Save object ", "Speichern von Objekt  ");
    case 897:
        return text("Load Object Directory", "Objektverzeichnis laden");
    case 898:
        return text("Load Object", "Objekt laden");
    case 899:
        return text("File size not compatible with parameter size:  ",
                    "Dateilänge stimmt nicht mit Parameterlänge überein: ");
    case 900:
        return text("File size = ", "Dateilänge = ");
    case 901:
        return text("Parameter size =", "Parameterlänge = ");
    case 902:
        return text("Parameter written to slave", "Parameter erfolgreich an Slave übertragen");
    case 903:
        return text("Error writing object ", "Fehler beim Schreiben von ");
    case 939:
        return text("Object directory successfully transferred. DOMAIN objects skipped. DOMAIN objects may only be "
                    "accessed individually.",
                    "Objektverzeichnis (ohne DOMAIN-Objekte) erfolgreich übertragen. DOMAIN-Objekte können nur per "
                    "Einzelzugriff geladen/gespeichert werden.");
    case 940:
        return text("File length exceeds max. DOMAIN object length. ",
                    "Dateilänge überschreitet maximale Länge eines DOMAIN-Objekts. ");
    case 978:
        return text("Object directory transferred to slave ", "Objektverzeichnis übertragen");
    case 979:
        return text("Object directory transfer aborted", "Objektverzeichnis-Übertragung abgebrochen ");
    case 1053:
        return text("Open XML file containing Object Directory", "XML-Datei mit Objektverzeichnis öffnen ");
    case 1072:
        return text("Erros occured writing some parameters.", "Fehler bei der Übertragung bestimmter Parameter.   ");
    // Texts of our own.
    case 2001:
        return text("File does not fit the object directory: ", "Datei passt nicht zum Objektverzeichnis: ");
    case 2002:
        return text("Object directory size = ", "Länge der Werte im Objektverzeichnis = ");
    case 2003:
        return text("The parameter cannot be written to the drive (read only): ",
                    "Der Parameter kann nicht in den Antrieb geschrieben werden (nur lesbar): ");
    case 2004:
        return text("Cannot open the file ", "Die Datei kann nicht geöffnet werden: ");
    case 2005:
        return text("Firmware download not started. Reason: ", "Firmware-Download nicht gestartet. Grund: ");
    case 2006:
        return text("Read-only subindexes not written: ", "Nur lesbare Subindizes nicht geschrieben: ");
    case 2007:
        return text("Elements written: ", "Geschriebene Elemente: ");
    case 2008:
        return text("not written: ", "nicht geschrieben: ");
    default:
        return {};
    }
}

// ----- the directory transfer -----

CODTransferDlg::CODTransferDlg(CObjectDirectory& od, ServiceOps& ops, plat::Clock& clock)
    : m_od(od), m_ops(ops), m_clock(clock), m_canopen(od.GetODType() == OD_TYPE_CANOPEN) {}

CODTransferDlg::~CODTransferDlg() { Destroy(); }

std::string CODTransferDlg::Caption() {
    return settings::text("Object directory transfer", "Übertragung Objektverzeichnis ");
}

void CODTransferDlg::SetUp(plat::IView* view) {
    m_savedP500 = kNoSavedValue;
    m_cancelled = false;
    m_currentIndex = 0;
    m_written = 0;
    m_end = DialogEnd::Running;
    m_progress.Begin(m_canopen ? static_cast<uint32_t>(m_od.GetEntryCount()) : 0, true, m_clock.tickMs());
    if (!m_canopen && m_od.GetODType() == OD_TYPE_PROFIDRIVE) {
        if (CODEntry* p500 = m_od.FindEntry(kAccessCodeParameter)) {
            m_savedP500 = p500->GetValue(0);
            uint8_t code[4];
            std::memcpy(code, kAccessCode, 4);
            p500->RequestWrite(0, code);
            m_od.WakeWorker();
            // The protected parameters take writes only once the code is
            // there: wait (bounded) until the drive has it.
            if (m_ops.WriteElement(*p500, 0) != 0)
                Trace("\r\nCODTransferDlg::OnInitDialog(): access code not written");
        }
    }
    m_view = view;
    if (view && !m_registered) {
        m_od.AddViewWindow(view);
        m_registered = true;
    }
    m_od.StartODDownload();
}

void CODTransferDlg::close(DialogEnd end) {
    if (m_end == DialogEnd::Running) {
        m_end = end;
        m_progress.End(end == DialogEnd::Cancelled);
    }
}

ProgressSnapshot CODTransferDlg::Progress() const { return m_progress.Snapshot(m_clock.tickMs()); }

void CODTransferDlg::OnTimer() {
    if (!m_canopen || m_end != DialogEnd::Running)
        return;
    if (m_currentIndex >= m_od.GetEntryCount()) {
        close(DialogEnd::Ok);
        return;
    }
    CODEntry* entry = m_od.GetEntry(m_currentIndex);
    if (entry) {
        const uint16_t index = entry->GetNumber();
        if (GetTraceLevel() >= 4)
            Trace("\r\nCODTransferDlg::OnTimer(): Obj=0x%04x m_iCurrentIndex=%d", index, m_currentIndex);
        if (!m_ops.IsDomain(*entry)) {
            std::string error;
            if (m_ops.WriteObject(*entry, &error) != 0) {
                m_od.AddError(index, error);
                Trace("\r\nODTranferDlg::OnTimer(): Fehler beim Schreiben von 0x%04x:%d", index, entry->GetSubindex());
                m_text = error;
            } else {
                if (GetTraceLevel() >= 5)
                    Trace("\r\nCODTransferDlg::OnLoadOD() :%s->PNU=%04x", entry->GetName().c_str(), index);
                m_text = Format("%s : 0x%04x:%d", ServiceText(902).c_str(), index, entry->GetSubindex());
            }
        }
    }
    ++m_currentIndex;
    m_progress.Advance(static_cast<uint32_t>(m_currentIndex));
}

void CODTransferDlg::HandleMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    if (msg != WM_OD_ITEM_STATE || m_canopen || m_end != DialogEnd::Running)
        return;
    (void)wParam;
    const auto code = static_cast<uint8_t>(lParam & 0xFF);
    const auto subindex = static_cast<int>((lParam >> 8) & 0xFF);
    const auto pnu = static_cast<int>(static_cast<uint32_t>(lParam) >> 16);
    switch (code) {
    case ITEM_STATE_UPDATED:
        m_progress.Advance(++m_written);
        m_text = Format("%s : %d (0x%04x):%d", ServiceText(902).c_str(), pnu, pnu, subindex);
        if (GetTraceLevel() >= 1)
            Trace("\r\nCODTransferDlg::OnNewODItemState(): \r\n%s", m_text.c_str());
        break;
    case ITEM_STATE_ERROR:
        m_text = Format("%s %d (0x%04x): %d ", ServiceText(903).c_str(), pnu, pnu, subindex);
        if (GetTraceLevel() >= 1)
            Trace("\r\nCODTransferDlg::OnNewODItemState(): \r\n%s", m_text.c_str());
        // The error list names what failed, as it does for CANopen.
        m_od.AddError(static_cast<uint16_t>(pnu), m_od.GetStatusText());
        break;
    case ITEM_STATE_DOWNLOAD_DONE:
        restoreAccessValue();
        if (GetTraceLevel() >= 1)
            Trace("\r\nCODTransferDlg::OnNewODItemState(): ENDE DOWNLOAD");
        if (!m_cancelled)
            close(DialogEnd::Ok);
        break;
    default:
        break;
    }
}

void CODTransferDlg::restoreAccessValue() {
    if (m_savedP500 == kNoSavedValue)
        return;
    if (CODEntry* p500 = m_od.FindEntry(kAccessCodeParameter)) {
        const uint8_t bytes[4] = {static_cast<uint8_t>(m_savedP500), static_cast<uint8_t>(m_savedP500 >> 8),
                                  static_cast<uint8_t>(m_savedP500 >> 16), static_cast<uint8_t>(m_savedP500 >> 24)};
        p500->RequestWrite(0, bytes);
        m_od.WakeWorker();
    }
    m_savedP500 = kNoSavedValue;
}

void CODTransferDlg::Cancel() {
    m_cancelled = true;
    // The drive must not stay open for protected writes: stop the download
    // first, then give parameter 500 its earlier value back.
    m_od.StopODDownload();
    restoreAccessValue();
    close(DialogEnd::Cancelled);
}

void CODTransferDlg::Destroy() {
    if (!m_registered)
        return;
    m_od.RemoveViewWindow(m_view);
    m_registered = false;
    m_view = nullptr;
}

// ----- the byte progress -----

CTransferProgressDlg::CTransferProgressDlg(CObjectDirectory& od, CODEntry* entry, uint32_t total, plat::Clock& clock)
    : m_od(od), m_entry(entry), m_total(total), m_clock(clock) {
    m_progress.Begin(total, true, clock.tickMs());
}

ProgressSnapshot CTransferProgressDlg::Progress() const { return m_progress.Snapshot(m_clock.tickMs()); }

std::string CTransferProgressDlg::Caption() const { return CaptionFor(m_total); }

std::string CTransferProgressDlg::Label() { return settings::text("Bytes transferred", "Übertragene Bytes"); }

std::string CTransferProgressDlg::CancelText() { return settings::text("Cancel", "Abbrechen"); }

std::string CTransferProgressDlg::CaptionFor(uint32_t total) { return total ? "Download" : "Upload"; }

std::string CTransferProgressDlg::ProgressText(uint32_t transferred, uint32_t total) {
    return total ? Format("%6d / %6d", static_cast<int>(transferred), static_cast<int>(total))
                 : Format("%6d", static_cast<int>(transferred));
}

void CTransferProgressDlg::OnTimer() {
    if (m_end != DialogEnd::Running)
        return;
    const uint8_t state = m_entry ? m_entry->GetTransferState() : TRANSFER_IDLE;
    const bool running = m_total ? state == TRANSFER_WRITE_REQUESTED : state == TRANSFER_READ_REQUESTED;
    if (!running) {
        m_end = DialogEnd::Ok;
        m_progress.End();
        return;
    }
    const uint32_t transferred = m_od.GetFirmwareBytesTransferred();
    m_text = ProgressText(transferred, m_total);
    m_progress.Advance(transferred);
}

void CTransferProgressDlg::Cancel() {
    m_od.AbortFirmwareDownload();
    m_clock.sleepMs(100);
    m_end = DialogEnd::Cancelled;
    m_progress.End(true);
}

// ----- the error list -----

std::vector<ErrorTreeItem> BuildErrorTree(const std::vector<CODErrorRecord>& errors) {
    std::vector<ErrorTreeItem> items;
    for (const CODErrorRecord& e : errors) {
        ErrorTreeItem item;
        item.text = Format("%4d (0x%04X): %s", e.number, e.number, e.name.c_str());
        size_t at = 0;
        while (at < e.message.size()) {
            const size_t end = e.message.find("\r\n", at);
            if (end == std::string::npos) {
                item.children.push_back(e.message.substr(at));
                break;
            }
            item.children.push_back(e.message.substr(at, end - at));
            at = end + 2;
        }
        items.push_back(std::move(item));
    }
    return items;
}

// ----- headless host -----

bool HeadlessServiceHost::RunTransfer(CODTransferDlg& dialog) {
    plat::QueueView queue;
    dialog.SetUp(&queue);
    if (m_afterSetUp)
        m_afterSetUp(dialog);
    CObjectDirectory& od = dialog.Directory();
    uint32_t next = m_clock.tickMs();
    while (dialog.End() == DialogEnd::Running) {
        plat::ViewMessage m;
        while (queue.tryPop(m))
            dialog.HandleMessage(m.msg, m.wParam, m.lParam);
        if (dialog.End() != DialogEnd::Running)
            break;
        if (dialog.IsCANopen())
            dialog.OnTimer();
        else if (!od.IsWorkerServing())
            dialog.Cancel(); // nobody is left to report the end
        // The tick keeps its rate: the time a write took counts toward it.
        next += kTransferTickMs;
        const uint32_t now = m_clock.tickMs();
        if (static_cast<int32_t>(next - now) > 0)
            m_clock.sleepMs(next - now);
        else
            next = now;
    }
    dialog.Destroy();
    return dialog.End() == DialogEnd::Ok;
}

bool HeadlessServiceHost::RunProgress(CTransferProgressDlg& dialog) {
    while (true) {
        dialog.OnTimer();
        if (dialog.End() != DialogEnd::Running)
            break;
        if (!dialog.Directory().IsWorkerServing()) {
            dialog.Cancel(); // nobody is left to end the transfer
            break;
        }
        m_clock.sleepMs(kProgressTickMs);
    }
    return dialog.End() == DialogEnd::Ok;
}

void HeadlessServiceHost::ShowErrorList(const std::vector<ErrorTreeItem>& items) {
    for (const ErrorTreeItem& item : items) {
        Trace("\r\n%s", item.text.c_str());
        for (const std::string& line : item.children)
            Trace("\r\n    %s", line.c_str());
    }
}

} // namespace pages
