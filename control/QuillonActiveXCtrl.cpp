#include "control/QuillonActiveXCtrl.h"

#include <cinttypes>
#include <clocale>
#include <algorithm>
#include <cctype>
#include <iterator>
#include <vector>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStandardPaths>

#include "canopen/CANopen.h"
#include "control/DispatchTable.h"
#include "control/Help.h"
#include "control/dialogs/InitDlg.h"
#include "control/dialogs/Property.h"
#include "ui/QtLanguage.h"
#include "ui/QtPrompts.h"
#include "ui/QtView.h"
#include "ui/WindowPlacement.h"
#include "ui/MetaCall.h"
#include "control/resources/Resources.h"
#include "pages/ODViewPageWidget.h"
#include "pages/PVPageWidget.h"
#include "pages/PositionDlg.h"
#include "pages/PositionPageWidget.h"
#include "pages/ServiceDlg.h"
#include "pages/ServicePageWidget.h"
#include "testsuite/RunTestPageWidget.h"
#include "control/dialogs/SavedObjects.h"
#include "profidrive/Profidrive.h"
#include "settings/Settings.h"
#include "objectdirectory/ODEntry.h"
#include "objectdirectory/ObjectDirectory.h"
#include "platform/Paths.h"
#include "platform/Prompts.h"
#include "trace/Error.h"
#include "trace/Trace.h"
#include "xml/XMLProcessor.h"

namespace {

// Start area of the face: a double-click inside it starts the run.
constexpr int kStartLeft = 5, kStartTop = 50, kStartRight = 160, kStartBottom = 165;

const QColor kRunningColor(0, 255, 0);
const QColor kFatalColor(255, 0, 0);
const QColor kIdleColor(220, 220, 220);

using help::kAppHelpProperty;

std::mutex g_runnerMutex;
CQuillonActiveXCtrl::StartDialogRunner g_startDialogRunner;
CQuillonActiveXCtrl::PropertySheetRunner g_propertySheetRunner;

QString fromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The entry of the current directory named by pnu, nullptr without one.
CODEntry* entryOf(short pnu) { return g_pOD ? g_pOD->FindEntry(static_cast<uint16_t>(pnu)) : nullptr; }

// The picture of the face, drawn once: the stand-in of bitmap resource 280.
QPixmap makeStartBitmap() {
    QPixmap pixmap(kStartRight - kStartLeft, kStartBottom - kStartTop);
    pixmap.fill(QColor(0, 0, 128));
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(255, 255, 255), 3));
    const QRectF disc(pixmap.width() / 2.0 - 40, pixmap.height() / 2.0 - 40, 80, 80);
    p.drawEllipse(disc);
    p.drawLine(disc.center(), disc.center() + QPointF(0, -40));
    p.setPen(QPen(QColor(255, 200, 0), 2));
    for (int i = 0; i < 12; ++i) {
        const double angle = i * M_PI / 6;
        p.drawLine(disc.center() + QPointF(34 * std::sin(angle), -34 * std::cos(angle)),
                   disc.center() + QPointF(40 * std::sin(angle), -40 * std::cos(angle)));
    }
    return pixmap;
}

// Qt's start-up took the user's locale for numbers; every number this
// system writes or reads is in the C form.
void keepNumbersInCLocale() { std::setlocale(LC_NUMERIC, "C"); }

} // namespace

CQuillonActiveXCtrl::CQuillonActiveXCtrl(QWidget* parent)
    : QWidget(parent), m_startBitmap(makeStartBitmap()),
      m_startArea(QPoint(kStartLeft, kStartTop), QPoint(kStartRight - 1, kStartBottom - 1)),
      m_view(std::make_unique<quillon::QtView>(this)) {
    keepNumbersInCLocale();
    quillon::FollowLanguageWithQtTexts();
    if (QCoreApplication* app = QCoreApplication::instance())
        m_savedHelpPath = app->property(kAppHelpProperty).toString();
    // With a display, questions get real dialogs; a host may still hand
    // in its own handler (QuillonSetPrompts) afterwards.
    if (quillon::hasDisplay()) {
        static quillon::QtPrompts qtPrompts;
        plat::setPrompts(&qtPrompts);
    }
    ::SetTraceLevel(1);
    ::StartClock();
    settings::settings().ReadDirectories();
    // The CANopen family over a CAN port; a host or test that registered
    // its own directory for that bus interface keeps it.
    if (!ODFactory::IsRegistered(7))
        RegisterCANopenDirectory();
    // The CANopen master card, likewise.
    if (!ODFactory::IsRegistered(8))
        RegisterCANopenCardDirectory();
    // The PROFIdrive family (serial link, Hilscher masters); a host or test
    // that registered its own directory for one of its bus interfaces
    // keeps it.
    RegisterPROFIdriveDirectories();
    // Directory files and the offline CANopen directory, whoever serves 7.
    RegisterCANopenXML();
    // PROFIdrive directory files and the offline PROFIdrive directory.
    RegisterPROFIdriveXML();
    // The start dialog's offline branches load their file with the XML
    // processor; its result codes pick the dialog's messages.
    CInitDlgLogic::SetXMLLoader(
        [](CObjectDirectory& od, const std::string& path) { return CXMLProcessor::LoadXML(od, path); });
    // The sheet's pages that exist; a host or test that registered its own
    // page keeps it.
    if (!CProperty::HasPageFactory(SheetPage::ObjectDirectory))
        CProperty::SetPageFactory(SheetPage::ObjectDirectory, pages::createODViewPageWidget);
    if (!CProperty::HasPageFactory(SheetPage::Positioning))
        CProperty::SetPageFactory(SheetPage::Positioning, [](CObjectDirectory& od, QWidget* parent) {
            // The block table lives with the user's saved objects; the
            // application folder may ship a default for a first start.
            return pages::createPositionPageWidget(od, parent, savedobjects::Folder() + "/" + pages::kProfileTableName,
                                                   settings::settings().appPath(pages::kProfileTableName));
        });
    if (!CProperty::HasPageFactory(SheetPage::ProfileVelocity))
        CProperty::SetPageFactory(SheetPage::ProfileVelocity, pages::createPVPageWidget);
    if (!CProperty::HasPageFactory(SheetPage::Service))
        CProperty::SetPageFactory(SheetPage::Service, [](CObjectDirectory& od, QWidget* parent) {
            auto* page = new pages::ServicePageWidget(od, parent);
            // The test runner page has no tab: the service page shows it
            // in a window of its own, built on first use.
            page->setRunTestsCallback([page] {
                auto* runner = page->findChild<QWidget*>(QStringLiteral("runTestWindow"));
                if (!runner) {
                    runner = testsuite::createRunTestPageWidget(page);
                    runner->setObjectName(QStringLiteral("runTestWindow"));
                    runner->setWindowFlag(Qt::Window);
                    runner->resize(900, 560);
                    quillon::PlaceOnScreen(runner, page);
                }
                runner->show();
                runner->raise();
            });
            return page;
        });
    setMinimumSize(kStartRight + 10, kStartBottom + 10);
    // F1 reaches the control only when it can take the keyboard focus.
    setFocusPolicy(Qt::StrongFocus);
    update();
}

CQuillonActiveXCtrl::~CQuillonActiveXCtrl() {
    if (QCoreApplication* app = QCoreApplication::instance())
        app->setProperty(kAppHelpProperty, m_savedHelpPath);
    // No notification may be posted to a widget that is going away.
    m_view->detach();
    if (!g_pOD)
        return;
    // A directory this control created goes with it, so that another
    // control of the process can start; one made by someone else is only
    // stopped.
    if (g_pOD == m_createdDirectory) {
        deleteDirectory();
    } else {
        detachFromDirectory();
        shutDownDirectory();
    }
}

void CQuillonActiveXCtrl::detachFromDirectory() {
    // The window may be registered more than once (Start, then the
    // double-click run); every registration must go, or the directory
    // would keep a view that dies with this control.
    for (int before = g_pOD->GetViewCount(); before > 0; before = g_pOD->GetViewCount()) {
        g_pOD->RemoveViewWindow(m_view.get());
        if (g_pOD->GetViewCount() == before)
            break;
    }
}

void CQuillonActiveXCtrl::shutDownDirectory() {
    // The worker may be waiting for this thread to show it a question while
    // this thread waits for the worker: its questions are answered with
    // Cancel until it has stopped.
    plat::IPrompts& prompts = plat::prompts();
    prompts.cancelPrompts();
    g_pOD->shutDown();
    prompts.resumePrompts();
}

void CQuillonActiveXCtrl::deleteDirectory() {
    // A directory is deleted only after its worker has stopped: deleting
    // it under a running worker would pull the entries away from it.
    detachFromDirectory();
    shutDownDirectory();
    if (g_pOD == m_createdDirectory)
        m_createdDirectory = nullptr;
    delete g_pOD;
    g_pOD = nullptr;
}

// ----- run -----

void CQuillonActiveXCtrl::Start() {
    if (g_pOD)
        return;
    // A run begins: an error of an earlier one (its sticky fatal flag)
    // must not end this one at its first pass.
    CError::Reset();
    const short id = m_sBusInterface;
    const bool startable = id == 2 || id == 3 || id == 7 || id == 8 || id == 9 || id == 10;
    // A bus family this build does not carry counts as unsupported.
    if (startable && ODFactory::IsRegistered(static_cast<uint8_t>(id))) {
        if (CObjectDirectory* od = ODFactory::Create(static_cast<uint8_t>(id))) {
            // The host's bit rate replaces the class default before the
            // worker reads it, as the start dialog's choice does.
            if (m_sCanBitRateIndex >= 0 && (id == 7 || id == 8))
                if (auto co = canopen::DirectoryOf(*od))
                    co->SetBaudrate(static_cast<uint8_t>(m_sCanBitRateIndex));
            g_pOD = od;
            m_createdDirectory = od;
            od->StartThread(m_view.get(), ODFactory::Routine(static_cast<uint8_t>(id)), od);
            return;
        }
    }
    CError::SetError(2, "Bus Interface nicht unterstützt", false);
    markModifiedAndRepaint();
    emit OnStateChanged(3);
}

QString CQuillonActiveXCtrl::GetStatusText() { return g_pOD ? fromUtf8(g_pOD->GetStatusText()) : QString(); }

short CQuillonActiveXCtrl::GetNumberOfDevices() { return g_pOD ? static_cast<short>(g_pOD->GetNumberOfDevices()) : 0; }

short CQuillonActiveXCtrl::GetDevice(short sIndex) {
    return g_pOD ? static_cast<short>(g_pOD->GetDevice(static_cast<uint16_t>(sIndex))) : 0;
}

void CQuillonActiveXCtrl::SetDevice(short sDPAddress) {
    if (g_pOD)
        g_pOD->SetDevice(static_cast<uint8_t>(sDPAddress));
}

void CQuillonActiveXCtrl::SetTraceLevel(short traceLevel) { ::SetTraceLevel(static_cast<uint8_t>(traceLevel)); }

void CQuillonActiveXCtrl::SelectBusInterface(short busInterface) {
    m_sBusInterface = busInterface;
    CObjectDirectory::SetBusInterface(static_cast<uint8_t>(busInterface));
}

short CQuillonActiveXCtrl::GetState() { return g_pOD ? static_cast<short>(g_pOD->GetState()) : -1; }

// ----- parameters -----

int CQuillonActiveXCtrl::GetParamValue(short pnu, short subindex) {
    CODEntry* entry = entryOf(pnu);
    return entry ? static_cast<int>(entry->GetValue(static_cast<uint8_t>(subindex))) : 0;
}

short CQuillonActiveXCtrl::StoreParameters() {
    if (!g_pOD)
        return -1;
    if (g_pOD->GetODType() == OD_TYPE_CANOPEN)
        return static_cast<short>(CANopenStoreOrRestore(g_pOD, true));
    g_pOD->StoreParameters();
    return 0;
}

short CQuillonActiveXCtrl::RestoreParameters() {
    if (!g_pOD)
        return -1;
    if (g_pOD->GetODType() == OD_TYPE_CANOPEN)
        return static_cast<short>(CANopenStoreOrRestore(g_pOD, false));
    g_pOD->RestoreParameters();
    return 0;
}

// ----- drive extensions -----

void CQuillonActiveXCtrl::SetDriveJogging(short on, short direction) {
    if (g_pOD)
        g_pOD->SetDriveJogging(on != 0, static_cast<uint8_t>(direction));
}

void CQuillonActiveXCtrl::HaltDrive() {
    if (g_pOD)
        g_pOD->HaltDrive();
}

void CQuillonActiveXCtrl::DriveDoReferencing(int position) {
    if (g_pOD)
        g_pOD->DriveDoReferencing(position);
}

void CQuillonActiveXCtrl::SetDrivePVTargetSpeed(double percent) {
    if (g_pOD)
        g_pOD->SetDrivePVTargetSpeed(percent);
}

void CQuillonActiveXCtrl::FinishDriveTask() {
    if (g_pOD)
        g_pOD->FinishDriveTask();
}

void CQuillonActiveXCtrl::ResetDriveTask() {
    if (g_pOD)
        g_pOD->ResetDriveTask();
}

bool CQuillonActiveXCtrl::AcknowledgeDriveFault() {
    if (!g_pOD)
        return false;
    // The fault has been shown (sub-state 3, or 1 when nobody asked for
    // the text yet): 4 while asking, then 5, which the worker answers
    // with the fault reset. The same steps as the positioning page.
    const uint8_t substate = g_pOD->m_bFaultSubstate.load();
    if (substate != 1 && substate != 3)
        return false;
    g_pOD->SetFaultText(g_pOD->GetDriveStateAsString());
    g_pOD->m_bFaultSubstate.store(4);
    g_pOD->m_bFaultSubstate.store(5);
    return true;
}

// ----- object directory files -----

short CQuillonActiveXCtrl::LoadOfflineXML(short busInterface, const QString& path) {
    if (busInterface != 1 && busInterface != 6)
        return -1;
    if (g_pOD) {
        // An offline directory of an earlier load gives way; a running
        // online one does not.
        if (g_pOD != m_createdDirectory || g_pOD->HasWorkerThread())
            return -1;
        deleteDirectory();
    }
    CObjectDirectory* od = ODFactory::Create(static_cast<uint8_t>(busInterface));
    if (!od)
        return -1;
    SelectBusInterface(busInterface);
    g_pOD = od;
    m_createdDirectory = od;
    od->AddViewWindow(m_view.get());
    return static_cast<short>(CXMLProcessor::LoadXML(*od, path.toStdString()));
}

bool CQuillonActiveXCtrl::LoadFromXML(const QString& path) { return g_pOD && g_pOD->LoadFromXML(path.toStdString()); }

short CQuillonActiveXCtrl::SaveXML(const QString& path) {
    return g_pOD ? static_cast<short>(CXMLProcessor::SaveXML(*g_pOD, path.toStdString())) : -1;
}

short CQuillonActiveXCtrl::GetNumberOfErrors() { return g_pOD ? static_cast<short>(g_pOD->GetErrorCount()) : 0; }

QString CQuillonActiveXCtrl::GetErrorText(short index) {
    if (!g_pOD || index < 0)
        return QString();
    const std::vector<CODErrorRecord> errors = g_pOD->GetErrors();
    if (static_cast<size_t>(index) >= errors.size())
        return QString();
    const CODErrorRecord& e = errors[static_cast<size_t>(index)];
    char head[32];
    std::snprintf(head, sizeof head, "%4d (0x%04X): ", e.number, e.number);
    return fromUtf8(head + e.name + "\n" + e.message);
}

void CQuillonActiveXCtrl::SetSerialInterface(const QString& path, int bitsPerSecond) {
    const std::string port = path.toStdString();
    const auto speed = static_cast<uint32_t>(bitsPerSecond);
    profidrive::SetSerialInterface(port, speed);
    settings::Settings& s = settings::settings();
    s.CreateRecentKey();
    s.WriteSerialSettings(port, speed);
    Trace("\r\nCQuillonActiveXCtrl::SetSerialInterface(): %s, %d", port.c_str(), bitsPerSecond);
}

short CQuillonActiveXCtrl::SetProfinetInterface(const QString& networkInterface, const QString& stationName) {
    const std::string nic = networkInterface.toStdString();
    const std::string station = stationName.toStdString();
    const profidrive::ProfinetChoice choice = profidrive::SetProfinetInterface(nic, station);
    Trace("\r\nCQuillonActiveXCtrl::SetProfinetInterface(): %s, \"%s\": %d", nic.c_str(), station.c_str(),
          static_cast<int>(choice));
    return choice;
}

short CQuillonActiveXCtrl::StartFirmwareDownload(const QString& path) {
    auto pd = g_pOD ? profidrive::DirectoryOf(*g_pOD) : nullptr;
    if (!pd)
        return profidrive::kFirmwareNoDirectory;
    const std::string file = path.toStdString();
    const profidrive::FirmwareStart started = pd->StartFirmwareDownloadFromFile(file);
    if (started == profidrive::kFirmwareFileUnreadable)
        Trace("\r\nCQuillonActiveXCtrl::StartFirmwareDownload(): %s cannot be opened", file.c_str());
    else
        Trace("\r\nCQuillonActiveXCtrl::StartFirmwareDownload(): %s: %d", file.c_str(), static_cast<int>(started));
    return started;
}

void CQuillonActiveXCtrl::AbortFirmwareDownload() {
    if (g_pOD)
        g_pOD->AbortFirmwareDownload();
}

int CQuillonActiveXCtrl::GetFirmwareBytesTransferred() {
    auto pd = g_pOD ? profidrive::DirectoryOf(*g_pOD) : nullptr;
    return pd ? pd->FirmwareBytesTransferred() : -1;
}

short CQuillonActiveXCtrl::ExportDCF(const QString& path) {
    return g_pOD ? static_cast<short>(::ExportDCF(*g_pOD, path.toStdString())) : -1;
}

short CQuillonActiveXCtrl::DownloadObjectDirectory() {
    if (!g_pOD)
        return -1;
    pages::HeadlessServiceHost host(g_pOD->GetClock());
    pages::CServiceDlg service(*g_pOD, host);
    return static_cast<short>(service.Download());
}

short CQuillonActiveXCtrl::SetCANBitRate(short kbitPerSecond) {
    // The bit-rate dialog's rates; the index is 8 for 1000 down to 0 for 10.
    static constexpr short kRates[] = {10, 20, 50, 100, 125, 250, 500, 800, 1000};
    for (short index = 0; index < static_cast<short>(std::size(kRates)); ++index)
        if (kRates[index] == kbitPerSecond) {
            m_sCanBitRateIndex = index;
            settings::settings().WriteRecentDword(settings::kBaudrate, static_cast<uint32_t>(index));
            Trace("\r\nCQuillonActiveXCtrl::SetCANBitRate(): %d kBit/s, Index %d", kbitPerSecond, index);
            return 0;
        }
    return 1;
}

short CQuillonActiveXCtrl::SendNmtCommand(short nodeId, short command) {
    auto co = g_pOD ? canopen::DirectoryOf(*g_pOD) : nullptr;
    if (!co)
        return 1;
    const bool known = command == 1 || command == 2 || command == 128 || command == 129 || command == 130;
    if (nodeId < 0 || nodeId > 127 || !known)
        return 2;
    // The worker sends it at its next pass, well within this bound.
    constexpr uint32_t kSendMs = 1000;
    switch (co->SendNmtCommand(static_cast<uint8_t>(nodeId), static_cast<uint8_t>(command), kSendMs)) {
    case 0:
        return 0;
    case 1:
        return 1;
    default:
        return 3;
    }
}

short CQuillonActiveXCtrl::GetSlaveNmtState() {
    auto co = g_pOD ? canopen::DirectoryOf(*g_pOD) : nullptr;
    return co ? static_cast<short>(co->SlaveNmtState()) : short{-1};
}

short CQuillonActiveXCtrl::SetParamValueBytes(short pnu, short subindex, const QString& hexBytes) {
    CODEntry* entry = entryOf(pnu);
    const uint8_t sub = static_cast<uint8_t>(subindex);
    if (!entry || subindex < 0 || sub >= std::max<uint16_t>(entry->GetNumberOfElements(), 1))
        return 1;
    const QByteArray text = hexBytes.toLatin1();
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return 2;
    if (text.size() % 2)
        return 2;
    const QByteArray bytes = QByteArray::fromHex(text);
    const uint32_t size = entry->GetSize(sub);
    if (size == 0 || static_cast<uint32_t>(bytes.size()) > size)
        return 3;
    // A text shorter than its element ends in zeros.
    std::vector<uint8_t> value(size, 0);
    std::memcpy(value.data(), bytes.constData(), static_cast<size_t>(bytes.size()));
    entry->SetValue(sub, value.data(), true, true);
    return 0;
}

void CQuillonActiveXCtrl::RequestUpdate(short pnu) {
    if (CODEntry* entry = entryOf(pnu))
        entry->RequestUpdate();
}

QString CQuillonActiveXCtrl::GetParamValueAsString(short pnu, short subindex) {
    CODEntry* entry = entryOf(pnu);
    return entry ? fromUtf8(entry->GetValueText(static_cast<uint8_t>(subindex))) : QString();
}

short CQuillonActiveXCtrl::GetParamNumberOfElements(short pnu) {
    CODEntry* entry = entryOf(pnu);
    if (!entry)
        return 0;
    const uint16_t count = entry->GetNumberOfElements();
    return count == 0 ? 1 : static_cast<short>(count);
}

QString CQuillonActiveXCtrl::GetParamDescrAsString(short pnu, short index) {
    CODEntry* entry = entryOf(pnu);
    if (!entry || index < 0)
        return QString();
    const std::vector<std::string> texts = entry->GetDescriptionTexts();
    return static_cast<size_t>(index) < texts.size() ? fromUtf8(texts[static_cast<size_t>(index)]) : QString();
}

short CQuillonActiveXCtrl::GetParamNumber(short index) {
    if (!g_pOD)
        return -1;
    CODEntry* entry = g_pOD->GetEntry(index);
    return entry ? static_cast<short>(entry->GetNumber()) : -1;
}

void CQuillonActiveXCtrl::SetParamSelectedSubindex(short pnu, short subindex) {
    if (CODEntry* entry = entryOf(pnu))
        entry->SetSubindex(static_cast<uint8_t>(subindex));
}

void CQuillonActiveXCtrl::SetParamDisplayText(short pnu, const QString& pItemText) {
    if (CODEntry* entry = entryOf(pnu))
        entry->SetItemText(pItemText.toStdString());
}

void CQuillonActiveXCtrl::SetParamDisplayFormat(short pnu, short format) {
    if (CODEntry* entry = entryOf(pnu))
        entry->ApplyDisplayFormat(static_cast<uint8_t>(format));
}

short CQuillonActiveXCtrl::GetParamSelectedSubindex(short pnu) {
    CODEntry* entry = entryOf(pnu);
    return entry ? static_cast<short>(entry->GetSubindex()) : 0;
}

bool CQuillonActiveXCtrl::IsCyclicReadByMaster(short pnu) {
    CODEntry* entry = entryOf(pnu);
    return entry && entry->GetCyclic() == CYCLIC_READ_BY_MASTER;
}

bool CQuillonActiveXCtrl::IsCyclicWriteByMaster(short pnu) {
    CODEntry* entry = entryOf(pnu);
    return entry && entry->GetCyclic() == CYCLIC_WRITE_BY_MASTER;
}

short CQuillonActiveXCtrl::GetNumberOfParameters() { return g_pOD ? static_cast<short>(g_pOD->GetEntryCount()) : 0; }

short CQuillonActiveXCtrl::GetParamError(short pnu) {
    CODEntry* entry = entryOf(pnu);
    return entry ? static_cast<short>(entry->GetError()) : 0;
}

void CQuillonActiveXCtrl::SetParamValue(short pnu, short subindex, int value) {
    CODEntry* entry = entryOf(pnu);
    if (!entry)
        return;
    const uint8_t sub = static_cast<uint8_t>(subindex);
    // The entry copies as many bytes as the element holds; an element wider
    // than the 32-bit argument (a text, a domain) would read past it, so
    // such elements are not written from a number.
    const uint32_t size = entry->GetSize(sub);
    if (size == 0 || size > 4) {
        Trace("\r\nCQuillonActiveXCtrl::SetParamValue(): Element 0x%04x:%d hat %u Bytes",
              static_cast<unsigned>(static_cast<uint16_t>(pnu)), sub, static_cast<unsigned>(size));
        return;
    }
    const uint32_t bits = static_cast<uint32_t>(value);
    const uint8_t bytes[4] = {static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8),
                              static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 24)};
    entry->SetValue(sub, bytes, true, true);
}

short CQuillonActiveXCtrl::GetParamDisplayFormat(short pnu) {
    CODEntry* entry = entryOf(pnu);
    return entry ? static_cast<short>(entry->GetDisplayFormat()) : 0;
}

short CQuillonActiveXCtrl::GetNumberOfDescrElements() {
    return static_cast<short>(CODEntry::GetDescriptionHeaderCount());
}

QString CQuillonActiveXCtrl::GetDescriptionHeader(short index) {
    return fromUtf8(CODEntry::GetDescriptionHeader(index));
}

short CQuillonActiveXCtrl::GetParamIndex(short pnu) {
    return g_pOD ? static_cast<short>(g_pOD->GetParamIndex(static_cast<uint16_t>(pnu))) : -1;
}

void CQuillonActiveXCtrl::SetParamValueByString(short pnu, const QString& strSubindex, const QString& strValue) {
    if (CODEntry* entry = entryOf(pnu))
        entry->SetValue(strSubindex.toStdString(), strValue.toStdString());
}

// ----- drive -----

void CQuillonActiveXCtrl::SetDriveTargetPosition(double targetPosition) {
    if (g_pOD)
        g_pOD->SetDriveTargetPosition(targetPosition, 0);
}

void CQuillonActiveXCtrl::SetDriveSpeed(short speed) {
    if (g_pOD)
        g_pOD->SetDriveSpeed(static_cast<double>(speed), 0);
}

void CQuillonActiveXCtrl::SetDriveAcceleration(short acceleration) {
    if (g_pOD)
        g_pOD->SetDriveAcceleration(acceleration, 0);
}

void CQuillonActiveXCtrl::SetDriveDeceleration(short deceleration) {
    if (g_pOD)
        g_pOD->SetDriveDeceleration(deceleration, 0);
}

double CQuillonActiveXCtrl::GetDrivePositionActualValue() { return g_pOD ? g_pOD->GetDrivePositionActualValue() : 0.0; }

void CQuillonActiveXCtrl::StartDriveTraversingTask() {
    if (g_pOD)
        g_pOD->StartDriveTraversingTask();
}

short CQuillonActiveXCtrl::GetDriveState() { return g_pOD ? static_cast<short>(g_pOD->GetDriveState()) : 0; }

QString CQuillonActiveXCtrl::GetDriveStateAsString() {
    return g_pOD ? fromUtf8(g_pOD->GetDriveStateAsString()) : QString();
}

double CQuillonActiveXCtrl::GetDrivePositionLimitMin() { return g_pOD ? g_pOD->GetDrivePositionLimitMin() : 0.0; }

double CQuillonActiveXCtrl::GetDrivePositionLimitMax() { return g_pOD ? g_pOD->GetDrivePositionLimitMax() : 0.0; }

float CQuillonActiveXCtrl::GetDriveTemperature() { return g_pOD ? g_pOD->GetDriveTemperature() : 0.0f; }

short CQuillonActiveXCtrl::GetDrivePositionUnit() {
    return g_pOD ? static_cast<short>(g_pOD->GetDrivePositionUnit()) : 0;
}

QString CQuillonActiveXCtrl::GetDeviceDiagnostics(short deviceAddress) {
    return g_pOD ? fromUtf8(g_pOD->GetDeviceDiagnostics(static_cast<uint16_t>(deviceAddress))) : QString();
}

QString CQuillonActiveXCtrl::GetDeviceConfig(short deviceAddress) {
    return g_pOD ? fromUtf8(g_pOD->GetDeviceConfig(static_cast<uint16_t>(deviceAddress))) : QString();
}

float CQuillonActiveXCtrl::GetDriveCurrentActualValue() { return g_pOD ? g_pOD->GetDriveCurrentActualValue() : 0.0f; }

short CQuillonActiveXCtrl::GetDriveVelocityActualValue() {
    if (!g_pOD)
        return 0;
    // Truncated toward zero; a speed beyond the 16-bit range is held at
    // its limit instead of wrapping to a speed of the other sign.
    const double value = std::trunc(g_pOD->GetDriveVelocityActualValue());
    if (std::isnan(value))
        return 0;
    if (value >= 32767.0)
        return 32767;
    if (value <= -32768.0)
        return -32768;
    return static_cast<short>(value);
}

double CQuillonActiveXCtrl::GetDriveMaxVelocity() { return 0.0; }
double CQuillonActiveXCtrl::GetDriveMaxAcceleration() { return 0.0; }
double CQuillonActiveXCtrl::GetDriveMaxDeceleration() { return 0.0; }

// ----- settings, language, help -----

void CQuillonActiveXCtrl::SetOperationMode(short sOpMode) {
    m_sOpMode = sOpMode;
    markModifiedAndRepaint();
}

void CQuillonActiveXCtrl::UseLastSettings() {
    m_sSettingsMode = SETTINGS_LAST;
    LoadRegistrySettings();
}

void CQuillonActiveXCtrl::UseNewSettings() {
    m_sSettingsMode = SETTINGS_NEW;
    settings::settings().UseNewSettings();
}

void CQuillonActiveXCtrl::LoadRegistrySettings() { settings::settings().LoadRegistrySettings(); }

void CQuillonActiveXCtrl::SetLanguage(short sLanguage) {
    const uint8_t language = static_cast<uint8_t>(sLanguage);
    g_language = language;
    quillon::FollowLanguageWithQtTexts();
    const char* library = nullptr;
    if (language == 0)
        library = res::kGermanLibrary; // language id 0x407
    else if (language == 1)
        library = res::kEnglishLibrary; // primary language 9
    else
        return;
    if (res::LoadLanguageLibrary(settings::settings().libraryPath(library))) {
        m_bResourceLibraryLoaded = true;
        update();
    }
}

void CQuillonActiveXCtrl::SetLanguageGerman() { SetLanguage(0); }
void CQuillonActiveXCtrl::SetLanguageEnglish() { SetLanguage(1); }

short CQuillonActiveXCtrl::GetLang() const { return static_cast<short>(g_language.load()); }

void CQuillonActiveXCtrl::SetLang(short value) {
    SetLanguage(value);
    m_bModified = true;
}

void CQuillonActiveXCtrl::SetSettings(short value) {
    if (value == SETTINGS_LAST)
        UseLastSettings();
    else if (value == SETTINGS_NEW)
        UseNewSettings();
    m_bModified = true;
}

QString CQuillonActiveXCtrl::helpFilePath() const { return help::FilePath(); }

void CQuillonActiveXCtrl::ShowHelpInfo() { help::OpenContents(); }

void CQuillonActiveXCtrl::ShowHelpString(short nShow) {
    m_bShowHelpText = nShow != 0;
    update();
}

void CQuillonActiveXCtrl::AboutBox() {
    plat::prompts().messageBox("QuillonActiveX Control, Version 1.0", "Info QuillonActiveX",
                               plat::MB_OK | plat::MB_ICONINFORMATION);
}

// ----- dispatch ids -----

QVariant CQuillonActiveXCtrl::invoke(int dispid, const QVariantList& args, bool* ok, QString* error) {
    const quillon::DispEntry* entry = quillon::findDispatch(dispid);
    automation::CallResult result;
    if (!entry) {
        result.error = QStringLiteral("unknown dispatch id %1").arg(dispid);
    } else if (entry->kind == quillon::DispKind::Property) {
        if (args.isEmpty())
            result = automation::readProperty(this, entry->name);
        else if (args.size() == 1)
            result = automation::writeProperty(this, entry->name, args.front());
        else
            result.error = QStringLiteral("a property takes at most one value");
    } else {
        result = automation::invokeMethod(this, entry->name, args);
    }
    if (ok)
        *ok = result.ok;
    if (error)
        *error = result.error;
    return result.ok ? result.value : QVariant();
}

// ----- face and window messages -----

QColor CQuillonActiveXCtrl::faceColor() {
    switch (GetState()) {
    case STATE_RUNNING:
        return kRunningColor;
    case STATE_FATAL_ERROR:
        return kFatalColor;
    default:
        return kIdleColor;
    }
}

void CQuillonActiveXCtrl::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QColor background = faceColor();
    painter.fillRect(QRect(0, 0, width(), height()), background);
    painter.setBackground(background);
    painter.setBackgroundMode(Qt::OpaqueMode);
    const QPoint bitmapAt(10, 50);
    const QSize bitmapSize = m_startArea.size();
    if (m_bEnabled) {
        const QFontMetrics metrics(painter.font());
        // Text positions name the top left corner of the text.
        if (m_sOpMode != OPMODE_INVISIBLE)
            painter.drawText(QPoint(10, 10 + metrics.ascent()), fromUtf8(res::LoadString(303)));
        painter.drawPixmap(QRect(bitmapAt, bitmapSize), m_startBitmap, QRect(QPoint(0, 0), bitmapSize));
        if (m_bShowHelpText)
            painter.drawText(QPoint(10, 30 + metrics.ascent()), fromUtf8(res::LoadString(304)));
    } else {
        // The faded look: the picture ORed into the background.
        painter.setCompositionMode(QPainter::RasterOp_SourceOrDestination);
        painter.drawPixmap(QRect(bitmapAt, bitmapSize), m_startBitmap, QRect(QPoint(0, 0), bitmapSize));
    }
}

bool CQuillonActiveXCtrl::event(QEvent* event) {
    if (event->type() == quillon::ViewEvent::type()) {
        const auto& m = static_cast<quillon::ViewEvent*>(event)->message;
        handleViewMessage(m.msg, m.wParam, m.lParam);
        return true;
    }
    return QWidget::event(event);
}

void CQuillonActiveXCtrl::handleViewMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    switch (msg) {
    case WM_OD_ITEM_STATE: {
        // The directory puts the entry's number into the high half, so that
        // a sort between posting and delivery cannot name another entry;
        // the list position is the fall-back for a message without it.
        uint16_t pnu = static_cast<uint16_t>(static_cast<uint32_t>(lParam) >> 16);
        if (pnu == 0) {
            CODEntry* entry = g_pOD ? g_pOD->GetEntry(static_cast<int>(static_cast<uint16_t>(wParam))) : nullptr;
            if (!entry)
                return;
            pnu = entry->GetNumber();
        }
        markModifiedAndRepaint();
        emit OnItemStateChanged(static_cast<short>(pnu), static_cast<short>(static_cast<uint16_t>(lParam)));
        break;
    }
    case WM_OD_DRIVE_STATE:
        markModifiedAndRepaint();
        emit OnNewDriveState(static_cast<short>(wParam));
        break;
    case WM_OD_DRIVE_SM_INFO:
        markModifiedAndRepaint();
        emit OnNewDriveStateMachineInfo(static_cast<short>(wParam));
        break;
    case WM_OD_SELECT_SLAVE:
        markModifiedAndRepaint();
        emit OnSelectSlave();
        break;
    default:
        // WM_OD_STATUS: hosts poll GetState and GetStatusText.
        break;
    }
}

void CQuillonActiveXCtrl::markModifiedAndRepaint() {
    m_bModified = true;
    update();
}

void CQuillonActiveXCtrl::setStartDialogRunner(StartDialogRunner runner) {
    std::lock_guard<std::mutex> lock(g_runnerMutex);
    g_startDialogRunner = std::move(runner);
}

void CQuillonActiveXCtrl::setPropertySheetRunner(PropertySheetRunner runner) {
    std::lock_guard<std::mutex> lock(g_runnerMutex);
    g_propertySheetRunner = std::move(runner);
}

void CQuillonActiveXCtrl::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mouseDoubleClickEvent(event);
        return;
    }
    if (m_sOpMode == OPMODE_INVISIBLE)
        return;
    if (!m_bEnabled || !m_startArea.contains(event->position().toPoint())) {
        QWidget::mouseDoubleClickEvent(event);
        return;
    }
    runFromDoubleClick(event->position().toPoint());
}

bool CQuillonActiveXCtrl::runStartDialog() {
    CInitDlg dialog([this] { discardDirectory(); });
    return dialog.exec() == QDialog::Accepted;
}

void CQuillonActiveXCtrl::runPropertySheet() {
    if (!g_pOD)
        return;
    CProperty sheet(QStringLiteral(" Velmora"), nullptr, 0, *g_pOD);
    sheet.exec();
}

void CQuillonActiveXCtrl::discardDirectory() {
    if (!g_pOD)
        return;
    m_bDirectoryReplaced = true;
    deleteDirectory();
}

void CQuillonActiveXCtrl::runFromDoubleClick(const QPoint& point) {
    if (m_sOpMode == OPMODE_INVISIBLE || !m_bEnabled || !m_startArea.contains(point))
        return;
    m_bEnabled = false;
    CError::Reset();
    markModifiedAndRepaint();

    StartDialogRunner startDialog;
    PropertySheetRunner propertySheet;
    {
        std::lock_guard<std::mutex> lock(g_runnerMutex);
        startDialog = g_startDialogRunner;
        propertySheet = g_propertySheetRunner;
    }
    CObjectDirectory* const before = g_pOD;
    m_bDirectoryReplaced = false;
    const bool accepted = startDialog ? startDialog(*this) : runStartDialog();
    // A directory the start dialog made is this control's.
    const bool madeByThisRun = g_pOD && (g_pOD != before || m_bDirectoryReplaced);
    if (madeByThisRun)
        m_createdDirectory = g_pOD;
    if (!accepted) {
        // A cancelled run leaves no directory of its own behind: one left
        // there would keep its worker on the bus, and the next run would
        // start a second one beside it.
        if (madeByThisRun)
            deleteDirectory();
        m_bEnabled = true;
        markModifiedAndRepaint();
        return;
    }
    if (GetState() == STATE_RUNNING) {
        Trace("\r\nSTATE_RUNNING. CQuillonActiveXCtrl: *this = 0x%" PRIxPTR, reinterpret_cast<uintptr_t>(this));
        g_pOD->AddViewWindow(m_view.get());
        if (m_sOpMode == OPMODE_FULL_UI) {
            if (propertySheet)
                propertySheet(*this);
            else
                runPropertySheet();
            Trace("\r\nuserDlg.DoModal() ENDE.");
            m_bEnabled = true;
            markModifiedAndRepaint();
            if (g_pOD)
                deleteDirectory();
        }
        return;
    }
    if (g_pOD)
        deleteDirectory();
    m_bEnabled = true;
    markModifiedAndRepaint();
}

void CQuillonActiveXCtrl::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton)
        AboutBox();
    QWidget::mousePressEvent(event);
}

void CQuillonActiveXCtrl::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_F1)
        ShowHelpInfo();
    QWidget::keyPressEvent(event);
}
