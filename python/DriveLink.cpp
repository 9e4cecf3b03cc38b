#include "python/DriveLink.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <algorithm>
#include <filesystem>
#include <map>

#include "cli/CommandLine.h"
#include "cli/ControlDevice.h"
#include "cli/ControlSession.h"
#include "cli/values/Load.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "python/HostControl.h"
#include "settings/Settings.h"
#include "ui/ControlLoader.h"

namespace pyhost {
namespace {

// A start-up reading values that hears of no value for this long has
// stopped at a failed read (the directory stays where it failed).
constexpr int kStallMs = 10000;

std::string absolute(const std::string& path) {
    std::error_code ec;
    std::filesystem::path p(path);
    return p.is_absolute() ? p.string() : std::filesystem::absolute(p, ec).lexically_normal().string();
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

QVariant number(long long n) { return QVariant::fromValue<qlonglong>(n); }

} // namespace

DriveLink::DriveLink(HostControl& control, LinkOptions options) : m_control(control), m_options(std::move(options)) {}

DriveLink::~DriveLink() {
    m_device.reset();
    m_profile.restore();
}

void DriveLink::fail(const values::Failure& failure) {
    CallFailure f(values::failureText(failure));
    f.abortCode = failure.sdoAbortCode;
    if (failure.profidriveError)
        f.number = *failure.profidriveError;
    f.interrupted = failure.exitCode == values::kExitInterrupted;
    throw f;
}

void DriveLink::failTransfer(const values::Failure& failure, uint16_t number) {
    CallFailure f(values::failureText(failure));
    f.abortCode = failure.sdoAbortCode;
    f.interrupted = failure.exitCode == values::kExitInterrupted;
    // The tool's own number for the element's failure: the PROFIdrive
    // error value, else what the directory records for the element.
    if (failure.profidriveError)
        f.number = *failure.profidriveError;
    else if (!f.interrupted)
        f.number = m_control.session().integer("GetParamError", {QVariant::fromValue<qlonglong>(number)});
    throw f;
}

void DriveLink::fail(const std::string& text) {
    values::Failure f;
    f.message = text;
    fail(f);
}

std::string DriveLink::libraryFolder() const {
    plat::RegistryStore store(plat::RegistryStore::defaultPath());
    if (auto v = store.query(settings::kDirectoriesKey, settings::kLibDir); v && !v->str.empty())
        return v->str;
    return {};
}

std::vector<std::string> DriveLink::dataSheetFolders() const {
    plat::RegistryStore store(plat::RegistryStore::defaultPath());
    std::vector<std::string> folders = {plat::dataHome() + "/tamsel/eds"};
    if (auto v = store.query(settings::kDirectoriesKey, settings::kAppDir); v && !v->str.empty())
        folders.push_back(v->str + "/eds");
    return folders;
}

// A CAN adapter named for this session: the CAN port library reads its
// choice from DUZUVA.INI, so the session gets a Windows folder of its own
// with a copy of the user's profile that names the adapter.
void DriveLink::usePrivateProfile() {
    std::string error;
    auto adapter = values::parseCanAdapter(m_options.can, &error);
    if (!adapter)
        fail(error);
    if (const std::string why = m_profile.use(*adapter, libraryFolder(), "tamsel-python"); !why.empty())
        fail(why);
}

void DriveLink::start() {
    cli::OneShot shot;
    shot.command = "info";
    shot.node = m_options.node;
    shot.bitrate = m_options.bitrate;
    shot.eds = m_options.eds;
    std::string error;
    if (!m_options.can.empty()) {
        shot.bus = cli::BusChoice::Can;
        shot.can = values::parseCanAdapter(m_options.can, &error);
        if (!shot.can)
            fail(error);
    } else if (m_options.card) {
        shot.bus = cli::BusChoice::Card;
    } else if (!m_options.serial.empty()) {
        shot.bus = cli::BusChoice::Serial;
        shot.serial = m_options.serial;
        if (m_options.baud)
            shot.baud = m_options.baud;
    } else if (m_options.profibus) {
        shot.bus = cli::BusChoice::Profibus;
        shot.profibus = m_options.profibus;
    }
    plat::RegistryStore store(plat::RegistryStore::defaultPath());
    int remembered = 0;
    if (auto v = store.query(settings::kRecentKey, settings::kBusInterface); v && v->type == plat::RegType::Dword)
        remembered = static_cast<int>(v->dword & 0xFF);
    auto bus = cli::settleBus(shot, remembered, &error);
    if (!bus)
        fail(error);
    m_bus = *bus;
    m_options.node = shot.node;
    m_family = (m_bus == 7 || m_bus == 8) ? values::Family::CANopen : values::Family::PROFIdrive;
    if (m_family == values::Family::CANopen && !m_options.eds.empty()) {
        m_sheet = values::readDataSheet(absolute(m_options.eds), &error);
        if (!m_sheet)
            fail(error);
    }
    if (shot.can)
        usePrivateProfile();

    // As the one-shot commands: the bus scan asks every node id at once
    // (an option of this process only).
    if (controlloader::ControlLibrary* library = QtHost::instance().library(error))
        library->setOption(settings::kFastScan, 1);
    cli::ControlSession& session = m_control.session();
    session.call("SetLanguageEnglish");
    if (m_family == values::Family::CANopen) {
        std::optional<uint32_t> kbit = shot.bitrate;
        if (!kbit)
            if (auto v = store.query(settings::kRecentKey, settings::kBaudrate); v && v->type == plat::RegType::Dword)
                kbit = values::bitRateOf(static_cast<uint8_t>(v->dword & 0xFF));
        if (kbit && session.integer("SetCANBitRate", {number(*kbit)}) != 0)
            fail("the control refused the bit rate " + std::to_string(*kbit) + " kbit/s");
        session.call("UseNewSettings");
    } else if (m_bus == 9) {
        session.call("SetSerialInterface", {QString::fromStdString(shot.serial), number(shot.baud.value_or(9600))});
    }
    session.call("SelectBusInterface", {m_bus});
    session.call("Start");
    if (session.integer("GetState") < 0)
        fail("bus interface " + std::to_string(m_bus) + " cannot be started by this control");

    if (m_bus != 9) {
        awaitSelection();
        std::vector<int> found;
        const long long n = session.integer("GetNumberOfDevices");
        for (long long i = 0; i < n; ++i)
            found.push_back(static_cast<int>(static_cast<uint16_t>(session.integer("GetDevice", {number(i)}))));
        const int node = *m_options.node;
        if (std::find(found.begin(), found.end(), node) == found.end()) {
            std::string list;
            for (int f : found)
                list += (list.empty() ? "" : ", ") + std::to_string(f);
            values::Failure f;
            f.exitCode = values::kExitNoDevice;
            f.message = std::string(m_family == values::Family::CANopen ? "node " : "address ") + std::to_string(node) +
                        " did not answer the scan" + (list.empty() ? std::string() : " (found: " + list + ")");
            fail(f);
        }
        if (m_family == values::Family::CANopen) {
            if (!m_sheet) {
                const auto identity = keyValues(session.text("GetDeviceDiagnostics", {node}));
                const auto name = identity.find("DeviceName");
                std::optional<uint32_t> revision;
                if (auto r = identity.find("RevisionNumber"); r != identity.end())
                    if (auto v = values::dataSheetNumber(r->second); v && *v <= 0xFFFFFFFFu)
                        revision = static_cast<uint32_t>(*v);
                const std::vector<std::string> folders = dataSheetFolders();
                std::optional<std::string> path;
                if (name != identity.end())
                    path = values::findDataSheet(folders, name->second, revision);
                if (!path)
                    fail("no data sheet for \"" + (name == identity.end() ? std::string() : name->second) + "\" in " +
                         folders.front() + " or the application folder: give one with eds=");
                m_sheet = values::readDataSheet(*path, &error);
                if (!m_sheet)
                    fail(error);
            }
            m_control.prompts().queue({plat::HeadlessPrompts::Answer::File, m_sheet->path});
        }
        session.call("SetDevice", {node});
    }
    awaitRunning();
    m_device = std::make_unique<cli::ControlDevice>(
        session, m_family, m_sheet ? m_sheet->catalog : values::Catalog(values::Family::PROFIdrive),
        m_options.transferMs);
}

void DriveLink::awaitSelection() {
    cli::ControlSession& session = m_control.session();
    QDeadlineTimer deadline(m_options.scanMs);
    auto isSelect = [](const cli::ControlSession::Fired& f) { return f.name == QLatin1String("OnSelectSlave"); };
    for (;;) {
        if (session.waitEvent(0, isSelect, 100))
            return;
        values::Failure f;
        f.exitCode = values::kExitNoDevice;
        if (session.interrupted()) {
            f.exitCode = values::kExitInterrupted;
            f.message = "interrupted";
            fail(f);
        }
        if (session.integer("GetState") == 3) {
            f.message = "no bus or no device";
            f.codeText = values::oneLine(session.text("GetStatusText"));
            fail(f);
        }
        if (deadline.hasExpired()) {
            f.message = "the bus scan did not end within " + std::to_string(m_options.scanMs / 1000) + " s";
            f.codeText = values::oneLine(session.text("GetStatusText"));
            fail(f);
        }
    }
}

void DriveLink::awaitRunning() {
    cli::ControlSession& session = m_control.session();
    QDeadlineTimer deadline(m_options.startupMs);
    QElapsedTimer quiet;
    quiet.start();
    size_t events = session.eventCount();
    for (;;) {
        const int state = static_cast<int>(session.integer("GetState"));
        if (state == 16)
            return;
        const std::string status = state == 3 || state == 13 ? session.text("GetStatusText") : std::string();
        const bool transferFailed =
            status.find("ErrorCode 0x") != std::string::npos || status.find("Error Value=0x") != std::string::npos;
        if (session.eventCount() != events) {
            events = session.eventCount();
            quiet.restart();
        }
        if (state == 3 ||
            (m_family == values::Family::CANopen && state == 13 && quiet.hasExpired(kStallMs) && transferFailed)) {
            if (transferFailed)
                fail(values::failureFromStatus(m_family, status, "reading the directory failed"));
            values::Failure f;
            f.exitCode = values::kExitNoDevice;
            f.message = "the start-up ended";
            f.codeText = values::oneLine(status);
            fail(f);
        }
        values::Failure f;
        if (session.interrupted()) {
            f.exitCode = values::kExitInterrupted;
            f.message = "interrupted";
            fail(f);
        }
        if (deadline.hasExpired()) {
            f.exitCode = values::kExitNoDevice;
            f.message = "the directory was not read within " + std::to_string(m_options.startupMs / 1000) +
                        " s (state " + std::to_string(state) + ")";
            f.codeText = values::oneLine(session.text("GetStatusText"));
            fail(f);
        }
        session.pump(20);
    }
}

values::Catalog::Target DriveLink::target(const std::string& text) {
    if (!m_device)
        fail("the drive is not connected");
    std::string error;
    auto address = values::parseAddress(text, &error);
    auto found = address ? m_device->resolve(*address, &error) : std::nullopt;
    if (!found) {
        values::Failure f;
        f.exitCode = values::kExitBadInput;
        f.message = error;
        fail(f);
    }
    return *found;
}

values::Json DriveLink::read(const std::string& address) {
    const values::Catalog::Target t = target(address);
    std::vector<values::Reading> readings;
    for (uint8_t sub : values::elementsOf(*m_device, t)) {
        auto r = m_device->read(t.object->number, sub);
        if (r.failure)
            failTransfer(*r.failure, t.object->number);
        if (!r.bytes)
            fail(values::formatAddress(m_family, t.object->number, sub) + ": the directory holds no value");
        readings.push_back(values::makeReading(m_device->catalogSoFar(), t.object->number, sub, std::move(*r.bytes)));
    }
    values::joinCharacterArrays(readings);
    values::Json out = values::Json::array();
    for (const values::Reading& r : readings)
        out.push_back(values::readingJson(r));
    return out;
}

values::Json DriveLink::write(const std::string& address, const std::string& value) {
    const values::Catalog::Target t = target(address);
    const std::string where = values::formatAddress(
        m_family, t.object->number, t.object->isSimple() || !t.sub ? std::nullopt : std::optional<uint8_t>(*t.sub));
    values::Failure refused;
    refused.exitCode = values::kExitBadInput;
    if (!t.sub) {
        refused.message =
            address + " has several elements: name one (" + values::formatAddress(m_family, t.object->number, 1) + ")";
        fail(refused);
    }
    const values::Element* e = t.object->element(*t.sub);
    if (e->access == values::Access::ReadOnly || e->access == values::Access::Const) {
        refused.message =
            where + " is " + (e->access == values::Access::Const ? "constant" : "read-only") + "; nothing was sent";
        fail(refused);
    }
    std::string error;
    auto bytes = values::parseValue(*e, value, &error);
    if (!bytes) {
        refused.message = where + ": " + error + "; nothing was sent";
        fail(refused);
    }
    if (auto failure = m_device->write(t.object->number, *t.sub, *bytes))
        failTransfer(*failure, t.object->number);
    return values::readingJson(values::makeReading(m_device->catalogSoFar(), t.object->number, *t.sub, *bytes));
}

values::Json DriveLink::dump() {
    if (!m_device)
        fail("the drive is not connected");
    values::Json out = values::Json::array();
    for (const values::Reading& r : values::dump(*m_device))
        out.push_back(values::readingJson(r));
    return out;
}

values::Json DriveLink::load(const std::string& path) {
    if (!m_device)
        fail("the drive is not connected");
    std::string error;
    values::Failure bad;
    bad.exitCode = values::kExitBadInput;
    auto file = values::readLoadFile(absolute(path), static_cast<uint8_t>(m_options.node.value_or(0)), &error);
    if (!file) {
        bad.message = error;
        fail(bad);
    }
    if (file->family && *file->family != m_family) {
        bad.message =
            path + " is a " + values::familyName(*file->family) + " file; the drive is " + values::familyName(m_family);
        fail(bad);
    }
    const values::LoadPlan plan = values::planLoad(m_device->catalog(), *file);
    if (!plan.invalid.empty()) {
        std::string list;
        for (const values::Skipped& s : plan.invalid)
            list += (list.empty() ? "" : "; ") + s.address + ": " + s.reason;
        bad.message = path + " holds values that are no values of their elements (" + list + "); nothing was sent";
        fail(bad);
    }
    const values::LoadReport report = values::runLoad(*m_device, plan);
    if (report.stopped)
        fail(*report.stopped);
    values::Json doc;
    doc["file"] = file->path;
    doc["format"] = file->format;
    doc["written"] = values::Json::array();
    for (const values::Reading& r : report.written)
        doc["written"].push_back(values::readingJson(r));
    doc["skipped"] = values::Json::array();
    for (const values::Skipped& s : report.skipped)
        doc["skipped"].push_back(values::skippedJson(s));
    doc["refused"] = values::Json::array();
    for (const auto& [r, f] : report.refused) {
        values::Json item = values::readingJson(r);
        item["error"] = values::failureJson(f);
        doc["refused"].push_back(item);
    }
    return doc;
}

} // namespace pyhost
