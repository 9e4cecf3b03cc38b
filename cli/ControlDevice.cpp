/*
 * Gives the control's running directory the shape of a values::Device. entries() lists the
 * directory once and caches it. held() reads an element's current bytes by switching the parameter
 * to display format 3 and parsing that text. read() and write() start a transfer and then wait for
 * its OnItemStateChanged event for at most m_transferMs. A PROFIdrive parameter is described from
 * the drive's own description columns, either on demand through resolve() or all at once through
 * catalog(). processData() decides and caches whether a parameter travels cyclically, and read()
 * and write() check it before asking for any transfer.
 */
#include "cli/ControlDevice.h"

#include <cstdlib>

namespace cli {

using values::Failure;

// m_runningFrom keeps the event count at construction, so read() can later look for process data
// heard from this point on.
ControlDevice::ControlDevice(ControlSession& session, values::Family family, values::Catalog dataSheet, int transferMs)
    : m_session(session), m_family(family), m_catalog(std::move(dataSheet)), m_transferMs(transferMs),
      m_runningFrom(session.eventCount()) {}

// The directory is queried only on the first call, and m_counts marks that it was. A number the
// control lists twice keeps its first count, so m_entries holds each number once, in listing
// order.
std::vector<std::pair<uint16_t, uint16_t>> ControlDevice::entries() {
    if (!m_counts) {
        m_counts.emplace();
        const long long n = m_session.integer("GetNumberOfParameters");
        for (long long i = 0; i < n; ++i) {
            const auto number = static_cast<uint16_t>(m_session.integer("GetParamNumber", {QVariant::fromValue(i)}));
            const auto count = static_cast<uint16_t>(m_session.integer("GetParamNumberOfElements", {pnu(number)}));
            if (m_counts->emplace(number, count).second)
                m_entries.emplace_back(number, count);
        }
    }
    return m_entries;
}

// Calls entries() first so m_counts exists. An unknown number, or a sub at or past the element
// count, gives nothing. A count of 0 still admits sub 0: max(0, 1) is 1, so only sub 0 passes.
std::optional<values::Bytes> ControlDevice::held(uint16_t number, uint8_t sub) {
    entries();
    auto it = m_counts->find(number);
    if (it == m_counts->end() || sub >= std::max<uint16_t>(it->second, 1))
        return std::nullopt;
    // Display format 3 shows every byte of the element, however long, as
    // " 0xNN" in storage order.
    if (m_showsBytes.insert(number).second)
        m_session.call("SetParamDisplayFormat", {pnu(number), 3});
    // Each "0x" starts one byte, read from the two characters after it: " 0x12 0x0A" gives {0x12,
    // 0x0A}. Text without any "0x" gives an empty byte vector, not nothing.
    const std::string text = m_session.text("GetParamValueAsString", {pnu(number), sub});
    values::Bytes bytes;
    for (size_t at = text.find("0x"); at != std::string::npos; at = text.find("0x", at + 2))
        bytes.push_back(static_cast<uint8_t>(std::strtoul(text.substr(at + 2, 2).c_str(), nullptr, 16)));
    return bytes;
}

// The data sheet wins. Otherwise only a PROFIdrive parameter with a non-negative GetParamIndex is
// described from the drive; anything else gives null. The new object is stored in m_catalog, so
// later calls return at the first check.
const values::Object* ControlDevice::describe(uint16_t number) {
    if (const values::Object* known = m_catalog.find(number))
        return known;
    if (m_family != values::Family::PROFIdrive || m_session.integer("GetParamIndex", {pnu(number)}) < 0)
        return nullptr;
    // The description columns: 1 name, 6 the identifier ("0x%04x": data
    // type in the low byte, 0x0200 read-only, 0x2000 reset only, 0x4000
    // array), 8 and 9 the limits ("%d" of the 32-bit fields) in display
    // format 0.
    m_session.call("SetParamDisplayFormat", {pnu(number), 0});
    // Format 0 replaces held()'s format 3. Forgetting the number makes the next held() set format
    // 3 again before it parses.
    m_showsBytes.erase(number);
    auto column = [&](int c) { return m_session.text("GetParamDescrAsString", {pnu(number), c}); };
    values::Object o;
    o.number = number;
    o.name = column(1);
    // Worked example: a column 6 of "0x4207" has the array bit, so objectType is 8; it has 0x0200,
    // so access is ReadOnly; and its data type comes from the low byte, 0x07.
    const unsigned id = static_cast<unsigned>(std::strtoul(column(6).c_str(), nullptr, 16));
    const auto count = static_cast<uint16_t>(m_session.integer("GetParamNumberOfElements", {pnu(number)}));
    o.objectType = (id & 0x4000) ? 8 : 7;
    values::Element e;
    e.type = values::profidriveType(id & 0xFF);
    e.access = (id & (0x0200 | 0x2000)) ? values::Access::ReadOnly : values::Access::ReadWrite;
    if (values::isInteger(e.type)) {
        // A limit is read as a signed long and written again in the element's type. For an
        // unsigned type it passes through uint32_t, so "-1" becomes "4294967295".
        const auto asType = [&](const std::string& text) {
            const long v = std::strtol(text.c_str(), nullptr, 10);
            return e.type.kind == values::Kind::Signed ? std::to_string(v) : std::to_string(static_cast<uint32_t>(v));
        };
        e.low = asType(column(8));
        e.high = asType(column(9));
    }
    // One element per sub, and at least one even when the count is 0. There are never more than
    // 256, since a sub is a uint8_t: a count of 300 gives subs 0 to 255.
    for (uint16_t s = 0; s < std::min<uint16_t>(std::max<uint16_t>(count, 1), 256); ++s) {
        e.sub = static_cast<uint8_t>(s);
        o.elements.push_back(e);
    }
    // The object was moved into the catalog, so the pointer is looked up again there.
    m_catalog.put(std::move(o));
    return m_catalog.find(number);
}

// For PROFIdrive, the first call describes every listed parameter and then sets m_described, so
// later calls skip that work. For CANopen the data sheet catalog is returned unchanged.
const values::Catalog& ControlDevice::catalog() {
    if (m_family == values::Family::PROFIdrive && !m_described) {
        for (const auto& [number, count] : entries()) {
            (void)count;
            describe(number);
        }
        m_described = true;
    }
    return m_catalog;
}

// For PROFIdrive, a name can only be matched once every parameter is described, while a PNU needs
// only its own parameter. Any other address form resolves against what is described so far.
std::optional<values::Catalog::Target> ControlDevice::resolve(const values::Address& address, std::string* error) {
    if (m_family == values::Family::PROFIdrive) {
        if (address.form == values::Address::Form::Name)
            catalog();
        else if (address.form == values::Address::Form::Pnu)
            describe(address.number);
    }
    return m_catalog.resolve(address, error);
}

// Matches only OnItemStateChanged events with two arguments that name this number and whose low
// state byte is `done` or 1. For CANopen the high byte must also equal the sub. The result is that
// low byte: state 0x0302 for sub 3 gives 2.
std::optional<int> ControlDevice::awaitItem(size_t from, uint16_t number, uint8_t sub, int done) {
    const bool bySub = m_family == values::Family::CANopen;
    auto fired = m_session.waitEvent(
        from,
        [&](const ControlSession::Fired& f) {
            if (f.name != QLatin1String("OnItemStateChanged") || f.args.size() != 2)
                return false;
            const unsigned state = static_cast<uint16_t>(f.args[1].toInt());
            const unsigned code = state & 0xFF;
            return static_cast<uint16_t>(f.args[0].toInt()) == number &&
                   (code == static_cast<unsigned>(done) || code == 1) && (!bySub || (state >> 8) == sub);
        },
        m_transferMs);
    if (!fired)
        return std::nullopt;
    return static_cast<uint16_t>(fired->args[1].toInt()) & 0xFF;
}

// With a state, the error event came, so the control's status text explains the failure. Without
// one, the session's interrupt flag tells an interrupt from a timeout. The timeout is given in
// whole seconds: 2500 ms reads "2 s".
Failure ControlDevice::transferFailure(const std::string& what, std::optional<int> state) {
    const std::string status = m_session.text("GetStatusText");
    if (state)
        return values::failureFromStatus(m_family, status, what);
    Failure f;
    if (m_session.interrupted()) {
        f.exitCode = values::kExitInterrupted;
        f.message = what + ": interrupted";
        return f;
    }
    f.exitCode = values::kExitNoDevice;
    f.message = what + ": no answer within " + std::to_string(m_transferMs / 1000) + " s";
    f.codeText = values::oneLine(status);
    return f;
}

// Cached per number. The first call asks the control whether the master reads or writes the
// parameter cyclically.
ControlDevice::ProcessData ControlDevice::processData(uint16_t number) {
    auto known = m_processData.find(number);
    if (known != m_processData.end())
        return known->second;
    ProcessData p;
    p.fromDevice = m_session.call("IsCyclicReadByMaster", {pnu(number)}).toBool();
    p.toDevice = m_session.call("IsCyclicWriteByMaster", {pnu(number)}).toBool();
    // A CANopen object in the PDO mapping: description column 11 names its
    // PDOs ("Sub 1: TPDO0 / Sub 1: TPDO1").
    if (m_family == values::Family::CANopen) {
        const std::string pdos = m_session.text("GetParamDescrAsString", {pnu(number), 11});
        p.fromDevice = p.fromDevice || pdos.find("TPDO") != std::string::npos;
        p.toDevice = p.toDevice || pdos.find("RPDO") != std::string::npos;
    }
    m_processData[number] = p;
    return p;
}

// Process data sent by the device waits at most 500 ms for a state 0 event since m_runningFrom. It
// then returns the held bytes whether or not such an event came.
values::Device::ReadResult ControlDevice::read(uint16_t number, uint8_t sub) {
    ReadResult r;
    // What the drive sends as process data is current without a request
    // (and a request for it would never be served).
    if (processData(number).fromDevice) {
        // What the start-up read may predate the node's start; the first
        // process data since then tell the value (a bounded wait: a PDO
        // sent only on change may never come).
        constexpr int kFirstPdoMs = 500;
        m_session.waitEvent(
            m_runningFrom,
            [&](const ControlSession::Fired& f) {
                return f.name == QLatin1String("OnItemStateChanged") && f.args.size() == 2 &&
                       static_cast<uint16_t>(f.args[0].toInt()) == number && (f.args[1].toInt() & 0xFF) == 0;
            },
            kFirstPdoMs);
        r.bytes = held(number, sub);
        return r;
    }
    m_session.call("SetParamSelectedSubindex", {pnu(number), sub});
    // The position is taken before RequestUpdate, so an event fired during that call is still
    // found.
    const size_t from = m_session.eventCount();
    m_session.call("RequestUpdate", {pnu(number)});
    const std::optional<int> state = awaitItem(from, number, sub, 2);
    if (state && *state == 2) {
        r.bytes = held(number, sub);
        return r;
    }
    // Reached on state 1 or on no event at all.
    r.failure = transferFailure("reading " + values::formatAddress(m_family, number, sub) + " failed", state);
    return r;
}

// Refusals come in this order: an element the device sends as process data, then an element the
// directory lacks, then a failed transfer.
std::optional<Failure> ControlDevice::write(uint16_t number, uint8_t sub, const values::Bytes& bytes) {
    const std::string address = values::formatAddress(m_family, number, sub);
    auto refuse = [&](int exitCode, const std::string& why) {
        Failure f;
        f.exitCode = exitCode;
        f.message = address + ": " + why;
        return f;
    };
    const ProcessData pdo = processData(number);
    if (pdo.fromDevice)
        return refuse(values::kExitBadInput, "the device sends it as process data; it cannot be written");
    const std::optional<values::Bytes> current = held(number, sub);
    if (!current)
        return refuse(values::kExitBadInput, "the directory holds no such element");
    m_session.call("SetParamSelectedSubindex", {pnu(number), sub});
    const size_t from = m_session.eventCount();
    const size_t n = bytes.size();
    // Equal lengths of 1, 2 or 4 bytes go through SetParamValue as the bytes decoded as an
    // unsigned integer. Any other case needs SetParamValueBytes with hex text, and a nonzero
    // return there is reported as a length mismatch.
    if (current->size() == n && (n == 1 || n == 2 || n == 4)) {
        m_session.call(
            "SetParamValue",
            {pnu(number), sub, QVariant::fromValue<qlonglong>(static_cast<qlonglong>(values::decodeUnsigned(bytes)))});
    } else {
        if (!m_session.has("SetParamValueBytes"))
            return refuse(values::kExitRefused,
                          "the control cannot write " + std::to_string(n) + " bytes (it has no SetParamValueBytes)");
        const long long rc = m_session.integer("SetParamValueBytes",
                                               {pnu(number), sub, QString::fromStdString(values::hexBytes(bytes))});
        if (rc != 0)
            return refuse(values::kExitBadInput, "the element holds " + std::to_string(current->size()) +
                                                     " bytes; the value has " + std::to_string(n));
    }
    // A value the CANopen master sends cyclically goes out with the next
    // process data; no transfer of its own reports it. The PROFIdrive
    // master writes such a parameter in its next cyclic pass and reports
    // that write like any other, so it is awaited: a run that ended first
    // would never send it.
    if (pdo.toDevice && m_family == values::Family::CANopen) {
        // Delivers only what is already queued; it does not wait for the cyclic send.
        m_session.pump(0);
        return std::nullopt;
    }
    // A write is done at item state 0, unlike a read, which is done at state 2.
    const std::optional<int> state = awaitItem(from, number, sub, 0);
    if (state && *state == 0)
        return std::nullopt;
    return transferFailure("writing " + address + " failed", state);
}

} // namespace cli
