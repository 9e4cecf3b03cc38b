#include "pages/ServiceDlg.h"

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "objectdirectory/ODEntry.h"
#include "objectdirectory/ObjectDirectory.h"
#include "pages/NumberText.h"
#include "pages/ServiceOps.h"
#include "platform/BoundedFile.h"
#include "platform/Clock.h"
#include "platform/FileFilter.h"
#include "platform/Paths.h"
#include "platform/Prompts.h"
#include "settings/Language.h"
#include "trace/Error.h"
#include "trace/Trace.h"
#include "xml/XMLProcessor.h"

namespace pages {

std::string SingleObjectFileName(int slaveAddress, uint16_t number) {
    return Format("Node_%d_Obj_%04xh_[%dd].so", slaveAddress, number, number);
}

std::string LegacyFileName(int slaveAddress) { return Format("Node_%d.od", slaveAddress); }

std::string ObjectListLine(uint16_t number, const std::string& name) {
    return Format("%5d (0x%04X): %s ", number, number, name.c_str());
}

namespace {

constexpr int kPartialButtons[] = {IDC_SERVICE_STORE_COMM,   IDC_SERVICE_STORE_APP,   IDC_SERVICE_STORE_MANUF,
                                   IDC_SERVICE_RESTORE_COMM, IDC_SERVICE_RESTORE_APP, IDC_SERVICE_RESTORE_MANUF};

// Whether this process has set the master card's receive filter.
std::atomic<bool> g_receiveFilterSet{false};

// The card answers SDO requests of the slave under this identifier.
constexpr uint16_t kSdoAnswerBase = 0x580;

// A name typed without an extension gets the kind's: a file saved so, or
// the file of that name the user meant to open.
std::optional<std::string> chooseFile(bool open, const std::string& title, const std::string& defaultName,
                                      const char* filter, const char* extension) {
    plat::FileChoice choice;
    choice.open = open;
    choice.title = title;
    choice.initialDir = CXMLProcessor::SavedObjectsFolder();
    plat::makeDirs(choice.initialDir);
    choice.defaultName = defaultName;
    choice.filter = filter;
    choice.defaultExtension = extension;
    std::optional<std::string> chosen = plat::prompts().chooseFile(choice);
    if (!chosen)
        return chosen;
    const std::string withExtension = plat::WithDefaultExtension(*chosen, extension);
    if (open && withExtension != *chosen && std::ifstream(*chosen).good() && !std::ifstream(withExtension).good())
        return chosen;
    return withExtension;
}

// "0, 3" ("-" for none).
std::string numberList(const std::vector<int>& numbers) {
    if (numbers.empty())
        return "-";
    std::string list;
    for (const int n : numbers)
        list += (list.empty() ? "" : ", ") + std::to_string(n);
    return list;
}

} // namespace

CServiceDlg::CServiceDlg(CObjectDirectory& od, ServiceHost& host, ServiceOps* ops, plat::Clock* clock)
    : PageLogic(od, clock, 0), m_host(host), m_ownOps(ops ? nullptr : MakeServiceOps(od)),
      m_ops(ops ? *ops : *m_ownOps), m_filterLatch(&g_receiveFilterSet) {
    for (int id : {IDC_SERVICE_STORE_ALL, IDC_SERVICE_STORE_COMM, IDC_SERVICE_STORE_APP, IDC_SERVICE_STORE_MANUF,
                   IDC_SERVICE_RESTORE_ALL, IDC_SERVICE_RESTORE_COMM, IDC_SERVICE_RESTORE_APP,
                   IDC_SERVICE_RESTORE_MANUF, IDC_SERVICE_SAVE_OD, IDC_SERVICE_LOAD_XML, IDC_SERVICE_IMPORT_LEGACY,
                   IDC_SERVICE_SAVE_OBJECT, IDC_SERVICE_LOAD_OBJECT})
        m_controls.SetText(id, ButtonText(id));
}

CServiceDlg::~CServiceDlg() {
    if (m_active)
        OnKillActive();
    Destroy();
}

std::string CServiceDlg::Caption() { return settings::text("Service", "Wartung"); }

std::string CServiceDlg::ButtonText(int id) {
    using settings::text;
    switch (id) {
    case IDC_SERVICE_STORE_ALL:
        return text("Save all parameters in device's non volatile memory",
                    "Alle Parameter im Gerät remanent speichern");
    case IDC_SERVICE_STORE_COMM:
        return text("Save communication parameters in device's non volatile memory",
                    "Kommunikationsparameter im Gerät remanent speichern");
    case IDC_SERVICE_STORE_APP:
        return text("Save application parameters in device's non volatile memory",
                    "Anwendungsparameter im Gerät remanent speichern");
    case IDC_SERVICE_STORE_MANUF:
        return text("Save manufacturer parameters in device's non volatile memory",
                    "Herstellerspezifische Parameter im Gerät remanent speichern");
    case IDC_SERVICE_RESTORE_ALL:
        return text("Delete all parameters saved in device's non volatile memory ",
                    "Im Gerät gespeicherte Parameter  löschen ");
    case IDC_SERVICE_RESTORE_COMM:
        return text("Delete comm. parameters saved in device's non volatile memory",
                    "Im Gerät gespeicherte Kommunikationsparameter löschen");
    case IDC_SERVICE_RESTORE_APP:
        return text("Delete application parameters saved in device's non volatile memory",
                    "Im Gerät gespeicherte Anwendungsparameter löschen");
    case IDC_SERVICE_RESTORE_MANUF:
        return text("Delete manufacturer parameters saved in device's non volatile memory",
                    "Im Gerät gespeicherte herstellerspezifische Parameter löschen");
    case IDC_SERVICE_SAVE_OD:
        return text("Save Object Directory to File", "Objektverzeichnis in Datei speichern");
    case IDC_SERVICE_LOAD_XML:
        return text("Load Object Directory from XML file", "Objektverzeichnis aus Datei laden (XML)");
    case IDC_SERVICE_IMPORT_LEGACY:
        return text("Import legacy Object Directory file (binary)", "Import alte Objektverzeichnis-Datei (binär)");
    case IDC_SERVICE_OBJECT_LIST:
        return text("Single Parameter Access", "Einzelparameter");
    case IDC_SERVICE_SAVE_OBJECT:
        return text("Save Parameter to File", "Objekt speichern in Datei");
    case IDC_SERVICE_LOAD_OBJECT:
        return text("Load Parameter from File", "Objekt laden aus Datei");
    default:
        return {};
    }
}

void CServiceDlg::SetUp(plat::IView* view) {
    m_profidrive = m_od.GetODType() == OD_TYPE_PROFIDRIVE;
    for (int id : kPartialButtons)
        m_controls.SetVisible(id, !m_profidrive);
    RegisterView(view);
    m_lines.clear();
    const int count = m_od.GetEntryCount();
    for (int i = 0; i < count; ++i)
        if (const CODEntry* entry = m_od.GetEntry(i))
            m_lines.push_back(ObjectListLine(entry->GetNumber(), entry->GetName()));
    m_selected = -1;
    ShowStatus();
}

void CServiceDlg::OnDestroy() {
    Trace("\r\nCServiceDlg::OnDestroy(): *this = 0x%0x8", static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
}

void CServiceDlg::OnSetActive() {
    if (m_active)
        return;
    m_active = true;
    m_bDoCyclicUpdate = g_bCyclicExchangeEnabled.load();
    g_bCyclicExchangeEnabled.store(false);
    g_bServicePageActive.store(true);
    Trace("\r\nCServiceDlg::OnSetActive(): m_bDoCyclicUpdate = %d", g_bCyclicExchangeEnabled.load() ? 1 : 0);
    m_clock.sleepMs(100);
    configureReceiveFilter();
}

void CServiceDlg::configureReceiveFilter() {
    if (!m_ops.HasReceiveFilter() || m_filterLatch->exchange(true))
        return;
    const auto answers = static_cast<uint16_t>(kSdoAnswerBase + m_od.GetSlaveAddress());
    if (!m_ops.ConfigureReceiveFilter(answers)) {
        // The card goes on with its SDO transfers through the mailbox.
        CError::SetError(3, "ConfigureCANRxFilter()", false);
        return;
    }
    m_ops.SetReceiveFilterConfigured();
    Trace("\r\nSDO Receive Filter konfiguriert");
}

void CServiceDlg::OnKillActive() {
    if (!m_active)
        return;
    m_active = false;
    g_bCyclicExchangeEnabled.store(m_bDoCyclicUpdate);
    Trace("\r\nCServiceDlg::OnKillActive(): m_bDoCyclicUpdate = %d", m_bDoCyclicUpdate ? 1 : 0);
    g_bServicePageActive.store(false);
}

void CServiceDlg::Select(int row) { m_selected = row >= 0 && row < static_cast<int>(m_lines.size()) ? row : -1; }

void CServiceDlg::message(const std::string& text, unsigned icon) {
    plat::prompts().messageBox(text, Caption(), plat::MB_OK | icon);
}

void CServiceDlg::OnButton(int id) {
    switch (id) {
    case IDC_SERVICE_SAVE_OD:
        OnSaveDirectory();
        break;
    case IDC_SERVICE_LOAD_XML:
        OnLoadXML();
        break;
    case IDC_SERVICE_IMPORT_LEGACY:
        OnImportLegacy();
        break;
    case IDC_SERVICE_SAVE_OBJECT:
        OnSaveObject();
        break;
    case IDC_SERVICE_LOAD_OBJECT:
        OnLoadObject();
        break;
    default:
        OnStoreRestore(id);
        break;
    }
}

void CServiceDlg::OnStoreRestore(int id) {
    switch (id) {
    case IDC_SERVICE_STORE_ALL:
        m_od.StoreParameters();
        break;
    case IDC_SERVICE_RESTORE_ALL:
        m_od.RestoreParameters();
        break;
    case IDC_SERVICE_STORE_COMM:
    case IDC_SERVICE_STORE_APP:
    case IDC_SERVICE_STORE_MANUF:
        m_ops.StoreParameters(static_cast<uint8_t>(2 + id - IDC_SERVICE_STORE_COMM));
        break;
    case IDC_SERVICE_RESTORE_COMM:
    case IDC_SERVICE_RESTORE_APP:
    case IDC_SERVICE_RESTORE_MANUF:
        m_ops.RestoreParameters(static_cast<uint8_t>(2 + id - IDC_SERVICE_RESTORE_COMM));
        break;
    default:
        break;
    }
}

void CServiceDlg::OnSaveDirectory() {
    // The choice of the XML save of the directory files, for this page's
    // directory.
    auto chosen = chooseFile(false, xmlod::Message(1060), "", "XML Object Directory (*.xml) | *.xml||", "XML");
    if (!chosen)
        return;
    const std::string path = *chosen;
    // A save that failed has told the user why; only a saved file is a
    // successful transfer.
    if (CXMLProcessor::SaveXML(m_od, path) == 0)
        message(ServiceText(939), plat::MB_ICONINFORMATION);
}

void CServiceDlg::OnLoadXML() {
    auto chosen = chooseFile(true, ServiceText(1053), "", kXmlFilter, "xml");
    if (!chosen)
        return;
    if (!m_od.LoadFromXML(*chosen))
        return;
    downloadWithMessages();
}

void CServiceDlg::OnImportLegacy() {
    auto chosen = chooseFile(true, ServiceText(897), LegacyFileName(m_od.GetSlaveAddress()), kLegacyFilter, "od");
    if (!chosen)
        return;
    // A pipe or a device chosen as the file would be waited on or read for
    // ever: only a regular file is opened.
    std::ifstream file;
    if (plat::checkRegularFile(*chosen) == plat::FileReadStatus::Ok)
        file.open(*chosen, std::ios::binary);
    if (!file.is_open()) {
        message(ServiceText(2004) + *chosen, plat::MB_ICONWARNING);
        return;
    }
    // The file holds nothing but value bytes, so it fits only a directory
    // of the very layout it was written from: its length must be what
    // this directory writes.
    std::ostringstream layout;
    m_od.WriteValuesToFile(layout);
    const auto expected = static_cast<long long>(layout.str().size());
    file.seekg(0, std::ios::end);
    const auto length = static_cast<long long>(file.tellg());
    file.seekg(0);
    if (length != expected) {
        Trace("\r\nCServiceDlg::OnImportOD(): %s: %lld bytes, directory values %lld bytes", chosen->c_str(), length,
              expected);
        message(Format("%s%s %lld %s %lld", ServiceText(2001).c_str(), ServiceText(900).c_str(), length,
                       ServiceText(2002).c_str(), expected),
                plat::MB_ICONWARNING);
        return;
    }
    m_od.ReadValuesFromFile(file);
    file.close();
    m_od.ClearErrors();
    downloadWithMessages();
}

DownloadResult CServiceDlg::Download() {
    CODTransferDlg dialog(m_od, m_ops, m_clock);
    const bool ok = m_host.RunTransfer(dialog);
    m_od.StopODDownload();
    if (!ok)
        return DownloadResult::Aborted;
    return m_od.GetErrorCount() ? DownloadResult::TransferredWithErrors : DownloadResult::Transferred;
}

void CServiceDlg::downloadWithMessages() {
    const DownloadResult result = Download();
    std::string text = ServiceText(result == DownloadResult::Aborted ? 979 : 978);
    const std::vector<CODErrorRecord> errors = m_od.GetErrors();
    if (!errors.empty())
        text += "\r\n" + ServiceText(1072);
    message(text, plat::MB_ICONINFORMATION);
    if (!errors.empty())
        m_host.ShowErrorList(BuildErrorTree(errors));
}

CODEntry* CServiceDlg::selectedEntry(std::string& line) {
    if (m_selected < 0 || m_selected >= static_cast<int>(m_lines.size())) {
        message(ServiceText(893), plat::MB_ICONINFORMATION);
        return nullptr;
    }
    line = m_lines[static_cast<size_t>(m_selected)];
    int number = -1;
    CODEntry* entry = nullptr;
    if (std::sscanf(line.c_str(), "%d", &number) == 1 && number >= 0 && number <= 0xFFFF)
        entry = m_od.FindEntry(static_cast<uint16_t>(number));
    if (!entry)
        message(ServiceText(894) + ": " + line, plat::MB_ICONINFORMATION);
    return entry;
}

void CServiceDlg::OnSaveObject() {
    std::string line;
    CODEntry* entry = selectedEntry(line);
    if (!entry)
        return;
    auto chosen =
        chooseFile(false, ServiceText(895) + line, SingleObjectFileName(m_od.GetSlaveAddress(), entry->GetNumber()),
                   kSingleObjectFilter, "so");
    if (!chosen)
        return;
    // A DOMAIN object holds what the slave holds only once it was read.
    if (m_ops.IsDomain(*entry) && m_ops.ReadObject(*entry) != 0)
        return;
    std::ofstream file(*chosen, std::ios::binary | std::ios::trunc);
    if (!file) {
        message(ServiceText(2004) + *chosen, plat::MB_ICONWARNING);
        return;
    }
    entry->WriteValueToFile(file);
}

void CServiceDlg::OnLoadObject() {
    std::string line;
    CODEntry* entry = selectedEntry(line);
    if (!entry)
        return;
    const bool firmware = m_profidrive && entry->GetNumber() == kFirmwareParameter;
    auto chosen = firmware ? chooseFile(true, ServiceText(898) + line, "", kFirmwareFilter, "hvf")
                           : chooseFile(true, ServiceText(898) + line,
                                        SingleObjectFileName(m_od.GetSlaveAddress(), entry->GetNumber()),
                                        kSingleObjectFilter, "so");
    if (!chosen)
        return;
    loadObjectFromFile(*entry, line, *chosen);
}

void CServiceDlg::loadObjectFromFile(CODEntry& entry, const std::string& line, const std::string& path) {
    (void)line;
    // Only a regular file: a pipe or a device would be waited on or read
    // for ever.
    std::ifstream file;
    if (plat::checkRegularFile(path) == plat::FileReadStatus::Ok)
        file.open(path, std::ios::binary);
    if (!file.is_open()) {
        message(ServiceText(2004) + path, plat::MB_ICONWARNING);
        return;
    }
    file.seekg(0, std::ios::end);
    const auto length = static_cast<long long>(file.tellg());
    file.seekg(0);
    const auto valueSize = static_cast<long long>(entry.GetValueByteCount());
    const uint16_t number = entry.GetNumber();
    const bool domain = !m_profidrive && m_ops.IsDomain(entry);
    const bool firmware = m_profidrive && number == kFirmwareParameter;
    if (domain && length > kMaxDomainObjectSize) {
        message(ServiceText(940) + Format(" FileLength=%lld, MAX_SDO_DOMAIN_OBJECT_SIZE=%d", length,
                                          static_cast<int>(kMaxDomainObjectSize)),
                plat::MB_ICONWARNING);
        return;
    }
    if (!domain && !firmware && valueSize != 0 && length != valueSize) {
        message(Format("%s %s %lld %s %lld", ServiceText(899).c_str(), ServiceText(900).c_str(), length,
                       ServiceText(901).c_str(), valueSize),
                plat::MB_ICONWARNING);
        return;
    }
    // A parameter the drive never takes keeps its value: the file's bytes
    // would show in the directory without ever reaching the drive.
    if (m_profidrive && !firmware && !m_ops.IsWritable(entry)) {
        message(ServiceText(2003) + Format("%d", number), plat::MB_ICONWARNING);
        return;
    }
    // The slave takes only its download subindexes; the others are
    // skipped by the write and said so, and an object without any keeps
    // its value.
    std::vector<int> skipped;
    if (!m_profidrive && !domain) {
        const int subindexes = entry.GetNumberOfElements() > 0 ? entry.GetNumberOfElements() : 1;
        for (int s = 0; s < subindexes; ++s)
            if (!entry.IsDownloadParameter(static_cast<uint8_t>(s)))
                skipped.push_back(s);
        if (static_cast<int>(skipped.size()) == subindexes) {
            message(ServiceText(2003) + Format("0x%04x", number), plat::MB_ICONWARNING);
            return;
        }
    }
    if (!entry.ReadValueFromFile(file))
        return;
    file.close();
    entry.SetValueTexts(entry.BuildValueTexts());

    if (!m_profidrive) {
        if (m_ops.WriteObject(entry, nullptr) != 0)
            return;
        std::string done = ServiceText(902);
        if (!skipped.empty())
            done += "\r\n" + ServiceText(2006) + numberList(skipped);
        message(done, plat::MB_ICONINFORMATION);
        return;
    }
    if (firmware) {
        const int started = m_ops.StartFirmwareDownload();
        if (started != 0) {
            message(ServiceText(2005) + Format("%d", started), plat::MB_ICONWARNING);
            return;
        }
        CTransferProgressDlg progress(m_od, &entry, static_cast<uint32_t>(entry.GetValueByteCount()), m_clock);
        m_host.RunProgress(progress);
        return;
    }
    const int elements = entry.GetNumberOfElements() > 0 ? entry.GetNumberOfElements() : 1;
    std::vector<int> written, failed;
    for (int i = 0; i < elements; ++i) {
        if (m_pump)
            m_pump();
        if (GetTraceLevel() >= 1)
            Trace("\r\nCServiceDlg::OnLoadOD() : PNU=%d : %d ", number, i);
        const int result = m_ops.WriteElement(entry, static_cast<uint8_t>(i));
        if (result == 0) {
            written.push_back(i);
            m_controls.SetText(IDC_SERVICE_STATUS, Format("%s : %d:%d", ServiceText(902).c_str(), number, i));
        } else {
            failed.push_back(i);
            message(Format("%s %d:%d ", ServiceText(903).c_str(), number, i), plat::MB_ICONWARNING);
        }
    }
    // Success only for what went through.
    if (failed.empty())
        message(ServiceText(902), plat::MB_ICONINFORMATION);
    else
        message(ServiceText(2007) + numberList(written) + "; " + ServiceText(2008) + numberList(failed),
                plat::MB_ICONWARNING);
}

} // namespace pages
