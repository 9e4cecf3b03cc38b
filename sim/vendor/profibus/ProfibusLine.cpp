/*
 * Simulates a PROFIBUS line of master boards with DP slaves, each slave backed by a drive model
 * whose parameters are reached by DPV1 read and write and whose process data move in the cyclic
 * exchange. Line owns the Boards and each Board its Slaves; all lock the Line's one mutex, so
 * calls on one line are serialized. Named knobs from the configuration, or set later, simulate
 * failures: each failure path consumes one shot before the normal path runs. processLine builds
 * one Line from the environment's configuration on first use and returns it on later calls.
 */
#include "sim/vendor/profibus/ProfibusLine.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace simpb {

// ---------------------------------------------------------------- knobs

void KnobSet::set(Knob knob) {
    // Clearing first keeps at most one knob per name, so a new setting replaces the old count and
    // arguments.
    clear(knob.name);
    m_knobs.push_back(std::move(knob));
}

void KnobSet::clear(const std::string& name) {
    m_knobs.erase(std::remove_if(m_knobs.begin(), m_knobs.end(), [&](const Knob& k) { return k.name == name; }),
                  m_knobs.end());
}

// A found knob is armed while its count is nonzero; an unknown name is not armed.
bool KnobSet::armed(const std::string& name) const {
    for (const Knob& k : m_knobs)
        if (k.name == name)
            return k.count != 0;
    return false;
}

// A positive count drops by one per firing, e.g. count 2 fires twice and then returns false; a
// negative count is never decremented and fires every time; zero fires no more.
bool KnobSet::consume(const std::string& name, std::vector<uint32_t>* args) {
    for (Knob& k : m_knobs) {
        if (k.name != name)
            continue;
        if (k.count == 0)
            return false;
        if (k.count > 0)
            --k.count;
        if (args)
            *args = k.args;
        return true;
    }
    return false;
}

// ---------------------------------------------------------------- slave

Slave::Slave(Line& line, const SlaveConfig& config, uint8_t masterAddress)
    : m_line(line), m_config(config), m_masterAddress(masterAddress), m_drive(std::string(), config.masterClass) {
    // Overlong config is cut to kMaxConfigBytes, the same limit the parser applies.
    if (m_config.config.size() > kMaxConfigBytes)
        m_config.config.resize(kMaxConfigBytes);
    if (m_config.everyType)
        m_drive.addEveryType();
    m_drive.growTo(m_config.parameters);
    // PNU 922 is set before the start values, so a set entry for 922 overrides the telegram key;
    // itemsLocked reads it to pick the process data.
    m_drive.set(922, 0, m_config.telegram);
    for (const SlaveConfig::StartValue& v : m_config.startValues)
        m_drive.set(v.pnu, v.subindex, v.value);
    for (const Knob& k : m_config.knobs)
        m_knobs.set(k);
}

// Every slave locks its line's mutex, so slave calls are serialized with board and line calls.
std::mutex& Slave::mutex() const { return m_line.mutex(); }

Bytes Slave::config() const {
    std::lock_guard<std::mutex> lock(mutex());
    return m_config.config;
}

bool Slave::present() {
    std::lock_guard<std::mutex> lock(mutex());
    // Each call spends one absent shot, so absent with count 1 hides the slave from exactly one
    // query, whether this or diagnostics.
    return !m_knobs.consume("absent");
}

Bytes Slave::diagnostics() {
    std::lock_guard<std::mutex> lock(mutex());
    Bytes d(kDiagnosticBytes, 0);
    // An absent slave answers with the station-non-existent pattern only, also spending an absent
    // shot.
    if (m_knobs.consume("absent")) {
        d[0] = 0x01; // station non existent
        d[3] = 0xFF;
        return d;
    }
    d[0] = 0x00;
    d[1] = 0x0C; // always 1, watchdog on
    d[2] = 0x00;
    d[3] = m_masterAddress;
    // Ident goes big-endian into bytes 4 and 5, e.g. 0x1234 gives 0x12 then 0x34.
    d[4] = static_cast<uint8_t>(m_config.ident >> 8);
    d[5] = static_cast<uint8_t>(m_config.ident);
    std::vector<uint32_t> args;
    // A diag knob overwrites up to the first three bytes with its arguments in order, each cut to
    // 8 bits; missing arguments leave those bytes as built above.
    if (m_knobs.consume("diag", &args))
        for (size_t i = 0; i < args.size() && i < 3; ++i)
            d[i] = static_cast<uint8_t>(args[i]);
    return d;
}

// Sleeps the line's silent time with the lock released so other callers can proceed, and holds it
// again on return as the caller expects.
void Slave::waitSilent(std::unique_lock<std::mutex>& lock) {
    const uint32_t ms = m_line.silentMs();
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    lock.lock();
}

namespace {
// Arguments, where given, override in order the error decode, code 1 and code 2; e.g. args {0x80}
// gives decode 0x80, code 1 kCodeInvalidIndex and code 2 0.
Dpv1Result negativeFrom(const std::vector<uint32_t>& args) {
    Dpv1Result r;
    r.status = Dpv1::Negative;
    r.errorDecode = static_cast<uint8_t>(args.size() > 0 ? args[0] : kErrorDecodeDpv1);
    r.errorCode1 = static_cast<uint8_t>(args.size() > 1 ? args[1] : kCodeInvalidIndex);
    r.errorCode2 = static_cast<uint8_t>(args.size() > 2 ? args[2] : 0);
    return r;
}
Dpv1Result plain(Dpv1 status) {
    Dpv1Result r;
    r.status = status;
    return r;
}
} // namespace

Dpv1Result Slave::write(uint8_t cls, uint8_t slot, uint8_t index, const Bytes& data) {
    std::unique_lock<std::mutex> lock(mutex());
    // Checks run in a fixed order, each returning on its own: silent, class 2 connection and
    // close, negative, then slot and index; only after all of them does the drive see the request.
    if (m_knobs.consume("silent")) {
        waitSilent(lock);
        return plain(Dpv1::NoResponse);
    }
    if (cls == 2) {
        if (!m_connected)
            return plain(Dpv1::NotConnected);
        if (m_knobs.consume("close")) {
            m_connected = false;
            m_closeIndication = true;
            return plain(Dpv1::Closed);
        }
    }
    std::vector<uint32_t> args;
    if (m_knobs.consume("negative", &args))
        return negativeFrom(args);
    if (slot != kParameterSlot || index != kParameterIndex) {
        Dpv1Result r = plain(Dpv1::InvalidIndex);
        r.errorDecode = kErrorDecodeDpv1;
        r.errorCode1 = kCodeInvalidIndex;
        return r;
    }
    // Class 1 uses channel 0, any other class channel 1. The response waits for a read until
    // delayMs have passed; a second write before that replaces it.
    Channel& ch = m_channel[cls == 1 ? 0 : 1];
    ch.response = m_drive.handle(data);
    ch.pending = true;
    ch.readyAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_config.delayMs);
    return plain(Dpv1::Ok);
}

Dpv1Result Slave::read(uint8_t cls, uint8_t slot, uint8_t index, size_t maxLength) {
    std::unique_lock<std::mutex> lock(mutex());
    if (m_knobs.consume("silent")) {
        waitSilent(lock);
        return plain(Dpv1::NoResponse);
    }
    if (cls == 2) {
        if (!m_connected)
            return plain(Dpv1::NotConnected);
        if (m_knobs.consume("close")) {
            m_connected = false;
            m_closeIndication = true;
            return plain(Dpv1::Closed);
        }
    }
    std::vector<uint32_t> args;
    if (m_knobs.consume("negative", &args))
        return negativeFrom(args);
    if (slot != kParameterSlot || index != kParameterIndex) {
        Dpv1Result r = plain(Dpv1::InvalidIndex);
        r.errorDecode = kErrorDecodeDpv1;
        r.errorCode1 = kCodeInvalidIndex;
        return r;
    }
    Channel& ch = m_channel[cls == 1 ? 0 : 1];
    const auto now = std::chrono::steady_clock::now();
    // not-ready spends a shot even when the response would have been ready.
    const bool knob = m_knobs.consume("not-ready");
    if (knob || !ch.pending || now < ch.readyAt) {
        Dpv1Result r = plain(Dpv1::NotReady);
        r.errorDecode = kErrorDecodeDpv1;
        r.errorCode1 = kCodeStateConflict;
        // readyInMs is given only for a real wait, rounded up, e.g. 0.3 ms left gives 1; the knob
        // and a read with nothing pending leave it at its default.
        if (!knob && ch.pending && now < ch.readyAt)
            r.readyInMs = static_cast<uint32_t>(std::chrono::ceil<std::chrono::milliseconds>(ch.readyAt - now).count());
        return r;
    }
    Dpv1Result r = plain(Dpv1::Ok);
    r.data = ch.response;
    // Longer responses are cut to maxLength and the rest is lost, because the channel is cleared
    // next and a second read gets NotReady.
    if (r.data.size() > maxLength)
        r.data.resize(maxLength);
    ch.pending = false;
    ch.response.clear();
    return r;
}

Dpv1Result Slave::initiate() {
    std::unique_lock<std::mutex> lock(mutex());
    if (m_knobs.consume("silent")) {
        waitSilent(lock);
        return plain(Dpv1::NoResponse);
    }
    std::vector<uint32_t> args;
    // A refusal answers through negativeFrom and leaves the connection state as it was.
    if (m_knobs.consume("refuse-initiate", &args))
        return negativeFrom(args);
    m_connected = true;
    m_closeIndication = false;
    // A new connection starts with no pending class 2 response and no stale close indication.
    m_channel[1] = Channel{};
    return plain(Dpv1::Ok);
}

void Slave::abort() {
    std::lock_guard<std::mutex> lock(mutex());
    // Unlike the close knob, abort leaves no close indication.
    m_connected = false;
    m_channel[1] = Channel{};
}

bool Slave::connected() const {
    std::lock_guard<std::mutex> lock(mutex());
    return m_connected;
}

bool Slave::takeCloseIndication() {
    std::lock_guard<std::mutex> lock(mutex());
    // Read-and-clear: only the first call after a close returns true.
    const bool was = m_closeIndication;
    m_closeIndication = false;
    return was;
}

bool Slave::consume(const std::string& name, std::vector<uint32_t>* args) {
    std::lock_guard<std::mutex> lock(mutex());
    return m_knobs.consume(name, args);
}

void Slave::setKnob(Knob knob) {
    std::lock_guard<std::mutex> lock(mutex());
    m_knobs.set(std::move(knob));
}

// Caller holds the mutex. PNU 922 picks the list, a missing 922 counting as 0: telegram 0 builds
// it from PNU 915 (out) or 916 (in), stopping at the first 0 entry and skipping PNUs the drive
// lacks; 7, 8 and 100 have fixed lists; any other number carries only PNU 967 out or 968 in.
std::vector<Slave::Item> Slave::itemsLocked(bool toDrive) {
    auto sizeOf = [&](uint16_t pnu) -> uint8_t {
        const simpd::Parameter* p = m_drive.find(pnu);
        return static_cast<uint8_t>(p ? p->elementSize() : 0);
    };
    const uint32_t telegram = m_drive.value(922).value_or(0);
    switch (telegram) {
    case 0: {
        std::vector<Item> items;
        const simpd::Parameter* list = m_drive.find(toDrive ? 915 : 916);
        if (!list)
            return items;
        for (uint32_t pnu : list->values) {
            if (pnu == 0)
                break;
            const uint8_t size = sizeOf(static_cast<uint16_t>(pnu));
            if (size)
                items.push_back({static_cast<uint16_t>(pnu), size});
        }
        return items;
    }
    case 7:
        if (toDrive)
            return {{967, 2}, {400, 2}};
        return {{968, 2}, {401, 2}};
    case 8:
        if (toDrive)
            return {{967, 2}, {200, 4}, {400, 2}, {201, 2}};
        return {{968, 2}, {100, 4}, {401, 2}, {103, 2}};
    case 100:
        if (toDrive)
            return {{967, 2}, {200, 4}, {201, 2}, {202, 2}, {203, 2}, {302, 4}, {400, 2}, {804, 2}, {930, 2}};
        return {{968, 2}, {100, 4}, {102, 4}, {103, 2}, {101, 4}, {401, 2}, {803, 2}, {947, 2}, {953, 2}};
    default:
        if (toDrive)
            return {{967, 2}};
        return {{968, 2}};
    }
}

std::vector<Slave::Item> Slave::outputItems() {
    std::lock_guard<std::mutex> lock(mutex());
    return itemsLocked(true);
}

std::vector<Slave::Item> Slave::inputItems() {
    std::lock_guard<std::mutex> lock(mutex());
    return itemsLocked(false);
}

size_t Slave::outputBytes() const {
    // itemsLocked is not const, hence the cast; the count is the PKW area, if any, plus each
    // item's length, e.g. telegram 8 without PKW gives 2+4+2+2 = 10 bytes.
    auto* self = const_cast<Slave*>(this);
    std::lock_guard<std::mutex> lock(mutex());
    size_t n = pkw() ? kPkwBytes : 0;
    for (const Item& i : self->itemsLocked(true))
        n += i.length;
    return n;
}

size_t Slave::inputBytes() const {
    auto* self = const_cast<Slave*>(this);
    std::lock_guard<std::mutex> lock(mutex());
    size_t n = pkw() ? kPkwBytes : 0;
    for (const Item& i : self->itemsLocked(false))
        n += i.length;
    return n;
}

void Slave::exchange(const uint8_t* out, size_t outLength, uint8_t* in, size_t inLength) {
    std::unique_lock<std::mutex> lock(mutex());
    // A silent slave sleeps and returns without touching in, and the drive does not advance.
    if (m_knobs.consume("silent")) {
        waitSilent(lock);
        return;
    }
    // Process data start after the PKW area; the PKW bytes themselves are not read here.
    size_t offset = pkw() ? kPkwBytes : 0;
    for (const Item& item : itemsLocked(true)) {
        // Items are read big-endian, and the first one that does not fit in outLength ends the
        // loop, so a short buffer sets only the leading items.
        if (!out || offset + item.length > outLength)
            break;
        uint32_t v = 0;
        for (uint8_t b = 0; b < item.length; ++b)
            v = (v << 8) | out[offset + b];
        // PNU 967 goes through cyclicControlWord; every other item is set at subindex 0.
        if (item.pnu == 967)
            m_drive.cyclicControlWord(static_cast<uint16_t>(v));
        else
            m_drive.set(item.pnu, 0, v);
        offset += item.length;
    }
    // The drive's state machine moves on with the cycle, as with a request.
    m_drive.advance();
    // Zeroed first, so the PKW area and bytes past the last fitting item read as 0.
    if (in && inLength)
        std::memset(in, 0, inLength);
    offset = pkw() ? kPkwBytes : 0;
    for (const Item& item : itemsLocked(false)) {
        if (!in || offset + item.length > inLength)
            break;
        const uint32_t v = m_drive.value(item.pnu, 0).value_or(0);
        // Big-endian in item.length bytes keeping the low bytes, e.g. 0x01020304 in a 2-byte item
        // gives 0x03 0x04.
        for (uint8_t b = 0; b < item.length; ++b)
            in[offset + b] = static_cast<uint8_t>(v >> (8 * (item.length - 1 - b)));
        offset += item.length;
    }
}

// ---------------------------------------------------------------- board

Board::Board(Line& line, const BoardConfig& config) : m_line(line), m_config(config) {
    std::vector<SlaveConfig> sorted = config.slaves;
    // A stable sort keeps config order among equal addresses, so the first slave given for an
    // address wins and later ones are dropped.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const SlaveConfig& a, const SlaveConfig& b) { return a.address < b.address; });
    for (const SlaveConfig& s : sorted) {
        if (slaveUnlocked(s.address))
            continue; // one slave per address: the first one given
        m_slaves.push_back(std::make_unique<Slave>(line, s, config.masterAddress));
    }
    // The slaves now live in m_slaves, so the copy in m_config is dropped.
    m_config.slaves.clear();
    for (const Knob& k : config.knobs)
        m_knobs.set(k);
}

Slave* Board::slaveUnlocked(uint8_t address) {
    for (auto& s : m_slaves)
        if (s->address() == address)
            return s.get();
    return nullptr;
}

FirmwareKind Board::firmwareKind() const {
    // Prefixes match case-sensitively: "DPM 1.0" is a PROFIBUS master, "dpm" is Other.
    if (m_config.firmware.rfind("PB-COMBI", 0) == 0 || m_config.firmware.rfind("DPM", 0) == 0)
        return FirmwareKind::ProfibusMaster;
    if (m_config.firmware.rfind("CANopen", 0) == 0 || m_config.firmware.rfind("COM-CO", 0) == 0)
        return FirmwareKind::CanopenMaster;
    return FirmwareKind::Other;
}

std::vector<Slave*> Board::slaves() {
    std::vector<Slave*> out;
    for (auto& s : m_slaves)
        out.push_back(s.get());
    return out;
}

Slave* Board::slave(uint8_t address) { return slaveUnlocked(address); }

std::vector<uint8_t> Board::activeAddresses() {
    std::vector<uint8_t> out;
    // present spends an absent shot per slave, so listing addresses also counts against each
    // absent knob.
    for (auto& s : m_slaves)
        if (s->present())
            out.push_back(s->address());
    return out;
}

bool Board::consume(const std::string& name, std::vector<uint32_t>* args) {
    std::lock_guard<std::mutex> lock(m_line.mutex());
    return m_knobs.consume(name, args);
}

void Board::setKnob(Knob knob) {
    std::lock_guard<std::mutex> lock(m_line.mutex());
    m_knobs.set(std::move(knob));
}

// ---------------------------------------------------------------- line

void Line::configure(const LineConfig& config) {
    // Boards and their slaves are built before the lock is taken; only the swap and settings
    // change under it, where the old boards are destroyed.
    std::vector<std::unique_ptr<Board>> boards;
    for (const BoardConfig& b : config.boards)
        boards.push_back(std::make_unique<Board>(*this, b));
    std::lock_guard<std::mutex> lock(m_mutex);
    m_boards = std::move(boards);
    m_silentMs = config.silentMs;
    m_timeouts = config.timeouts;
}

std::vector<Board*> Line::boards() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Board*> out;
    for (auto& b : m_boards)
        out.push_back(b.get());
    return out;
}

Board* Line::board(unsigned number) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& b : m_boards)
        if (b->number() == number)
            return b.get();
    return nullptr;
}

uint32_t Line::timeout(const std::string& name, uint32_t fallback) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_timeouts.find(name);
    // Names the configuration did not give get the caller's fallback.
    return it == m_timeouts.end() ? fallback : it->second;
}

Line& processLine() {
    // A function-local static, built once on the first call from the environment as it is then;
    // later changes to the variable have no effect.
    static Line line(LineConfig::fromEnvironment());
    return line;
}

} // namespace simpb
