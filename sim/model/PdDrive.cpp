/*
 * Implements the simulated drive: a parameter table built from compact definitions, a parameter
 * channel that decodes request telegrams into reads or changes and encodes the responses, and a
 * device state machine with an axis model driven by the control word. handle calls advance first,
 * so every answer sees the present state. change validates format, address, access and limits
 * before copying any value, then runs the side effects of P967, P880, P970 and P971. m_index maps
 * each PNU to its position in m_params and is rebuilt whenever parameters are added, with P980
 * kept last and listing every PNU. Persistent values come from the ParameterStore at construction
 * and go back to it on a P971 write.
 */
#include "sim/model/PdDrive.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "sim/model/PdFrame.h"

namespace simpd {

namespace pdtype {
// Element size in bytes for each type code the drive accepts; 0 marks codes without a fixed
// element, which change refuses as a write format and for which putBe and getBe move no bytes.
unsigned size(uint8_t type) {
    switch (type) {
    case 1:
    case 2:
    case 5:
    case 9:
    case 10:
        return 1;
    case 3:
    case 6:
    case 33:
    case 35:
    case 36:
    case 37:
    case 38:
    case 40:
    case 41:
    case 43:
        return 2;
    case 4:
    case 7:
    case 8:
    case 34:
    case 39:
    case 42:
    case 44:
        return 4;
    default:
        return 0;
    }
}
// Types whose raw values asNumber sign-extends; every other code is compared as unsigned.
bool isSigned(uint8_t type) { return type == 2 || type == 3 || type == 4 || type == 42 || type == 33 || type == 34; }
} // namespace pdtype

namespace {

// Appends the low size bytes of v, most significant first: size 2 and v 0x1234 push 0x12, then
// 0x34. Size 0 appends nothing.
void putBe(Bytes& out, uint32_t v, unsigned size) {
    for (unsigned i = size; i-- > 0;)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Reads size bytes, high byte first, into the low end of the result; the caller must make sure
// size bytes are there, and size must not exceed 4.
uint32_t getBe(const uint8_t* p, unsigned size) {
    uint32_t v = 0;
    for (unsigned i = 0; i < size; ++i)
        v = v << 8 | p[i];
    return v;
}

// A raw value of the given size as a number of the type's sign.
int64_t asNumber(uint32_t raw, unsigned size, bool isSigned) {
    // Unsigned types and size 0 pass through unchanged.
    if (!isSigned || size == 0)
        return raw;
    const unsigned bits = 8 * size;
    // Sign-extends by subtracting 2^bits when the element's top bit is set: raw 0xFF of size 1
    // gives 255 - 256 = -1, while raw 0x7F stays 127.
    if (bits < 32 && (raw & (1u << (bits - 1))))
        return static_cast<int64_t>(raw) - (int64_t{1} << bits);
    // A 32-bit value is reinterpreted through int32_t, so 0x80000000 gives -2147483648.
    return bits == 32 ? static_cast<int32_t>(raw) : static_cast<int64_t>(raw);
}

// The float's raw bits, so the description and float parameters can carry it as a big-endian
// double word.
uint32_t floatBits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

constexpr uint16_t kNormN2 = 0x800E; // valid, 100 % = 2^14

// One compact parameter definition; the trailing members have defaults, so short table entries
// leave limits, factor, reference and normalisation off and persistence on.
struct Def {
    uint16_t pnu;
    uint8_t type;
    uint16_t flags;
    uint16_t elements;
    const char* name;
    std::vector<uint32_t> values; // one value for all elements, or one each
    bool limited = false;
    int64_t low = 0, high = 0;
    float factor = 1.0f;
    uint16_t ref = 0, norm = 0;
    bool persistent = true;
};

// Expands a Def into a Parameter. Any element count sets the Array flag, and a read-only parameter
// is never persistent. P201, with 10 elements and values {8193}, gets ten defaults of 8193; P200
// keeps its ten series values as given.
Parameter make(const Def& d) {
    Parameter p;
    p.pnu = d.pnu;
    p.type = d.type;
    p.flags = static_cast<uint16_t>(d.flags | (d.elements ? pdflag::Array : 0));
    p.elements = d.elements;
    p.name = d.name;
    p.limited = d.limited;
    p.low = d.low;
    p.high = d.high;
    p.factor = d.factor;
    p.refParameter = d.ref;
    p.normalisation = d.norm;
    p.persistent = d.persistent && !(d.flags & pdflag::ReadOnly);
    // An empty values list gives 0 in every element; a list whose length differs from count()
    // contributes only its first entry.
    p.defaults.assign(p.count(), d.values.empty() ? 0 : d.values[0]);
    if (d.values.size() == p.count())
        p.defaults = d.values;
    p.values = p.defaults;
    return p;
}

// One value per character, padded with blanks up to n. Characters beyond n are dropped, and a
// shorter string stops at its NUL.
std::vector<uint32_t> text(const char* s, size_t n) {
    std::vector<uint32_t> v(n, ' ');
    for (size_t i = 0; i < n && s[i]; ++i)
        v[i] = static_cast<uint8_t>(s[i]);
    return v;
}

// n values starting at first and growing by step: series(10, 0, 100000) gives 0, 100000, ...
// 900000.
std::vector<uint32_t> series(size_t n, uint32_t first, uint32_t step) {
    std::vector<uint32_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = first + static_cast<uint32_t>(i) * step;
    return v;
}

// Keeps a negative default's two's-complement bits, since Def.values holds raw unsigned values.
uint32_t raw(int32_t v) { return static_cast<uint32_t>(v); }

} // namespace

// Builds the description block field by field, high byte first. The 46 bytes are: identifier,
// element count, factor bits, attribute, reserved, name padded or cut to 16 bytes, low and high
// limit (zero when unlimited), reserved, ID extension, reference parameter and normalisation.
// readDescription slices its fields out of this block at fixed offsets, so order and sizes must
// stay in step with its table.
Bytes description(const Parameter& p) {
    Bytes d;
    d.reserve(PdDrive::kDescriptionSize);
    putBe(d, p.id(), 2);
    putBe(d, p.elements, 2);
    putBe(d, floatBits(p.factor), 4);
    putBe(d, p.attribute, 2);
    d.insert(d.end(), 4, 0); // reserved
    for (size_t i = 0; i < 16; ++i)
        d.push_back(i < p.name.size() ? static_cast<uint8_t>(p.name[i]) : ' ');
    // A negative limit goes out as its 32-bit two's complement.
    putBe(d, p.limited ? static_cast<uint32_t>(p.low) : 0, 4);
    putBe(d, p.limited ? static_cast<uint32_t>(p.high) : 0, 4);
    d.insert(d.end(), 2, 0); // reserved
    putBe(d, 0, 2);          // ID extension
    putBe(d, p.refParameter, 2);
    putBe(d, p.normalisation, 2);
    return d;
}

// Builds the factory set from the table below, then appends P980, whose elements list every PNU in
// table order.
std::vector<Parameter> defaultParameters() {
    using namespace pdtype;
    using pdflag::ReadOnly;
    using pdflag::ResetOnly;
    constexpr int64_t kI32Min = INT32_MIN, kI32Max = INT32_MAX;
    const std::vector<Def> defs = {
        {1, Unsigned32, 0, 0, "Getriebefaktor", {10000}, true, 1, 100000000},
        {2, Unsigned32, 0, 0, "Spindelsteigung", {50000}, true, 1, 100000000},
        {3, Integer32, 0, 0, "Referenzposition", {0}, true, kI32Min, kI32Max, 0.0001f},
        {100, Integer32, ReadOnly, 0, "Istposition", {0}, false, 0, 0, 0.0001f},
        {101, Integer32, ReadOnly, 0, "Iststrom", {0}, false, 0, 0, 0.0001f},
        {102, Integer32, ReadOnly, 0, "Temperatur", {250000}, false, 0, 0, 0.0001f},
        {103, N2, ReadOnly, 0, "Istgeschwindigk.", {0}, false, 0, 0, 1.0f, 514, kNormN2},
        {200, Integer32, 0, 10, "Zielposition", series(10, 0, 100000), true, -1000000000, 1000000000, 0.0001f},
        {201, N2, 0, 10, "Geschwindigkeit", {8193}, true, 0, 16384, 1.0f, 514, kNormN2},
        {202, N2, 0, 10, "Beschleunigung", {4097}, true, 0, 16384, 1.0f, 515, kNormN2},
        {203, N2, 0, 10, "Verzoegerung", {4097}, true, 0, 16384, 1.0f, 515, kNormN2},
        {204, N2, 0, 0, "Tippgeschwindig.", {1639}, true, 0, 16384, 1.0f, 514, kNormN2},
        {205, N2, 0, 0, "Tippbeschleun.", {1639}, true, 0, 16384, 1.0f, 515, kNormN2},
        {206, N2, 0, 0, "Tippverzoegerung", {1639}, true, 0, 16384, 1.0f, 515, kNormN2},
        {300, Integer32, 0, 0, "Pos.-Limit min", {raw(-5000000)}, true, -1000000000, 1000000000, 0.0001f},
        {301, Integer32, 0, 0, "Pos.-Limit max", {5000000}, true, -1000000000, 1000000000, 0.0001f},
        {302, Unsigned32, 0, 0, "Maximalstrom", {30000}, true, 0, 100000, 0.0001f},
        {304, Unsigned32, 0, 0, "Positionsfenster", {100}, true, 0, 1000000, 0.0001f},
        {400, Unsigned16, 0, 0, "Satzanwahl", {0}, true, 0, 9},
        {401, Unsigned16, ReadOnly, 0, "Aktueller Satz", {0}},
        {402, Unsigned16, 0, 0, "Satzanwahl PZD", {0}, true, 0, 9},
        {403, Unsigned16, ReadOnly, 0, "Akt. Satz PZD", {0}},
        // The access code that opens the drive for a directory download;
        // held as a number, forgotten at power-off, never stored.
        {500, Unsigned32, 0, 0, "Zugangscode", {0}, false, 0, 0, 1.0f, 0, 0, false},
        {505, Unsigned32, ReadOnly, 0, "Geberaufloesung", {4096}},
        {514, Unsigned32, 0, 0, "Max. Geschwindig", {3000}, true, 1, 10000},
        {515, Unsigned32, 0, 0, "Max. Beschleun.", {10000}, true, 1, 100000},
        {520, VisibleString, 0, 16, "Geraetename", text("Velmora PD-Sim", 16)},
        {600, Integer32, 0, 70, "Positionstabelle", series(70, 0, 1000), true, kI32Min, kI32Max, 0.0001f},
        {601, Unsigned16, 0, 25, "Geschw.-Tabelle", series(25, 100, 1), true, 0, 16384},
        {803, Unsigned16, ReadOnly, 0, "Meldewort", {0}},
        {804, Unsigned16, 0, 0, "Sollwert", {0}},
        {880, Unsigned32, 0, PdDrive::kFirmwarePacketValues, "Firmware", {0}, false, 0, 0, 1.0f, 0, 0, false},
        {915, Unsigned16, 0, 10, "PZD Sollwerte", {967, 200, 201, 202, 203, 302, 400, 804, 930, 0}},
        {916, Unsigned16, 0, 10, "PZD Istwerte", {968, 100, 102, 103, 101, 401, 803, 947, 953, 0}},
        {918, Unsigned16, 0, 0, "Teilnehmeradr.", {1}, true, 1, 126},
        {922, Unsigned16, 0, 0, "Telegrammauswahl", {100}},
        {928, Unsigned16, 0, 0, "Fuehrungshoheit", {1}, true, 1, 2, 1.0f, 0, 0, false},
        {930, Unsigned16, 0, 0, "Betriebsart", {2}, true, 1, 2},
        {947, Unsigned16, ResetOnly, 8, "Fehlernummer", {0}, false, 0, 0, 1.0f, 0, 0, false},
        {953, Unsigned16, ReadOnly, 0, "Warnungen", {0}},
        {964, Unsigned16, ReadOnly, 6, "Geraeteidentif.", {0x01A7, 480, 100, 2025, 0x0C0C, 1}},
        {965, Unsigned16, ReadOnly, 0, "Profilnummer", {0x0329}},
        {967, V2, 0, 0, "Steuerwort", {0}, false, 0, 0, 1.0f, 0, 0, false},
        {968, V2, ReadOnly, 0, "Zustandswort", {0x0070}},
        {970, Unsigned16, 0, 0, "Werkseinstellung", {0}, false, 0, 0, 1.0f, 0, 0, false},
        {971, Unsigned16, 0, 0, "Speichern", {0}, false, 0, 0, 1.0f, 0, 0, false},
    };
    std::vector<Parameter> out;
    std::vector<uint32_t> list;
    for (const Def& d : defs) {
        out.push_back(make(d));
        list.push_back(d.pnu);
    }
    // P980 lists itself and then a 0. With the 46 table rows, that makes 48 elements and 47
    // parameters in all.
    list.push_back(980);
    list.push_back(0); // the list ends at its first 0
    out.push_back(make({980, Unsigned16, ReadOnly, static_cast<uint16_t>(list.size()), "Param.-Liste", list}));
    return out;
}

// Indexes every parameter by PNU, then makes this channel's master class the power-on value of
// P928 before loading stored values. P928 is not persistent, so neither load nor a P970 factory
// reset touches it.
PdDrive::PdDrive(std::string storePath, uint8_t masterClass)
    : m_params(defaultParameters()), m_store(std::move(storePath)), m_masterClass(masterClass) {
    for (size_t i = 0; i < m_params.size(); ++i)
        m_index[m_params[i].pnu] = i;
    // At power-on the master this channel serves has control.
    Parameter& prio = *find(928);
    prio.defaults.assign(1, m_masterClass);
    prio.values = prio.defaults;
    // Stored values are applied last, so they override the factory values just set up.
    load();
}

namespace {
// Default millisecond clock on the monotonic steady clock; advance installs it when setClock gave
// none.
uint64_t steadyMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}
} // namespace

// Maps the device state to status word bits: 0x0040 in state 0, 0x0001 in 1, 0x0003 in 2, 0x0007
// plus the motion's bits in 3, and 0x0008 in fault state 4 or any other value.
uint16_t PdDrive::statusWord() const {
    uint16_t zsw = 0;
    switch (m_devState) {
    case 0:
        zsw = 0x0040;
        break;
    case 1:
        zsw = 0x0001;
        break;
    case 2:
        zsw = 0x0003;
        break;
    case 3:
        zsw = static_cast<uint16_t>(0x0007 | m_motion.statusBits()); // target reached, set-point acknowledge, stopped
        break;
    default:
        zsw = 0x0008;
        break;
    }
    // No OFF2 and no OFF3 unless the control word asks for them.
    if (!m_machine || (m_lastStw & 0x0002))
        zsw |= 0x0010;
    if (!m_machine || (m_lastStw & 0x0004))
        zsw |= 0x0020;
    // Bit 7 reports any nonzero warning word P953.
    if (auto w = value(953); w && *w)
        zsw |= 0x0080;
    return zsw;
}

// Enters fault state 4 as soon as P947[0] is nonzero. While the hand owns the status word, advance
// only keeps bit 7 of P968 in step with P953. Otherwise it walks the state machine, runs the axis
// and writes the new status word into P968.
void PdDrive::advance() {
    if (!m_clock)
        m_clock = &steadyMs;
    const uint64_t now = m_clock();
    const bool fault = value(947).value_or(0) != 0;
    // A fault takes the status word from the hand and restarts the step timer.
    if (fault && m_devState != 4) {
        m_machine = true;
        m_devState = 4;
        m_lastChangeMs = now;
    }
    if (!m_machine) {
        // The warning bit follows P953 even while the status word is the hand's.
        if (Parameter* z = find(968)) {
            const bool warning = value(953).value_or(0) != 0;
            z->values[0] = (z->values[0] & ~0x0080u) | (warning ? 0x0080u : 0u);
        }
        return;
    }
    // Only takeControlWord changes m_lastStw, so a word kept in P967 by set, or by
    // cyclicControlWord without control, has no effect here.
    const uint16_t stw = m_lastStw;
    // One step per kStepMs, as long as the control word asks for another state.
    while (now - m_lastChangeMs >= kStepMs) {
        int next = m_devState;
        const bool on = stw & 0x0001, noOff2 = stw & 0x0002, noOff3 = stw & 0x0004, enable = stw & 0x0008;
        // A fault returns to 0 once P947[0] is 0, and a cleared OFF2 or OFF3 bit drops any other
        // state to 0. From 0, bit 0 must be off to reach 1; then on reaches 2 and enable reaches
        // 3, and losing either steps back. Control word 0x000F leaves state 0 where it is, so
        // 0x0006 must come first.
        if (m_devState == 4) {
            if (!fault)
                next = 0;
        } else if (!noOff2 || !noOff3) {
            next = 0;
        } else if (m_devState == 0) {
            if (!on)
                next = 1;
        } else if (m_devState == 1) {
            if (on)
                next = 2;
        } else if (m_devState == 2) {
            next = !on ? 1 : enable ? 3 : 2;
        } else if (m_devState == 3) {
            next = !on ? 1 : !enable ? 2 : 3;
        }
        // A step that changes nothing ends the loop, so only real transitions use up time.
        if (next == m_devState)
            break;
        m_devState = next;
        // Advancing by kStepMs rather than to now lets a long gap catch up several steps: in state
        // 1 with 0x000F, 45 ms bring 1 to 2 and then 2 to 3, leaving 5 ms.
        m_lastChangeMs += kStepMs;
    }
    // Caps the backlog at one step. A transition that becomes possible later, such as P947 cleared
    // by set, happens at the next advance, but only one step, not a burst covering all the idle
    // time.
    if (now - m_lastChangeMs >= kStepMs)
        m_lastChangeMs = now - kStepMs; // no credit for idle time
    // The axis runs after the state update, so it sees whether operation is enabled now.
    updateMotion(now);
    if (Parameter* z = find(968))
        z->values[0] = statusWord();
}

// Gathers the axis inputs from parameters. The block chosen by P400 selects target, speed,
// acceleration and deceleration from the arrays P200 to P203. Positions are read as signed 32-bit
// values, speeds and accelerations as signed 16-bit N2.
void PdDrive::updateMotion(uint64_t nowMs) {
    auto signed32 = [&](uint16_t pnu, uint16_t sub = 0) { return static_cast<int32_t>(value(pnu, sub).value_or(0)); };
    auto n2 = [&](uint16_t pnu, uint16_t sub = 0) { return static_cast<int16_t>(value(pnu, sub).value_or(0)); };
    MotionInputs in;
    in.stw = m_lastStw;
    in.enabled = m_devState == 3;
    in.mode = static_cast<uint16_t>(value(930).value_or(2));
    uint16_t block = static_cast<uint16_t>(value(400).value_or(0));
    // set can put P400 past P200's ten elements, bypassing its 0..9 limit; such a block falls back
    // to block 0.
    if (!value(200, block))
        block = 0;
    in.target = signed32(200, block);
    in.speed = n2(201, block);
    in.accel = n2(202, block);
    in.decel = n2(203, block);
    in.jogSpeed = n2(204);
    in.jogAccel = n2(205);
    in.jogDecel = n2(206);
    in.reference = signed32(3);
    // Maxima: P514 in revolutions per minute, P515 in revolutions per
    // minute per second; one revolution is the pitch P2 (mm x 10000)
    // divided by the gear factor P1 (x 10000).
    const double gear = value(1).value_or(10000) ? value(1).value_or(10000) / 10000.0 : 1.0;
    const double unitsPerRev = static_cast<double>(value(2).value_or(10000)) / gear;
    in.maxSpeed = value(514).value_or(0) / 60.0 * unitsPerRev;
    in.maxAccel = value(515).value_or(0) / 60.0 * unitsPerRev;
    in.maxCurrent = signed32(302);
    // A position set by hand (or loaded) is where the axis now stands.
    if (const int32_t p100 = signed32(100); p100 != m_motionPosition)
        m_motion.setPosition(p100);
    m_motion.update(nowMs, in);
    // Remembered so the next call can tell an outside write of P100 from its own.
    m_motionPosition = m_motion.position();
    set(100, 0, static_cast<uint32_t>(m_motionPosition));
    set(101, 0, static_cast<uint32_t>(m_motion.current()));
    set(102, 0, static_cast<uint32_t>(m_motion.temperature()));
    set(103, 0, static_cast<uint16_t>(m_motion.speedN2()));
}

// Takes P980 off the end and fills the set with Unsigned16 parameters at the free PNUs from 1000
// up, each defaulting to its own PNU. It then rebuilds P980 from every PNU and re-indexes.
// growTo(100) on the 47 factory parameters adds 53, PNU 1000 to 1052.
void PdDrive::growTo(size_t count) {
    if (count <= m_params.size())
        return;
    Parameter list = m_params.back(); // P980, kept last
    m_params.pop_back();
    // The +1 leaves room for P980, which goes back on after the loop.
    for (uint16_t pnu = 1000; m_params.size() + 1 < count && pnu < 0xFFFF; ++pnu) {
        if (m_index.count(pnu))
            continue;
        Parameter p;
        p.pnu = pnu;
        p.type = pdtype::Unsigned16;
        p.name = "Parameter " + std::to_string(pnu);
        p.defaults = {pnu};
        p.values = p.defaults;
        m_params.push_back(p);
    }
    // P980 keeps its flags but gets a new element count, and defaults equal to the new list.
    list.values.clear();
    for (const Parameter& p : m_params)
        list.values.push_back(p.pnu);
    list.values.push_back(980);
    list.values.push_back(0);
    list.elements = static_cast<uint16_t>(list.values.size());
    list.defaults = list.values;
    m_params.push_back(list);
    // Positions shift when P980 moves, so the whole index is rebuilt. Parameter pointers taken
    // before the call must not be used after it, since the vector may have reallocated.
    m_index.clear();
    for (size_t i = 0; i < m_params.size(); ++i)
        m_index[m_params[i].pnu] = i;
}

// Adds P700 to P719 once (a second call stops at the P700 check), with raw type codes and values
// at the edges of their ranges, then rebuilds P980 and the index the way growTo does.
void PdDrive::addEveryType() {
    if (m_index.count(700))
        return;
    auto bits = [](float f) { return floatBits(f); };
    // A Windows text: "Größe ä€" and a blank.
    const std::vector<uint32_t> label = {'G', 0xF6, 0xDF, 'e', ' ', 0xE4, 0x80, ' '};
    const std::vector<Def> defs = {
        {700, 1, 0, 0, "Typ Boolean", {1}},
        {701, 2, 0, 2, "Typ Integer8", {0x80, 0x7F}},
        {702, 3, 0, 2, "Typ Integer16", {0x8000, 0x7FFF}},
        {703, 4, 0, 2, "Typ Integer32", {0x80000000u, 0x7FFFFFFF}},
        {704, 5, 0, 0, "Typ Unsigned8", {0xFF}},
        {705, 6, 0, 0, "Typ Unsigned16", {0xFFFF}},
        {706, 7, 0, 0, "Typ Unsigned32", {0xFFFFFFFFu}, true, 0, 0xFFFFFFFFu},
        {707, 8, 0, 3, "Typ Float", {bits(1.5e-7f), bits(-3.4028235e38f), bits(0.1f)}, false, 0, 0, 1.2345678e-7f},
        {708, 9, 0, 8,
         "Typ Gr\xF6\xDF"
         "e",
         label},
        {709, 10, 0, 4, "Typ OctetString", {0x00, 0xFF, 0x7F, 0x80}},
        {710, 34, 0, 0, "Typ N4", {0x80000000u}},
        {711, 36, 0, 0, "Typ L2", {0x1234}},
        {712, 37, 0, 0, "Typ R2", {0x8001}},
        {713, 38, 0, 0, "Typ T2", {0x7FFF}},
        {714, 39, 0, 0, "Typ T4", {0xFFFFFFFFu}},
        {715, 40, 0, 0, "Typ D2", {1}},
        {716, 41, 0, 0, "Typ E2", {0xFFFE}},
        {717, 42, 0, 0, "Typ C4", {0x80000000u}},
        {718, 43, 0, 0, "Typ X2", {0xA5A5}},
        {719, 44, 0, 0, "Typ X4", {0x5A5A5A5Au}},
    };
    Parameter list = m_params.back(); // P980, kept last
    m_params.pop_back();
    for (const Def& d : defs)
        m_params.push_back(make(d));
    list.values.clear();
    for (const Parameter& p : m_params)
        list.values.push_back(p.pnu);
    list.values.push_back(980);
    list.values.push_back(0);
    list.elements = static_cast<uint16_t>(list.values.size());
    list.defaults = list.values;
    m_params.push_back(list);
    m_index.clear();
    for (size_t i = 0; i < m_params.size(); ++i)
        m_index[m_params[i].pnu] = i;
}

// Pointer into m_params, or null for an unknown PNU; it holds only until growTo or addEveryType
// change the vector.
Parameter* PdDrive::find(uint16_t pnu) {
    auto it = m_index.find(pnu);
    return it == m_index.end() ? nullptr : &m_params[it->second];
}

// Applies a control word written through P967. A rising bit 7 in fault state zeroes every element
// of P947. The status word goes to the machine, and the step timer restarts only on a new word, so
// a repeated word does not hold a transition back. It ends with advance, so P968 is current before
// the response.
void PdDrive::takeControlWord(uint16_t stw) {
    // A fault is acknowledged on the rising edge of bit 7.
    if ((stw & 0x0080) && !(m_lastStw & 0x0080) && m_devState == 4) {
        if (Parameter* f = find(947))
            std::fill(f->values.begin(), f->values.end(), 0u);
        m_log.push_back("fault acknowledged");
    }
    // The same word again (a master that repeats its control word) is no
    // news: the machine keeps its pace.
    const bool news = !m_machine || stw != m_lastStw;
    m_lastStw = stw;
    m_machine = true;
    if (news)
        m_lastChangeMs = m_clock ? m_clock() : 0;
    advance();
}

bool PdDrive::cyclicControlWord(uint16_t stw) {
    Parameter* prio = find(928);
    Parameter* p967 = find(967);
    if (!p967)
        return false;
    // Only P928 value 1 gives the cyclic word effect; otherwise set keeps it in P967 and leaves
    // m_machine as it is.
    if (!prio || prio->values.empty() || prio->values[0] != 1) {
        // Without the control the word is kept and does nothing.
        set(967, 0, stw);
        return false;
    }
    // The same word again is no news: the machine keeps its pace.
    if (m_machine && stw == m_lastStw && p967->values[0] == stw)
        return true;
    p967->values[0] = stw;
    takeControlWord(stw);
    return true;
}

// Writes one raw element with no access, limit or format check; P968 is the one PNU with a side
// effect.
bool PdDrive::set(uint16_t pnu, uint16_t subindex, uint32_t v) {
    Parameter* p = find(pnu);
    if (!p || subindex >= p->count())
        return false;
    p->values[subindex] = v;
    if (pnu == 968)
        m_machine = false; // the status word is the hand's until P967 is written
    return true;
}

// Empty for an unknown PNU or a subindex at or beyond count(); a simple parameter answers only
// subindex 0.
std::optional<uint32_t> PdDrive::value(uint16_t pnu, uint16_t subindex) const {
    auto it = m_index.find(pnu);
    if (it == m_index.end() || subindex >= m_params[it->second].count())
        return std::nullopt;
    return m_params[it->second].values[subindex];
}

// Swaps the log out, so each line is returned once and the drive's log is empty afterwards.
std::vector<std::string> PdDrive::takeLog() {
    std::vector<std::string> out;
    out.swap(m_log);
    return out;
}

// Negative response: the request id with bit 7 set, one parameter, format 0x44, then one value
// (the error) or two when at gives the subindex. Error 3 at subindex 12 adds 0x0003 and 0x000C.
Bytes PdDrive::negative(const Address& a, uint16_t error, std::optional<uint16_t> at) const {
    Bytes r = {a.ref, static_cast<uint8_t>(a.id | 0x80), a.axis, 1, 0x44, static_cast<uint8_t>(at ? 2 : 1)};
    putBe(r, error, 2);
    if (at)
        putBe(r, *at, 2);
    return r;
}

// Reference, id and axis are echoed from whatever bytes exist, so even a too-short request gets an
// addressed negative response. 10 bytes are the minimum head: ref, id, axis, count, attribute,
// elements, PNU, subindex.
Bytes PdDrive::handle(const Bytes& request) {
    advance();
    Address a{};
    if (request.size() >= 1)
        a.ref = request[0];
    a.id = request.size() >= 2 ? request[1] : 0;
    if (request.size() >= 3)
        a.axis = request[2];
    if (request.size() < 10)
        return negative(a, pderr::InvalidAddress);
    a.attribute = request[4];
    a.elements = request[5];
    a.pnu = static_cast<uint16_t>(getBe(&request[6], 2));
    a.subindex = static_cast<uint16_t>(getBe(&request[8], 2));
    // One parameter of the one axis; request ids 1 and 2 only.
    if ((a.id != 0x01 && a.id != 0x02) || request[3] != 1 || a.axis != 0)
        return negative(a, pderr::InvalidAddress);
    Parameter* p = find(a.pnu);
    if (!p)
        return negative(a, pderr::NoParameter);
    // 0x10 reads or changes the value, 0x20 reads the description, which no change may alter, and
    // 0x30 texts are not offered.
    switch (a.attribute) {
    case 0x10:
        return a.id == 0x01 ? readValue(a, *p) : change(a, *p, request);
    case 0x20:
        return a.id == 0x01 ? readDescription(a, *p) : negative(a, pderr::DescriptionFixed);
    case 0x30:
        return negative(a, pderr::NoText);
    default:
        return negative(a, pderr::InvalidAddress);
    }
}

// Element count 0 in the request means 1. A simple parameter allows only subindex 0 and one
// element. The answer, 6 head bytes plus count times the element size, must fit kMaxResponse: 70
// elements of P600 need 286 bytes and are refused, while 58 need 238 and pass.
Bytes PdDrive::readValue(const Address& a, const Parameter& p) const {
    const size_t count = a.elements ? a.elements : 1;
    if (!p.elements) {
        if (a.subindex != 0 || a.elements > 1)
            return negative(a, pderr::NoArray);
    } else {
        // A start outside the array reports Subindex together with that subindex; a start inside
        // with a range past the end gets InvalidAddress.
        if (a.subindex >= p.elements)
            return negative(a, pderr::Subindex, a.subindex);
        if (a.subindex + count > p.elements)
            return negative(a, pderr::InvalidAddress);
    }
    const unsigned size = p.elementSize();
    if (6 + count * size > kMaxResponse)
        return negative(a, pderr::ResponseTooLong);
    Bytes r = {a.ref, a.id, a.axis, 1, p.type, static_cast<uint8_t>(count)};
    for (size_t i = 0; i < count; ++i)
        putBe(r, p.values[a.subindex + i], size);
    return r;
}

// One description field per subindex: 0 is the whole block as bytes, 1 to 12 are the single fields
// in description order. The number of values is the field length divided by its unit, so subindex
// 6 (the name) answers 16 bytes and subindex 3 (the factor) one double word.
Bytes PdDrive::readDescription(const Address& a, const Parameter& p) const {
    if (a.elements > 1)
        return negative(a, pderr::InvalidAddress);
    const Bytes d = description(p);
    // The fields by subindex: offset, length, format (bytes as 0x41, words
    // as 0x42, the factor as 0x43).
    struct Field {
        uint8_t offset, length, format;
    };
    static const Field fields[] = {
        {0, 46, 0x41}, {0, 2, 0x42},  {2, 2, 0x42},  {4, 4, 0x43},  {8, 2, 0x41},  {10, 4, 0x41}, {14, 16, 0x41},
        {30, 4, 0x41}, {34, 4, 0x41}, {38, 2, 0x41}, {40, 2, 0x42}, {42, 2, 0x42}, {44, 2, 0x42},
    };
    if (a.subindex >= std::size(fields))
        return negative(a, pderr::Subindex, a.subindex);
    const Field& f = fields[a.subindex];
    const unsigned unit = f.format == 0x41 ? 1 : f.format == 0x42 ? 2 : 4;
    Bytes r = {a.ref, a.id, a.axis, 1, f.format, static_cast<uint8_t>(f.length / unit)};
    r.insert(r.end(), d.begin() + f.offset, d.begin() + f.offset + f.length);
    return r;
}

// Checks one element already narrowed to the parameter's size. A reset-only parameter takes only 0
// and skips every other rule. A limited one must lie within low..high, read with the type's sign:
// P201 (N2, 0..16384) refuses raw 0x8000, which reads as -32768.
uint16_t PdDrive::check(const Parameter& p, uint16_t subindex, uint32_t v) const {
    const unsigned size = p.elementSize();
    const bool sig = pdtype::isSigned(p.type);
    if (p.flags & pdflag::ResetOnly)
        return v == 0 ? 0 : pderr::ResetOnly;
    if (p.limited) {
        const int64_t n = asNumber(v, size, sig);
        if (n < p.low || n > p.high)
            return pderr::OutsideLimits;
    }
    switch (p.pnu) {
    case 915:
    case 916: // a process data item names a parameter of this drive, or ends the list
        // Checked against the present index, so parameters added by growTo or addEveryType count.
        if (v != 0 && !m_index.count(static_cast<uint16_t>(v)))
            return pderr::InvalidValue;
        break;
    case 922:
        if (v != 0 && v != 7 && v != 8 && v != 100)
            return pderr::InvalidValue;
        break;
    case 970: // 0 and 1 load the factory values
        if (v > 1)
            return pderr::InvalidValue;
        break;
    case 971: // 1 stores, 0 does nothing
        if (v > 1)
            return pderr::InvalidValue;
        break;
    case 520: // printable text, or NUL where a shorter text ends
        if (v != 0 && (v < 0x20 || v > 0x7E))
            return pderr::InvalidValue;
        break;
    default:
        break;
    }
    (void)subindex;
    return 0;
}

// Checks in a fixed order and fails on the first problem: read-only, head, format code, type fit,
// data length, address, value count, range, control priority and operating state, then width and
// check for each element. Nothing is copied until every element has passed, so a refused change
// leaves the parameter untouched.
Bytes PdDrive::change(const Address& a, Parameter& p, const Bytes& request) {
    if (p.flags & pdflag::ReadOnly)
        return negative(a, pderr::ReadOnly);
    if (request.size() < 12)
        return negative(a, pderr::WriteFormat);
    const uint8_t format = request[10];
    const uint8_t nValues = request[11];
    // The format: byte, word or double word, or the parameter's own type.
    unsigned fsize = 0;
    if (format >= 0x41 && format <= 0x43)
        fsize = format == 0x41 ? 1 : format == 0x42 ? 2 : 4;
    else if (format >= 0x01 && format <= 0x36 && pdtype::size(format) != 0)
        fsize = pdtype::size(format);
    else
        return negative(a, pderr::WriteFormat);
    const unsigned size = p.elementSize();
    // A narrower format cannot carry the element; a type code must be the
    // parameter's own. A wider format is taken when the value fits.
    if (fsize < size || (format < 0x41 && format != p.type))
        return negative(a, pderr::WrongType);
    // The length follows the number of values the request claims: format 0x43 with 3 values needs
    // 12 + 12 = 24 bytes.
    if (request.size() < 12 + size_t{fsize} * nValues)
        return negative(a, pderr::WriteFormat);
    size_t count = a.elements ? a.elements : 1;
    if (!p.elements) {
        if (a.subindex != 0 || a.elements > 1)
            return negative(a, pderr::NoArray);
    } else if (a.subindex >= p.elements) {
        return negative(a, pderr::Subindex, a.subindex);
    }
    if (nValues != count)
        return negative(a, pderr::ValuesVsElements);
    if (p.elements && a.subindex + count > p.elements)
        return negative(a, pderr::InvalidAddress);
    // Only the master class named by P928 may write P967 here; the channel's own class is
    // compared, whereas cyclicControlWord requires 1.
    if (p.pnu == 967 && p.values.size() && find(928) && find(928)->values[0] != m_masterClass)
        return negative(a, pderr::ControlPriority);
    // P930 and P970 are refused while P968 bit 2 is set, as it is in state 3 (0x0007) or after
    // P968 was set by hand.
    if ((p.pnu == 930 || p.pnu == 970) && (value(968).value_or(0) & 0x0004))
        return negative(a, pderr::OperatingState);

    std::vector<uint32_t> values(count);
    const bool sig = pdtype::isSigned(p.type);
    for (size_t i = 0; i < count; ++i) {
        const uint32_t v = getBe(&request[12 + i * fsize], fsize);
        const auto at = static_cast<uint16_t>(a.subindex + i);
        // A wider format: the value must fit the element.
        if (fsize > size) {
            const int64_t n = asNumber(v, fsize, sig);
            const int64_t lo = sig ? -(int64_t{1} << (8 * size - 1)) : 0;
            const int64_t hi = sig ? (int64_t{1} << (8 * size - 1)) - 1 : (int64_t{1} << (8 * size)) - 1;
            if (n < lo || n > hi)
                return negative(a, pderr::OutsideLimits, at);
            values[i] = static_cast<uint32_t>(n) & (size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1);
        } else {
            values[i] = v;
        }
        if (uint16_t e = check(p, at, values[i]))
            return negative(a, e, p.elements ? std::optional<uint16_t>(at) : std::nullopt);
    }
    // A 33-value write from subindex 0 is one firmware packet, and a single value at the last
    // subindex is the trailer. An error from m_firmware refuses the write before anything is
    // copied.
    if (p.pnu == 880) {
        if (uint16_t e = a.subindex == 0 && count == kFirmwarePacketValues ? m_firmware.packet(values) : 0)
            return negative(a, e);
        if (a.subindex == kFirmwarePacketValues - 1 && count == 1) {
            if (uint16_t e = m_firmware.trailer(values[0]))
                return negative(a, e);
            m_log.push_back("firmware trailer after " + std::to_string(m_firmware.packets()) + " packets, " +
                            std::to_string(m_firmware.image().size()) + " bytes: image complete");
        }
    }
    // The commit point: the side effects below see the new values.
    std::copy(values.begin(), values.end(), p.values.begin() + a.subindex);
    if (p.pnu == 967)
        takeControlWord(static_cast<uint16_t>(p.values[0]));

    // Stores every persistent parameter, including any this telegram just changed.
    if (p.pnu == 971 && values[0] == 1)
        store();
    // Any accepted P970 write (0 or 1) restores factory values of persistent parameters only.
    // P928, P967, P947 and read-only ones keep theirs, and nothing is stored until P971.
    if (p.pnu == 970) {
        for (Parameter& q : m_params) {
            if (q.persistent)
                q.values = q.defaults;
        }
        m_log.push_back("factory values loaded");
    }
    return {a.ref, a.id, a.axis, 1};
}

// Applies a stored entry only where the PNU exists, is persistent, has key subindex 0, and its
// bytes match count() times the element size: P200 needs 40 bytes. Anything else is skipped,
// including PNUs from 1000 up, since growTo has not run yet at construction.
void PdDrive::load() {
    if (m_store.path().empty())
        return;
    for (const auto& [key, bytes] : m_store.load()) {
        Parameter* p = find(key.first);
        if (!p || !p->persistent || key.second != 0 || bytes.size() != p->count() * p->elementSize())
            continue;
        const unsigned size = p->elementSize();
        for (size_t i = 0; i < p->count(); ++i)
            p->values[i] = getBe(&bytes[i * size], size);
    }
}

// Writes every persistent parameter as one entry under subindex 0, its elements packed high byte
// first at the element size, the layout load expects. The outcome, path or error, goes to the log.
void PdDrive::store() {
    if (m_store.path().empty()) {
        m_log.push_back("store requested, but this drive has no store file");
        return;
    }
    simdev::StoredValues out;
    for (const Parameter& p : m_params) {
        if (!p.persistent)
            continue;
        Bytes b;
        for (uint32_t v : p.values)
            putBe(b, v, p.elementSize());
        out[{p.pnu, 0}] = b;
    }
    std::string error;
    if (m_store.save(out, error))
        m_log.push_back("parameters stored in " + m_store.path());
    else
        m_log.push_back("store failed: " + error);
}

} // namespace simpd
