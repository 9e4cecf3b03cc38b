#include "control/dialogs/InitDlgLogic.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "canopen/CANopen.h"
#include "profidrive/Profidrive.h"
#include "control/dialogs/DialogTextIds.h"
#include "control/dialogs/SavedObjects.h"
#include "control/resources/Resources.h"
#include "objectdirectory/ObjectDirectory.h"
#include "platform/Text.h"
#include "settings/Language.h"
#include "settings/Settings.h"
#include "trace/Error.h"
#include "trace/Trace.h"

namespace {

std::mutex g_loaderMutex;
CInitDlgLogic::XMLLoader g_xmlLoader;

CInitDlgLogic::XMLLoader xmlLoader() {
    std::lock_guard<std::mutex> lock(g_loaderMutex);
    return g_xmlLoader;
}

bool isOffline(int id) { return id == 1 || id == 6; }
bool takesBitRate(int id) { return id == 7 || id == 8; }

} // namespace

void CInitDlgLogic::SetXMLLoader(XMLLoader loader) {
    std::lock_guard<std::mutex> lock(g_loaderMutex);
    g_xmlLoader = std::move(loader);
}

bool CInitDlgLogic::IsSupported(int id) {
    if (id < 1 || id >= BUS_INTERFACE_COUNT)
        return false;
    if (!ODFactory::IsRegistered(static_cast<uint8_t>(id)))
        return false;
    return !isOffline(id) || static_cast<bool>(xmlLoader());
}

std::vector<std::string> CInitDlgLogic::BusInterfaceItems() {
    std::vector<std::string> items{""};
    for (uint32_t id = 1; id < BUS_INTERFACE_COUNT; ++id)
        items.push_back(res::LoadString(dlgtext::kBusInterfaceItem + id));
    // The German list of the original ends with two empty items.
    if (res::CurrentLanguageId() == 0x407) {
        items.push_back("");
        items.push_back("");
    }
    return items;
}

CInitDlgLogic::CInitDlgLogic(IInitDlgWindow& window, DiscardDirectory discard)
    : m_window(window), m_discard(std::move(discard)) {}

std::optional<int> CInitDlgLogic::OnInitDialog(int itemCount) {
    settings::Settings& s = settings::settings();
    const uint8_t remembered = s.remembered().busInterface;
    if (remembered != settings::kNotRemembered) {
        m_window.enableStart(false);
        StartBusInterface(remembered);
        if (g_pOD)
            m_window.showStatusText(g_pOD->GetStatusText());
    }
    const std::optional<uint32_t> last = s.ReadRecentDword(settings::kBusInterface);
    if (last && *last < static_cast<uint32_t>(itemCount))
        return static_cast<int>(*last);
    return std::nullopt;
}

void CInitDlgLogic::OnStartButton(std::optional<int> selectedItem) {
    Trace("CInitDlg::OnStartButton(): *this=0x%08" PRIxPTR, reinterpret_cast<uintptr_t>(&m_window));
    if (!selectedItem || *selectedItem < 0) {
        m_window.showMessage(res::LoadString(307));
        return;
    }
    if (StartBusInterface(*selectedItem)) {
        settings::settings().WriteRecentDword(settings::kBusInterface, static_cast<uint32_t>(*selectedItem));
        m_window.enableStart(false);
    }
    if (g_pOD)
        m_window.showStatusText(g_pOD->GetStatusText());
}

int CInitDlgLogic::StartBusInterface(int id) {
    if (!IsSupported(id)) {
        m_window.showMessage(res::LoadString(306));
        return 0;
    }
    settings::Settings& s = settings::settings();
    OpenTrace(s.logFilePath(static_cast<uint8_t>(id)), s.options().traceMaxBytes());
    int result = 0;
    if (isOffline(id)) {
        startOffline(id, result);
        return result;
    }
    // A directory of an earlier attempt is stopped and deleted first: two
    // workers must never share the bus, nor may one run on a directory
    // nobody points to any more.
    if (g_pOD && m_discard)
        m_discard();
    CObjectDirectory::SetBusInterface(static_cast<uint8_t>(id));
    CObjectDirectory* od = ODFactory::Create(static_cast<uint8_t>(id));
    if (!od) {
        m_window.showMessage(res::LoadString(306));
        return 0;
    }
    g_pOD = od;
    if (takesBitRate(id)) {
        std::optional<uint8_t> index;
        const uint8_t remembered = s.remembered().baudrate;
        if (m_lssBitRate)
            index = std::exchange(m_lssBitRate, std::nullopt);
        else if (remembered != settings::kNotRemembered)
            index = remembered;
        else
            index = m_window.runBaudrateDialog();
        if (!index) {
            m_window.endDialog(false);
            return 0;
        }
        if (auto co = canopen::DirectoryOf(*od))
            co->SetBaudrate(*index);
    } else if (id == 9) {
        // The dialog stores port and speed in the Recent values as well;
        // this run takes them as chosen, whatever a script set before.
        const std::optional<SerialSettings> serial = m_window.runSerialDialog();
        if (!serial) {
            m_window.endDialog(false);
            return 0;
        }
        if (auto pd = profidrive::DirectoryOf(*od))
            pd->SetSerialPort(settings::serialDevicePath(serial->port), serial->speed);
    } else if (id == 10) {
        // The station the dialog found (and gave an IP address where it
        // had none); this run takes it, whatever a script set before.
        const std::optional<ProfinetSettings> station = m_window.runProfinetDialog();
        if (!station) {
            m_window.endDialog(false);
            return 0;
        }
        if (auto pd = profidrive::DirectoryOf(*od))
            pd->SetProfinetStation(station->networkInterface, station->station);
    }
    od->StartThread(&m_window.view(), ODFactory::Routine(static_cast<uint8_t>(id)), od);
    return 1;
}

void CInitDlgLogic::startOffline(int id, int& result) {
    XmlFileRequest request;
    request.folder = savedobjects::Folder();
    request.title = res::LoadString(1053);
    request.filter = "XML Object Directory (*.xml) | *.xml||";
    const std::optional<std::string> path = m_window.runFileDialog(request);
    if (!path) {
        m_window.endDialog(true);
        result = 1;
        return;
    }
    if (g_pOD && m_discard)
        m_discard();
    CObjectDirectory::SetBusInterface(static_cast<uint8_t>(id));
    g_pOD = ODFactory::Create(static_cast<uint8_t>(id));
    XMLLoader loader = xmlLoader();
    if (!g_pOD || !loader) {
        result = 0;
        return;
    }
    const int loaded = loader(*g_pOD, *path);
    if (loaded == 0) {
        m_window.endDialog(true);
        result = 1;
        return;
    }
    if (loaded == 3 || loaded == 5)
        showLoadErrors();
    result = 0;
}

void CInitDlgLogic::showLoadErrors() {
    m_window.showMessage(res::LoadString(1054));
    const std::vector<CODErrorRecord> errors = g_pOD->GetErrors();
    if (errors.empty())
        return;
    const CODErrorRecord& first = errors.front();
    char head[64];
    std::snprintf(head, sizeof head, "%4d (0x%04X): ", first.number, first.number);
    m_window.showMessage(head + first.name + "\r\n" + first.message);
}

void CInitDlgLogic::OnSelectSlave() {
    if (!g_pOD)
        return;
    const uint8_t remembered = settings::settings().remembered().slaveAddress;
    if (remembered != settings::kNotRemembered) {
        Trace("\r\nCInitDlg::OnSelectSlave: gbRegistrySlaveAddress =%d", remembered);
        g_pOD->SetDevice(remembered);
        m_window.enableConnect(false);
        return;
    }
    m_window.enableConnect(true);
    std::vector<std::string> items;
    const uint16_t count = g_pOD->GetNumberOfDevices();
    for (uint16_t i = 0; i < count; ++i) {
        char item[16];
        std::snprintf(item, sizeof item, "%3d", g_pOD->GetDevice(i));
        items.push_back(item);
    }
    m_window.showSlaves(items);
    ShowSlaveInfo();
}

void CInitDlgLogic::ShowSlaveInfo() {
    const std::optional<std::string> item = m_window.selectedSlave();
    if (!item || !g_pOD)
        return;
    const uint16_t address = static_cast<uint16_t>(std::atoi(item->c_str()));
    // A family that answers both questions with the slave's identity gives
    // the same text twice: it is shown once.
    const std::string config = g_pOD->GetDeviceConfig(address);
    const std::string diagnostics = g_pOD->GetDeviceDiagnostics(address);
    const std::string text = diagnostics == config ? config : config + "\r\n" + diagnostics;
    Trace("CInitDlg::showSlaveInfo(): %s", text.c_str());
    m_window.showSlaveInfo(text);
}

void CInitDlgLogic::OnConnect() {
    const std::optional<std::string> item = m_window.selectedSlave();
    if (!item) {
        m_window.showMessage(res::LoadString(305));
        return;
    }
    const int address = std::atoi(item->c_str());
    Trace("\r\nCInitDlg::OnConnect(): bSlv=%d", address);
    if (g_pOD)
        g_pOD->SetDevice(static_cast<uint8_t>(address));
    settings::settings().WriteRecentDword(settings::kSlaveAddress, static_cast<uint32_t>(address));
    m_window.enableConnect(false);
}

void CInitDlgLogic::OnStatus(uintptr_t newState) {
    if (g_pOD)
        m_window.showStatusText(g_pOD->GetStatusText());
    if (newState == STATE_RUNNING)
        m_window.endDialog(true);
    // A scan of the CAN port that found nobody: perhaps a device without a
    // node id is there. Offered once per dialog.
    if (newState == STATE_FATAL_ERROR && g_pOD && CObjectDirectory::GetBusInterface() == 7 &&
        g_pOD->GetNumberOfDevices() == 0 && !m_lssOffered) {
        m_lssOffered = true;
        if (m_window.askYesNo(settings::text("No slave found. Look for devices without a node id (LSS)?",
                                             "Kein Slave gefunden. Nach Geräten ohne Node-ID suchen (LSS)?")))
            OnFindUnconfigured();
    }
}

void CInitDlgLogic::OnProgressTick() {
    if (g_pOD)
        m_window.showProgress(LineFor(g_pOD->GetProgress()));
}

void CInitDlgLogic::OnCancelOperation() {
    if (!g_pOD || !g_pOD->Progress().RequestCancel())
        return;
    Trace("\r\nCInitDlg::OnCancelOperation()");
    OnProgressTick();
}

ProgressLine CInitDlgLogic::LineFor(const ProgressSnapshot& s) {
    ProgressLine line;
    if (s.active) {
        line.visible = true;
        line.value = s.done;
        line.maximum = s.total;
        line.text = OperationProgress::Text(s);
        if (s.cancelRequested)
            line.text += settings::text(" - stopping ...", " - wird beendet ...");
        line.cancelEnabled = s.cancellable && !s.cancelRequested;
    } else if (s.endedByCancel) {
        // Stays until the next operation, so that the list of slaves is
        // not taken for the whole bus.
        line.visible = true;
        line.value = s.done;
        line.maximum = s.total;
        line.text = plat::format(settings::english() ? "Cancelled after %u of %u: the slaves found so far are listed."
                                                     : "Abgebrochen nach %u von %u: die bisher gefundenen Slaves "
                                                       "sind aufgeführt.",
                                 s.done, s.total);
    }
    return line;
}

std::string CInitDlgLogic::FindUnconfiguredText() {
    return settings::text("Find unconfigured devices (LSS)", "Unkonfigurierte Geräte suchen (LSS)");
}

void CInitDlgLogic::OnFindUnconfigured() {
    Trace("\r\nCInitDlg::OnFindUnconfigured()");
    // The services need the port to themselves.
    if (g_pOD && m_discard)
        m_discard();
    m_window.enableStart(true);
    const std::optional<uint8_t> rate = m_window.runLssDialog();
    if (!rate)
        return;
    m_lssBitRate = rate;
    CError::Reset();
    if (StartBusInterface(7)) {
        settings::settings().WriteRecentDword(settings::kBusInterface, 7);
        m_window.enableStart(false);
    }
    m_lssBitRate.reset();
    if (g_pOD)
        m_window.showStatusText(g_pOD->GetStatusText());
}

void CInitDlgLogic::Detach() {
    if (!g_pOD)
        return;
    plat::IView* view = &m_window.view();
    for (int before = g_pOD->GetViewCount(); before > 0; before = g_pOD->GetViewCount()) {
        g_pOD->RemoveViewWindow(view);
        if (g_pOD->GetViewCount() == before)
            break;
    }
}
