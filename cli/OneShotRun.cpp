#include "cli/OneShotRun.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QWidget>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "cli/ControlDevice.h"
#include "cli/ControlSession.h"
#include "cli/PrivateProfile.h"
#include "cli/SignalWatcher.h"
#include "cli/values/DataSheet.h"
#include "cli/values/Load.h"
#include "cli/values/Lss.h"
#include "platform/NetInterfaces.h"
#include "platform/Paths.h"
#include "platform/Prompts.h"
#include "platform/Registry.h"
#include "settings/Settings.h"
#include "ui/ControlLoader.h"

namespace cli {
namespace {

using json = values::Json;
using values::Failure;

// Bounds of the waits. The fast scan takes two passes of 50 ms; a start-up
// reads every object of the directory (a serial link at 9600 bit/s takes
// long); a single transfer is answered in well under a second.
constexpr int kScanMs = 60000;
constexpr int kStartupMs = 180000;
constexpr int kTransferMs = 15000;
// A start-up reading values that hears of no value for this long has
// stopped at a failed read (the directory stays where it failed).
constexpr int kStallMs = 10000;
// watch without --period looks for changes this often.
constexpr int kWatchPollMs = 100;

// Ends the run with a failure; caught once, in run().
struct Stop {
    Failure failure;
};

[[noreturn]] void stop(int exitCode, const std::string& message, const std::string& codeText = {}) {
    Failure f;
    f.exitCode = exitCode;
    f.message = message;
    f.codeText = codeText;
    throw Stop{f};
}

std::string absolute(const std::string& path) {
    std::error_code ec;
    std::filesystem::path p(path);
    return p.is_absolute() ? p.string() : std::filesystem::absolute(p, ec).lexically_normal().string();
}

std::string hex32(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

// "Key=Value" lines of the identity text of a found CANopen slave.
std::map<std::string, std::string> keyValues(const std::string& text) {
    std::map<std::string, std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        if (const size_t eq = line.find('='); eq != std::string::npos)
            out[line.substr(0, eq)] = line.substr(eq + 1);
        start = end + 1;
    }
    return out;
}

std::optional<uint32_t> hexValue(const std::map<std::string, std::string>& kv, const std::string& key) {
    auto it = kv.find(key);
    if (it == kv.end())
        return std::nullopt;
    auto n = values::dataSheetNumber(it->second);
    if (!n || *n > 0xFFFFFFFFu)
        return std::nullopt;
    return static_cast<uint32_t>(*n);
}

class Run {
public:
    Run(OneShot shot, const OneShotContext& context) : m_shot(std::move(shot)), m_context(context) {}
    ~Run() {
        // The control goes first: destroying it shuts the directory down
        // (the bus is closed) while its prompts and profile still exist.
        m_device.reset();
        m_watcher.reset();
        m_session.reset();
        m_control.reset();
        m_context.library->setPrompts(nullptr);
        m_profile.restore();
        restoreBitRate();
    }

    int run();

private:
    // ----- output -----
    void print(const std::string& line) { m_context.out(line); }
    void document(const json& doc) {
        print(doc.dump(m_shot.command == "watch" ? -1 : 2, ' ', false, json::error_handler_t::replace));
    }
    void report(const Failure& f) {
        if (m_shot.json)
            m_context.err(json{{"error", values::failureJson(f)}}.dump(-1, ' ', false, json::error_handler_t::replace));
        else
            m_context.err("tamsel-cli: " + values::failureText(f));
    }
    json head() const;

    // ----- before the bus -----
    void settle();
    std::vector<std::string> dataSheetFolders() const;
    std::string libraryFolder() const;
    void chooseDataSheet(const std::string& deviceName, std::optional<uint32_t> revision);
    void useDataSheet(const std::string& path);
    void checkBeforeSending(const values::Catalog& catalog);
    void usePrivateProfile();
    void rememberNode();
    void setBitRate(uint32_t kbit);
    void restoreBitRate();

    // ----- the run -----
    void createControl();
    void startBus();
    void awaitSelection();
    std::vector<int> foundDevices();
    void awaitRunning();
    Failure startupFailure(int lastState);

    // ----- the commands -----
    void scan();
    void info();
    void read();
    void write();
    void dumpDirectory();
    void load();
    int watch();
    void nmt();
    int slaveNmtState();
    void lss();

    // ----- lss -----
    values::LssIdentity identityOfNode(int node);
    values::LssIdentity onlyNewDevice();
    values::LssIdentity foundIdentity(int index);
    int lssCall(values::LssService service, const char* method, const values::LssIdentity& device,
                QVariantList more = {});

    std::vector<std::pair<uint16_t, uint8_t>> elementsOf(const std::vector<std::string>& objects);
    values::Reading readNow(uint16_t number, uint8_t sub);
    void printReadings(std::vector<values::Reading> readings);

    OneShot m_shot;
    OneShotContext m_context;
    int m_bus = 7;
    values::Family m_family = values::Family::CANopen;
    std::optional<values::DataSheet> m_sheet;

    PrivateProfile m_profile; // the adapter named by --can
    // The remembered bit rate before --bitrate changed it (nothing inside
    // when there was none).
    std::optional<std::optional<plat::RegValue>> m_userBitRate;

    plat::HeadlessPrompts m_prompts;
    std::unique_ptr<QWidget> m_control;
    std::unique_ptr<ControlSession> m_session;
    std::unique_ptr<SignalWatcher> m_watcher;
    std::unique_ptr<ControlDevice> m_device;
    int m_signal = 0;
};

json Run::head() const {
    json j;
    j["command"] = m_shot.command;
    j["family"] = values::familyName(m_family);
    j["bus_interface"] = m_bus;
    if (m_shot.node)
        j["node"] = *m_shot.node;
    return j;
}

// ----- before the bus -----

void Run::settle() {
    int remembered = 0;
    if (auto v = m_context.store->query(settings::kRecentKey, settings::kBusInterface);
        v && v->type == plat::RegType::Dword)
        remembered = static_cast<int>(v->dword & 0xFF);
    std::string error;
    auto bus = settleBus(m_shot, remembered, &error);
    if (!bus)
        stop(values::kExitBadInput, error);
    m_bus = *bus;
    m_family = (m_bus == 7 || m_bus == 8) ? values::Family::CANopen : values::Family::PROFIdrive;
}

std::string Run::libraryFolder() const {
    if (auto v = m_context.store->query(settings::kDirectoriesKey, settings::kLibDir); v && !v->str.empty())
        return v->str;
    return std::filesystem::path(m_context.library->path()).parent_path().string();
}

std::vector<std::string> Run::dataSheetFolders() const {
    std::vector<std::string> folders = {plat::dataHome() + "/tamsel/eds"};
    if (auto v = m_context.store->query(settings::kDirectoriesKey, settings::kAppDir); v && !v->str.empty())
        folders.push_back(v->str + "/eds");
    return folders;
}

void Run::useDataSheet(const std::string& path) {
    std::string error;
    m_sheet = values::readDataSheet(absolute(path), &error);
    if (!m_sheet)
        stop(values::kExitBadInput, error);
}

void Run::chooseDataSheet(const std::string& deviceName, std::optional<uint32_t> revision) {
    if (!m_shot.eds.empty()) {
        useDataSheet(m_shot.eds);
        return;
    }
    const std::vector<std::string> folders = dataSheetFolders();
    std::optional<std::string> found;
    if (!deviceName.empty())
        found = values::findDataSheet(folders, deviceName, revision);
    if (!found && deviceName.empty()) {
        const std::vector<std::string> all = values::dataSheetsIn(folders);
        if (all.size() == 1)
            found = all.front();
    }
    if (!found) {
        std::string where;
        for (const std::string& f : folders)
            where += (where.empty() ? "" : ", ") + f;
        stop(values::kExitBadInput,
             (deviceName.empty() ? std::string("no single data sheet")
                                 : "no data sheet for \"" + deviceName + "\"" +
                                       (revision ? " revision " + hex32(*revision) : std::string())) +
                 " in " + where + ": give one with --eds FILE");
    }
    useDataSheet(*found);
}

// Everything that can be checked against the data sheet is checked before
// the node is chosen, so that a wrong address or value never reaches it.
void Run::checkBeforeSending(const values::Catalog& catalog) {
    std::string error;
    for (const std::string& text : m_shot.objects) {
        auto address = values::parseAddress(text, &error);
        auto target = address ? catalog.resolve(*address, &error) : std::nullopt;
        if (!target)
            stop(values::kExitBadInput, error);
        if (m_shot.command == "write") {
            if (!target->sub)
                stop(values::kExitBadInput, text + " has several elements: name one (" +
                                                values::formatAddress(m_family, target->object->number, 1) + ")");
            const values::Element* e = target->object->element(*target->sub);
            const std::string address =
                values::formatAddress(m_family, target->object->number,
                                      target->object->isSimple() ? std::nullopt : std::optional<uint8_t>(*target->sub));
            if (e->access == values::Access::ReadOnly || e->access == values::Access::Const)
                stop(values::kExitBadInput, address + " is " +
                                                (e->access == values::Access::Const ? "constant" : "read-only") +
                                                "; nothing was sent");
            if (!values::parseValue(*e, m_shot.value, &error))
                stop(values::kExitBadInput, address + ": " + error + "; nothing was sent");
        }
    }
    if (m_shot.command == "load") {
        auto file = values::readLoadFile(absolute(m_shot.file), static_cast<uint8_t>(*m_shot.node), &error);
        if (!file)
            stop(values::kExitBadInput, error);
        if (file->family && *file->family != m_family)
            stop(values::kExitBadInput, m_shot.file + " is a " + values::familyName(*file->family) +
                                            " file; the node is " + values::familyName(m_family));
        const values::LoadPlan plan = values::planLoad(catalog, *file);
        if (!plan.invalid.empty()) {
            std::string list;
            for (const values::Skipped& s : plan.invalid)
                list += (list.empty() ? "" : "; ") + s.address + ": " + s.reason;
            stop(values::kExitBadInput,
                 m_shot.file + " holds values that are no values of their elements (" + list + "); nothing was sent");
        }
    }
}

// --can names the adapter of this run only: the CAN port library reads its
// choice from DUZUVA.INI, so the run gets a Windows folder of its own with
// a copy of the user's profile that names this adapter.
void Run::usePrivateProfile() {
    if (!m_shot.can)
        return;
    // A missing or down interface is told at once: the master would wait
    // for its port until the scan's bound.
    if (m_shot.can->kind == values::CanAdapter::Kind::SocketCan) {
        const std::string& name = m_shot.can->value;
        const auto nic = plat::FindNetInterface(name);
        if (!nic)
            stop(values::kExitNoDevice, "--can socketcan:" + name + ": this machine has no network interface " + name);
        // The kernel's hardware type of a CAN interface (ARPHRD_CAN).
        int type = -1;
        std::ifstream("/sys/class/net/" + name + "/type") >> type;
        if (type != 280)
            stop(values::kExitNoDevice, "--can socketcan:" + name + ": " + name + " is no CAN interface");
        if (!nic->up)
            stop(values::kExitNoDevice, "--can socketcan:" + name + ": the interface " + name + " is down");
    }
    if (const std::string error = m_profile.use(*m_shot.can, libraryFolder(), "tamsel-cli"); !error.empty())
        stop(values::kExitNoDevice, error);
}

// --node-known: the control's last settings name the node, so the start-up
// offers it at once instead of scanning. The remembered values are the
// control's only way in; they are set for the moment the control reads
// them and then put back as they were.
void Run::rememberNode() {
    const std::vector<std::string> names = {settings::kSlaveAddress, settings::kDeviceType,
                                            settings::kDeviceRevisionNumber, settings::kDeviceName, settings::kEDSFile};
    plat::RegistryStore& store = *m_context.store;
    std::vector<std::optional<plat::RegValue>> saved;
    for (const std::string& name : names)
        saved.push_back(store.query(settings::kRecentKey, name));
    store.createKey(settings::kRecentKey);
    const bool written =
        store.setDword(settings::kRecentKey, settings::kSlaveAddress, static_cast<uint32_t>(*m_shot.node)) &&
        store.setDword(settings::kRecentKey, settings::kDeviceType, m_sheet ? m_sheet->deviceType.value_or(0) : 0) &&
        store.setDword(settings::kRecentKey, settings::kDeviceRevisionNumber,
                       m_sheet ? m_sheet->revisionNumber.value_or(0) : 0) &&
        store.setString(settings::kRecentKey, settings::kDeviceName, m_sheet ? m_sheet->productName : "") &&
        store.setString(settings::kRecentKey, settings::kEDSFile, m_sheet ? m_sheet->path : "");
    if (written)
        m_session->call("UseLastSettings");
    for (size_t i = 0; i < names.size(); ++i) {
        if (!saved[i])
            store.deleteValue(settings::kRecentKey, names[i]);
        else if (saved[i]->type == plat::RegType::Dword)
            store.setDword(settings::kRecentKey, names[i], saved[i]->dword);
        else
            store.setString(settings::kRecentKey, names[i], saved[i]->str);
    }
    if (!written)
        stop(values::kExitNoDevice, "cannot write the node into " + store.path());
}

// ----- the run -----

// The control remembers the bit rate it is given; --bitrate holds for this
// run only, so what was remembered before comes back when the run ends.
void Run::setBitRate(uint32_t kbit) {
    if (m_shot.bitrate && !m_userBitRate)
        m_userBitRate = m_context.store->query(settings::kRecentKey, settings::kBaudrate);
    if (!m_session->has("SetCANBitRate"))
        stop(values::kExitNoDevice, "the control cannot set the bit rate (it has no SetCANBitRate)");
    if (m_session->integer("SetCANBitRate", {QVariant::fromValue<qlonglong>(kbit)}) != 0)
        stop(values::kExitBadInput, "the control refused the bit rate " + std::to_string(kbit) + " kbit/s");
}

void Run::restoreBitRate() {
    if (!m_userBitRate)
        return;
    plat::RegistryStore& store = *m_context.store;
    if (!*m_userBitRate)
        store.deleteValue(settings::kRecentKey, settings::kBaudrate);
    else if ((*m_userBitRate)->type == plat::RegType::Dword)
        store.setDword(settings::kRecentKey, settings::kBaudrate, (*m_userBitRate)->dword);
    m_userBitRate.reset();
}

void Run::createControl() {
    // The one-shot commands scan the fast way; the options hold for this
    // process only.
    m_context.library->setOption(settings::kFastScan, 1);
    if (m_shot.busLog)
        m_context.library->setOption(settings::kBusLog, 1);
    m_control.reset(m_context.library->createControl(nullptr));
    if (!m_control)
        stop(values::kExitNoDevice, "the control library refused to create " + m_context.library->classId());
    // The control's questions are answered by default (a file by the
    // queued data sheet); they are kept, not printed.
    m_context.library->setPrompts(&m_prompts);
    m_session = std::make_unique<ControlSession>(m_control.get());
    m_watcher = std::make_unique<SignalWatcher>([this](int signal) {
        m_signal = signal;
        m_session->interrupt();
    });
    m_session->call("SetLanguageEnglish");
}

void Run::startBus() {
    if (m_bus == 7 || m_bus == 8) {
        std::optional<uint32_t> kbit = m_shot.bitrate;
        if (!kbit)
            if (auto v = m_context.store->query(settings::kRecentKey, settings::kBaudrate);
                v && v->type == plat::RegType::Dword)
                kbit = values::bitRateOf(static_cast<uint8_t>(v->dword & 0xFF));
        if (kbit)
            setBitRate(*kbit);
        if (m_shot.nodeKnown && m_shot.command != "scan")
            rememberNode();
        else
            m_session->call("UseNewSettings");
    } else if (m_bus == 9 && !m_shot.serial.empty()) {
        uint32_t speed = m_shot.baud.value_or(0);
        if (!speed)
            if (auto v = m_context.store->query(settings::kRecentKey, settings::kComSpeed);
                v && v->type == plat::RegType::Dword)
                speed = v->dword;
        m_session->call("SetSerialInterface",
                        {QString::fromStdString(m_shot.serial), QVariant::fromValue<qlonglong>(speed ? speed : 9600)});
    }
    m_session->call("SelectBusInterface", {m_bus});
    m_session->call("Start");
    if (m_session->integer("GetState") < 0)
        stop(values::kExitNoDevice, "bus interface " + std::to_string(m_bus) + " cannot be started by this control");
}

void Run::awaitSelection() {
    QDeadlineTimer deadline(kScanMs);
    auto isSelect = [](const ControlSession::Fired& f) { return f.name == QLatin1String("OnSelectSlave"); };
    for (;;) {
        if (m_session->waitEvent(0, isSelect, 100))
            return;
        if (m_session->interrupted())
            stop(values::kExitInterrupted, "interrupted");
        if (m_session->integer("GetState") == 3)
            stop(values::kExitNoDevice, "no bus or no device", values::oneLine(m_session->text("GetStatusText")));
        if (deadline.hasExpired())
            stop(values::kExitNoDevice,
                 "the bus scan did not end within " + std::to_string(kScanMs / 1000) + " s" +
                     (m_shot.can ? " on " + values::driverValue(*m_shot.can, {}) : std::string()),
                 values::oneLine(m_session->text("GetStatusText")));
    }
}

std::vector<int> Run::foundDevices() {
    std::vector<int> found;
    const long long n = m_session->integer("GetNumberOfDevices");
    for (long long i = 0; i < n; ++i)
        found.push_back(
            static_cast<int>(static_cast<uint16_t>(m_session->integer("GetDevice", {QVariant::fromValue(i)}))));
    return found;
}

Failure Run::startupFailure(int lastState) {
    const std::string status = m_session->text("GetStatusText");
    Failure f;
    if (m_family == values::Family::CANopen && lastState == 5) {
        f.exitCode = values::kExitBadInput;
        f.message = "the data sheet " + (m_sheet ? m_sheet->path : std::string()) + " cannot be used";
        f.codeText = values::oneLine(status);
        return f;
    }
    if (status.find("ErrorCode 0x") != std::string::npos || status.find("Error Value=0x") != std::string::npos)
        return values::failureFromStatus(m_family, status, "reading the directory failed");
    f.exitCode = values::kExitNoDevice;
    f.message = "the start-up ended";
    f.codeText = values::oneLine(status);
    return f;
}

void Run::awaitRunning() {
    QDeadlineTimer deadline(kStartupMs);
    QElapsedTimer quiet;
    quiet.start();
    size_t events = m_session->eventCount();
    int last = -1;
    for (;;) {
        const int state = static_cast<int>(m_session->integer("GetState"));
        if (state == 16)
            return;
        if (state == 3)
            throw Stop{startupFailure(last)};
        last = state;
        if (m_session->eventCount() != events) {
            events = m_session->eventCount();
            quiet.restart();
        }
        // A CANopen start-up that failed to read a value stays where it
        // failed; its status text tells which.
        if (m_family == values::Family::CANopen && state == 13 && quiet.hasExpired(kStallMs)) {
            const std::string status = m_session->text("GetStatusText");
            if (status.find("ErrorCode 0x") != std::string::npos)
                throw Stop{values::failureFromStatus(m_family, status, "reading the directory failed")};
        }
        if (m_session->interrupted())
            stop(values::kExitInterrupted, "interrupted");
        if (deadline.hasExpired())
            stop(values::kExitNoDevice,
                 "the directory was not read within " + std::to_string(kStartupMs / 1000) + " s (state " +
                     std::to_string(state) + ")",
                 values::oneLine(m_session->text("GetStatusText")));
        m_session->pump(20);
    }
}

int Run::run() {
    try {
        settle();
        // The layer setting services need no node and no data sheet.
        if (m_shot.command == "lss") {
            usePrivateProfile();
            lss();
            return values::kExitDone;
        }
        const bool canopen = m_family == values::Family::CANopen;
        // Nothing is loaded before what can be checked without the bus is
        // checked.
        if (canopen && m_shot.command != "scan" && m_shot.command != "nmt") {
            if (!m_shot.eds.empty())
                useDataSheet(m_shot.eds);
            else if (m_shot.nodeKnown) {
                std::string name;
                std::optional<uint32_t> revision;
                if (auto v = m_context.store->query(settings::kRecentKey, settings::kDeviceName);
                    v && v->type == plat::RegType::String)
                    name = v->str;
                if (auto v = m_context.store->query(settings::kRecentKey, settings::kDeviceRevisionNumber);
                    v && v->type == plat::RegType::Dword)
                    revision = v->dword;
                if (!name.empty()) {
                    auto found = values::findDataSheet(dataSheetFolders(), name, revision);
                    if (found)
                        useDataSheet(*found);
                }
                if (!m_sheet)
                    chooseDataSheet("", std::nullopt);
            }
            if (m_sheet)
                checkBeforeSending(m_sheet->catalog);
        }
        if (canopen && m_shot.command == "nmt" && !m_shot.eds.empty())
            useDataSheet(m_shot.eds);
        // A stopped node answers no scan, yet is the one most often told to
        // start: an NMT command needs the master running, not the node found.
        if (m_shot.command == "nmt")
            m_shot.nodeKnown = true;
        usePrivateProfile();
        createControl();
        startBus();

        if (m_bus != 9) {
            awaitSelection();
            const std::vector<int> found = foundDevices();
            if (m_shot.command == "scan") {
                scan();
                return values::kExitDone;
            }
            if (std::find(found.begin(), found.end(), *m_shot.node) == found.end()) {
                std::string list;
                for (int n : found)
                    list += (list.empty() ? "" : ", ") + std::to_string(n);
                stop(values::kExitNoDevice, std::string(canopen ? "node " : "address ") + std::to_string(*m_shot.node) +
                                                " did not answer the scan" +
                                                (list.empty() ? std::string() : " (found: " + list + ")"));
            }
            if (m_shot.command == "nmt") {
                nmt();
                return values::kExitDone;
            }
            if (canopen) {
                if (!m_sheet) {
                    const auto identity = keyValues(m_session->text("GetDeviceDiagnostics", {*m_shot.node}));
                    auto name = identity.find("DeviceName");
                    chooseDataSheet(name == identity.end() ? std::string() : name->second,
                                    hexValue(identity, "RevisionNumber"));
                    checkBeforeSending(m_sheet->catalog);
                }
                m_prompts.queue({plat::HeadlessPrompts::Answer::File, m_sheet->path});
            }
            m_session->call("SetDevice", {*m_shot.node});
        }
        awaitRunning();
        m_device = std::make_unique<ControlDevice>(
            *m_session, m_family, m_sheet ? m_sheet->catalog : values::Catalog(values::Family::PROFIdrive),
            kTransferMs);
        int code = values::kExitDone;
        if (m_shot.command == "scan")
            scan();
        else if (m_shot.command == "info")
            info();
        else if (m_shot.command == "read")
            read();
        else if (m_shot.command == "write")
            write();
        else if (m_shot.command == "dump")
            dumpDirectory();
        else if (m_shot.command == "load")
            load();
        else if (m_shot.command == "watch")
            code = watch();
        return code;
    } catch (const Stop& s) {
        Failure f = s.failure;
        if (f.exitCode == values::kExitInterrupted && m_signal)
            f.exitCode = 128 + m_signal;
        report(f);
        return f.exitCode;
    } catch (const ControlCallError& e) {
        Failure f;
        f.message = std::string("the control does not fit this program: ") + e.what();
        report(f);
        return values::kExitRefused;
    }
}

// ----- the commands -----

void Run::scan() {
    json doc = head();
    doc["devices"] = json::array();
    std::vector<std::string> lines;
    if (m_bus == 9) {
        // The serial link reaches one drive: it is what the start-up found.
        const long long count = m_session->integer("GetParamNumberOfElements", {964});
        json d;
        d["port"] = m_shot.serial;
        std::vector<std::string> id;
        for (long long i = 0; i < count; ++i)
            d["identification"].push_back(m_session->integer("GetParamValue", {964, QVariant::fromValue(i)}));
        for (const auto& v : d.value("identification", json::array()))
            id.push_back(v.dump());
        doc["devices"].push_back(d);
        lines.push_back("drive on " + m_shot.serial + "  P964 " + (id.empty() ? std::string("-") : [&] {
                            std::string s;
                            for (const std::string& x : id)
                                s += (s.empty() ? "" : " ") + x;
                            return s;
                        }()));
    } else {
        for (int address : foundDevices()) {
            const std::string text = m_session->text("GetDeviceDiagnostics", {address});
            json d;
            if (m_family == values::Family::CANopen) {
                const auto kv = keyValues(text);
                d["node"] = address;
                d["device_name"] = kv.count("DeviceName") ? kv.at("DeviceName") : "";
                for (const auto& [key, field] : {std::pair{"DeviceType", "device_type"},
                                                 {"VendorID", "vendor_id"},
                                                 {"ProductCode", "product_code"},
                                                 {"RevisionNumber", "revision_number"},
                                                 {"SerialNumber", "serial_number"}})
                    if (auto v = hexValue(kv, key))
                        d[field] = *v;
                char line[200];
                std::snprintf(
                    line, sizeof line, "node %3d  %-20s  type %s  vendor %s  product %s  revision %s  serial %s",
                    address, d["device_name"].get<std::string>().c_str(), hex32(d.value("device_type", 0u)).c_str(),
                    hex32(d.value("vendor_id", 0u)).c_str(), hex32(d.value("product_code", 0u)).c_str(),
                    hex32(d.value("revision_number", 0u)).c_str(), hex32(d.value("serial_number", 0u)).c_str());
                lines.push_back(line);
            } else {
                d["address"] = address;
                d["diagnostics"] = values::oneLine(text);
                lines.push_back("address " + std::to_string(address) + "  " + values::oneLine(text));
            }
            doc["devices"].push_back(d);
        }
    }
    if (m_shot.json)
        document(doc);
    else
        for (const std::string& l : lines)
            print(l);
}

values::Reading Run::readNow(uint16_t number, uint8_t sub) {
    auto r = m_device->read(number, sub);
    if (r.failure)
        throw Stop{*r.failure};
    if (!r.bytes)
        stop(values::kExitRefused, values::formatAddress(m_family, number, sub) + ": the directory holds no value");
    return values::makeReading(m_device->catalogSoFar(), number, sub, std::move(*r.bytes));
}

std::vector<std::pair<uint16_t, uint8_t>> Run::elementsOf(const std::vector<std::string>& objects) {
    std::vector<std::pair<uint16_t, uint8_t>> out;
    for (const std::string& text : objects) {
        std::string error;
        auto address = values::parseAddress(text, &error);
        auto target = address ? m_device->resolve(*address, &error) : std::nullopt;
        if (!target)
            stop(values::kExitBadInput, error);
        for (uint8_t sub : values::elementsOf(*m_device, *target))
            out.emplace_back(target->object->number, sub);
    }
    return out;
}

// Readings as one document (--json) or one line each.
void Run::printReadings(std::vector<values::Reading> readings) {
    values::joinCharacterArrays(readings);
    if (m_shot.json) {
        json doc = head();
        doc["values"] = json::array();
        for (const values::Reading& r : readings)
            doc["values"].push_back(values::readingJson(r));
        document(doc);
    } else {
        for (const std::string& line : values::readingLines(readings))
            print(line);
    }
}

void Run::read() {
    const auto elements = elementsOf(m_shot.objects);
    std::vector<values::Reading> readings;
    for (const auto& [number, sub] : elements)
        readings.push_back(readNow(number, sub));
    printReadings(readings);
}

void Run::write() {
    std::string error;
    auto address = values::parseAddress(m_shot.objects.front(), &error);
    auto target = address ? m_device->resolve(*address, &error) : std::nullopt;
    if (!target)
        stop(values::kExitBadInput, error);
    if (!target->sub)
        stop(values::kExitBadInput, m_shot.objects.front() + " has several elements: name one (" +
                                        values::formatAddress(m_family, target->object->number, 1) + ")");
    const values::Element* e = target->object->element(*target->sub);
    const std::string where =
        values::formatAddress(m_family, target->object->number,
                              target->object->isSimple() ? std::nullopt : std::optional<uint8_t>(*target->sub));
    if (e->access == values::Access::ReadOnly || e->access == values::Access::Const)
        stop(values::kExitBadInput,
             where + " is " + (e->access == values::Access::Const ? "constant" : "read-only") + "; nothing was sent");
    auto bytes = values::parseValue(*e, m_shot.value, &error);
    if (!bytes)
        stop(values::kExitBadInput, where + ": " + error + "; nothing was sent");
    if (auto failure = m_device->write(target->object->number, *target->sub, *bytes))
        throw Stop{*failure};
    values::Reading written =
        values::makeReading(m_device->catalogSoFar(), target->object->number, *target->sub, *bytes);
    if (m_shot.json) {
        json doc = head();
        doc["written"] = values::readingJson(written);
        document(doc);
    } else {
        print(values::readingLines({written}).front() + "  (written)");
    }
}

void Run::dumpDirectory() {
    const std::string file = absolute(!m_shot.xml.empty() ? m_shot.xml : m_shot.dcf);
    if (!m_shot.xml.empty() || !m_shot.dcf.empty()) {
        const char* method = m_shot.xml.empty() ? "ExportDCF" : "SaveXML";
        const long long rc = m_session->integer(method, {QString::fromStdString(file)});
        if (rc != 0)
            stop(values::kExitRefused, "cannot write " + file + " (" + method + " " + std::to_string(rc) + ")");
        if (m_shot.json) {
            json doc = head();
            doc["file"] = file;
            doc["format"] = m_shot.xml.empty() ? "dcf" : "xml";
            document(doc);
        } else {
            print("wrote " + file);
        }
        return;
    }
    printReadings(values::dump(*m_device));
}

void Run::load() {
    std::string error;
    auto file = values::readLoadFile(absolute(m_shot.file), static_cast<uint8_t>(m_shot.node.value_or(0)), &error);
    if (!file)
        stop(values::kExitBadInput, error);
    if (file->family && *file->family != m_family)
        stop(values::kExitBadInput, m_shot.file + " is a " + values::familyName(*file->family) + " file; the node is " +
                                        values::familyName(m_family));
    const values::LoadPlan plan = values::planLoad(m_device->catalog(), *file);
    if (!plan.invalid.empty()) {
        std::string list;
        for (const values::Skipped& s : plan.invalid)
            list += (list.empty() ? "" : "; ") + s.address + ": " + s.reason;
        stop(values::kExitBadInput,
             m_shot.file + " holds values that are no values of their elements (" + list + "); nothing was sent");
    }
    const values::LoadReport report = values::runLoad(*m_device, plan);
    if (m_shot.json) {
        json doc = head();
        doc["file"] = file->path;
        doc["format"] = file->format;
        doc["written"] = json::array();
        for (const values::Reading& r : report.written)
            doc["written"].push_back(values::readingJson(r));
        doc["skipped"] = json::array();
        for (const values::Skipped& s : report.skipped)
            doc["skipped"].push_back(values::skippedJson(s));
        doc["refused"] = json::array();
        for (const auto& [r, f] : report.refused) {
            json item = values::readingJson(r);
            item["error"] = values::failureJson(f);
            doc["refused"].push_back(item);
        }
        if (report.stopped)
            doc["stopped"] = values::failureJson(*report.stopped);
        document(doc);
    } else {
        for (const std::string& line : values::readingLines(report.written))
            print("written  " + line);
        for (const values::Skipped& s : report.skipped)
            print("skipped  " + s.address + "  " + s.reason);
        for (const auto& [r, f] : report.refused)
            print("refused  " + r.address() + "  " + values::failureText(f));
        print(std::to_string(report.written.size()) + " written, " + std::to_string(report.skipped.size()) +
              " skipped, " + std::to_string(report.refused.size()) + " refused");
    }
    if (report.stopped)
        throw Stop{*report.stopped};
    if (!report.refused.empty())
        stop(values::kExitRefused, std::to_string(report.refused.size()) + " of " + std::to_string(plan.writes.size()) +
                                       " values were refused by the device");
}

int Run::watch() {
    const auto elements = elementsOf(m_shot.objects);
    QElapsedTimer clock;
    clock.start();
    const int period = static_cast<int>(m_shot.periodMs.value_or(kWatchPollMs));
    std::vector<values::Bytes> last;
    uint32_t lines = 0;
    for (;;) {
        const qint64 began = clock.elapsed();
        std::vector<values::Reading> now;
        for (const auto& [number, sub] : elements)
            now.push_back(readNow(number, sub));
        std::vector<values::Bytes> bytes;
        for (const values::Reading& r : now)
            bytes.push_back(r.bytes);
        // With --period a line each period; without, a line per change.
        if (m_shot.periodMs || bytes != last) {
            last = bytes;
            values::joinCharacterArrays(now);
            const QDateTime at = QDateTime::currentDateTimeUtc();
            if (m_shot.json) {
                json doc = head();
                doc["time"] = at.toString(Qt::ISODateWithMs).toStdString();
                doc["elapsed_ms"] = began;
                doc["values"] = json::array();
                for (const values::Reading& r : now)
                    doc["values"].push_back(values::readingJson(r));
                document(doc);
            } else {
                std::string line = at.toLocalTime().toString(QStringLiteral("HH:mm:ss.zzz")).toStdString();
                for (const values::Reading& r : now)
                    line += "  " + r.address() + " " + values::formatValue(r.type, r.bytes);
                print(line);
            }
            if (m_shot.count && ++lines >= *m_shot.count)
                return values::kExitDone;
        }
        const qint64 next = began + period;
        if (!m_session->pump(static_cast<int>(std::max<qint64>(1, next - clock.elapsed()))))
            stop(values::kExitInterrupted, "interrupted");
    }
}

void Run::nmt() {
    const uint8_t command = *values::nmtCommand(m_shot.nmt);
    if (!m_session->has("SendNmtCommand"))
        stop(values::kExitRefused, "the control cannot send NMT commands (it has no SendNmtCommand)");
    const long long rc = m_session->integer("SendNmtCommand", {*m_shot.node, command});
    if (rc != 0)
        stop(values::kExitRefused, "the master did not send " + m_shot.nmt + " to node " +
                                       std::to_string(*m_shot.node) + " (SendNmtCommand " + std::to_string(rc) + ")");
    if (m_shot.json) {
        json doc = head();
        doc["nmt"] = m_shot.nmt;
        doc["sent"] = true;
        document(doc);
    } else {
        print("node " + std::to_string(*m_shot.node) + ": " + m_shot.nmt + " sent");
    }
}

// The supervision hears the node first at its first guarding answer or
// heartbeat, which may come after the reads of a quick run: waited for,
// bounded by a few guard times. The master card tells no state: no wait.
int Run::slaveNmtState() {
    constexpr qint64 kFirstReportMs = 3000;
    constexpr int kMasterCard = 8;
    QElapsedTimer waited;
    waited.start();
    int state = static_cast<int>(m_session->integer("GetSlaveNmtState"));
    while (state == -1 && m_bus != kMasterCard && waited.elapsed() < kFirstReportMs) {
        if (!m_session->pump(20))
            stop(values::kExitInterrupted, "interrupted");
        state = static_cast<int>(m_session->integer("GetSlaveNmtState"));
    }
    return state;
}

void Run::info() {
    json doc = head();
    std::vector<values::Reading> readings;
    auto tryRead = [&](uint16_t number, std::optional<uint8_t> only) {
        values::Address a;
        a.form = m_family == values::Family::CANopen ? values::Address::Form::Index : values::Address::Form::Pnu;
        a.number = number;
        a.sub = only;
        a.text = values::formatAddress(m_family, number, only);
        std::string error;
        auto target = m_device->resolve(a, &error);
        if (!target)
            return;
        for (uint8_t sub : values::elementsOf(*m_device, *target))
            readings.push_back(readNow(number, sub));
    };
    json identity = json::object();
    if (m_family == values::Family::CANopen) {
        for (uint16_t n : {0x1000, 0x1001, 0x1008, 0x1009, 0x100A})
            tryRead(n, 0);
        for (uint8_t s = 1; s <= 4; ++s)
            tryRead(0x1018, s);
        const std::map<uint32_t, const char*> fields = {
            {0x100000, "device_type"},      {0x100100, "error_register"},   {0x100800, "device_name"},
            {0x100900, "hardware_version"}, {0x100A00, "software_version"}, {0x101801, "vendor_id"},
            {0x101802, "product_code"},     {0x101803, "revision_number"},  {0x101804, "serial_number"}};
        for (const values::Reading& r : readings)
            if (auto it = fields.find(static_cast<uint32_t>(r.number) << 8 | r.sub); it != fields.end())
                identity[it->second] = values::jsonValue(r.type, r.bytes);
    } else {
        for (uint16_t n : {964, 965, 975, 947})
            tryRead(n, std::nullopt);
        values::joinCharacterArrays(readings);
        for (const values::Reading& r : readings) {
            const json v = values::jsonValue(r.type, r.bytes);
            if (r.number == 964)
                identity["identification"].push_back(v);
            else if (r.number == 965)
                identity["profile"] = v;
            else if (r.number == 975)
                identity["object_identification"].push_back(v);
            else if (r.number == 947 && r.sub == 0)
                identity["fault"] = v;
        }
    }
    // The drive's state as the directory tells it: "Comm State ... DSP402:
    // <state>" of a CANopen drive, the state machine's text of a PROFIdrive
    // drive.
    std::string state = m_session->text("GetDriveStateAsString");
    if (const size_t at = state.find("DSP402: "); at != std::string::npos)
        state = state.substr(at + 8);
    state = values::oneLine(state);
    doc["identity"] = identity;
    doc["drive_state"] = state;
    // The NMT state the node last reported to the master's supervision;
    // null while unknown (nothing heard yet, or the master card).
    const char* nmtState = nullptr;
    if (m_family == values::Family::CANopen) {
        if (m_session->has("GetSlaveNmtState"))
            nmtState = values::nmtStateName(slaveNmtState());
        doc["nmt_state"] = nmtState ? json(nmtState) : json(nullptr);
    }
    doc["values"] = json::array();
    for (const values::Reading& r : readings)
        doc["values"].push_back(values::readingJson(r));
    if (m_shot.json) {
        document(doc);
        return;
    }
    for (const std::string& line : values::readingLines(readings))
        print(line);
    print("drive state: " + (state.empty() ? std::string("-") : state));
    if (m_family == values::Family::CANopen)
        print(std::string("nmt state: ") + (nmtState ? nmtState : "unknown"));
}

// ----- lss -----

// The identity of a configured node, as the bus scan's identity text of
// it tells it. The scan needs a directory, and a directory owns the port
// the services need: the control that scanned is given up again.
values::LssIdentity Run::identityOfNode(int node) {
    createControl();
    startBus();
    awaitSelection();
    const std::vector<int> found = foundDevices();
    if (std::find(found.begin(), found.end(), node) == found.end()) {
        std::string list;
        for (int n : found)
            list += (list.empty() ? "" : ", ") + std::to_string(n);
        stop(values::kExitNoDevice, "node " + std::to_string(node) + " did not answer the scan" +
                                        (list.empty() ? std::string() : " (found: " + list + ")"));
    }
    const auto kv = keyValues(m_session->text("GetDeviceDiagnostics", {node}));
    const auto vendor = hexValue(kv, "VendorID"), product = hexValue(kv, "ProductCode"),
               revision = hexValue(kv, "RevisionNumber"), serial = hexValue(kv, "SerialNumber");
    if (!vendor || !product || !revision || !serial)
        stop(values::kExitRefused, "node " + std::to_string(node) +
                                       " did not tell its whole identity (0x1018:1-4): name the device as "
                                       "VENDOR:PRODUCT:REVISION:SERIAL");
    m_watcher.reset();
    m_session.reset();
    m_control.reset();
    return values::LssIdentity{*vendor, *product, *revision, *serial};
}

// `new`: the one device without a node id the Fastscan finds.
values::LssIdentity Run::onlyNewDevice() {
    const int found = static_cast<int>(m_session->integer("LssFastscan"));
    if (auto f = values::lssFailure(values::LssService::Fastscan, found))
        throw Stop{*f};
    if (found == 0)
        stop(values::kExitNoDevice, "no device without a node id answered the Fastscan");
    if (found > 1)
        stop(values::kExitBadInput, std::to_string(found) +
                                        " devices without a node id answered: name one as "
                                        "VENDOR:PRODUCT:REVISION:SERIAL (lss scan lists them); nothing was configured");
    return foundIdentity(0);
}

// The identity of the index-th device the last Fastscan found.
values::LssIdentity Run::foundIdentity(int index) {
    values::LssIdentity id;
    uint32_t* parts[] = {&id.vendor, &id.product, &id.revision, &id.serial};
    for (int field = 0; field < 4; ++field)
        *parts[field] = static_cast<uint32_t>(m_session->integer("LssGetIdentity", {index, field}));
    return id;
}

// One service to one device; the identity goes bit for bit as the
// automation interface's signed 32-bit numbers.
int Run::lssCall(values::LssService service, const char* method, const values::LssIdentity& device, QVariantList more) {
    QVariantList args = {static_cast<int>(device.vendor), static_cast<int>(device.product),
                         static_cast<int>(device.revision), static_cast<int>(device.serial)};
    args.append(more);
    const int result = static_cast<int>(m_session->integer(method, args));
    if (m_session->interrupted())
        stop(values::kExitInterrupted, "interrupted");
    if (auto f = values::lssFailure(service, result)) {
        f->message = "lss " + m_shot.lss + " " + values::lssIdentityText(device) + ": " + f->message;
        throw Stop{*f};
    }
    return result;
}

void Run::lss() {
    std::optional<values::LssIdentity> device;
    if (m_shot.lssTarget && m_shot.lssTarget->kind == LssTarget::Kind::Node)
        device = identityOfNode(m_shot.lssTarget->node);
    createControl();
    // The services start at the bit rate the registry remembers; --bitrate
    // names it for this run.
    if (m_shot.bitrate)
        setBitRate(*m_shot.bitrate);
    m_session->call("LoadRegistrySettings");

    json doc = head();
    doc["service"] = m_shot.lss;
    if (m_shot.lss == "scan") {
        const int found = static_cast<int>(m_session->integer("LssFastscan"));
        if (auto f = values::lssFailure(values::LssService::Fastscan, found))
            throw Stop{*f};
        doc["devices"] = json::array();
        std::vector<std::string> lines;
        for (int i = 0; i < found; ++i) {
            const values::LssIdentity id = foundIdentity(i);
            doc["devices"].push_back(values::lssIdentityJson(id));
            lines.push_back(values::lssIdentityText(id));
        }
        if (m_shot.json)
            document(doc);
        else if (lines.empty())
            m_context.err("tamsel-cli: no device without a node id answered the Fastscan");
        for (const std::string& line : m_shot.json ? std::vector<std::string>() : lines)
            print(line);
        return;
    }
    if (!device)
        device = m_shot.lssTarget->kind == LssTarget::Kind::New ? onlyNewDevice() : m_shot.lssTarget->identity;
    json target = values::lssIdentityJson(*device);
    if (m_shot.lssTarget->kind == LssTarget::Kind::Node)
        target["node"] = m_shot.lssTarget->node;
    doc["device"] = target;
    std::string line = values::lssIdentityText(*device);
    if (m_shot.lss == "set-node") {
        lssCall(values::LssService::ConfigureNodeId, "LssConfigureNodeId", *device,
                {static_cast<int>(*m_shot.lssValue)});
        doc["node_id"] = *m_shot.lssValue;
        line += "  node id " + std::to_string(*m_shot.lssValue);
    } else if (m_shot.lss == "set-bitrate") {
        lssCall(values::LssService::ConfigureBitRate, "LssConfigureBitRate", *device,
                {static_cast<int>(*values::bitRateIndex(*m_shot.lssValue))});
        doc["bitrate"] = *m_shot.lssValue;
        line += "  bit rate " + std::to_string(*m_shot.lssValue) + " kbit/s";
    } else if (m_shot.lss == "inquire") {
        const int node = lssCall(values::LssService::Inquire, "LssInquireNodeId", *device);
        doc["node_id"] = node == 255 ? json(nullptr) : json(node);
        line += node == 255 ? std::string("  no node id") : "  node id " + std::to_string(node);
    }
    if (m_shot.lss == "store" || m_shot.store)
        lssCall(values::LssService::Store, "LssStore", *device);
    if (m_shot.lss != "inquire")
        doc["stored"] = m_shot.lss == "store" || m_shot.store;
    if (m_shot.lss == "store" || m_shot.store)
        line += "  stored";
    else if (m_shot.lss == "set-bitrate")
        line += "  (not stored: the device takes it when stored and started again)";
    if (m_shot.json)
        document(doc);
    else
        print(line);
}

} // namespace

int runOneShot(OneShot shot, const OneShotContext& context) {
    Run run(std::move(shot), context);
    return run.run();
}

} // namespace cli
