#include "sim/vendor/siemens/SiemensSim.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace simsiemens {

namespace {

using Clock = std::chrono::steady_clock;
using simpb::Bytes;
using simpb::Dpv1;

constexpr uint32_t kHandleTag = 0x5C000000;
constexpr uint16_t kMaxBoards = 4;

struct Pending {
    uint16_t cref = 0;
    uint16_t service = 0;
    uint32_t order = 0;
    uint32_t status = DP_OK;
    DpError error{};
    Bytes data;
    Clock::time_point due{};
    // A read the slave is still preparing: asked once more when due.
    bool held = false;
    uint8_t cls = 0;
    uint16_t maxLength = 0;
};

struct Connection {
    uint8_t cls = 0;
    uint16_t address = 0;
    // When the response to the last write is prepared (the slave's delay).
    Clock::time_point readyAt{};
};

struct BoardState {
    bool classOne = false; // dpn_init
    bool classTwo = false; // dpc2_activate
    uint16_t mode = DP_MODE_OFFLINE;
    uint16_t nextCref = 1;
    std::map<uint16_t, Connection> connections;
    std::deque<Pending> events[2]; // class 1, class 2
    std::map<uint16_t, Bytes> outputs;
};

std::mutex g_mutex;
std::array<BoardState, kMaxBoards + 1> g_boards; // index 1..4
// The answer delay of each slave (board 1..4, address), from the configuration.
std::map<std::pair<uint16_t, uint16_t>, uint32_t> g_delays;

void loadConfiguration() {
    const simpb::LineConfig config = simpb::LineConfig::fromEnvironment();
    g_delays.clear();
    for (size_t b = 0; b < config.boards.size() && b < kMaxBoards; ++b)
        for (const simpb::SlaveConfig& s : config.boards[b].slaves)
            g_delays[{static_cast<uint16_t>(b + 1), s.address}] = s.delayMs;
    line().configure(config);
}

uint32_t delayOf(uint16_t board, uint16_t address) {
    auto it = g_delays.find({board, address});
    return it == g_delays.end() ? 0 : it->second;
}

bool anyOpen() {
    for (const BoardState& b : g_boards)
        if (b.classOne || b.classTwo)
            return true;
    return false;
}

simpb::Board* lineBoard(uint16_t board) {
    auto boards = line().boards();
    if (board < 1 || board > boards.size())
        return nullptr;
    return boards[board - 1];
}

// The board a handle names, when it is open.
BoardState* open(uint32_t handle, uint16_t* number = nullptr) {
    if ((handle & 0xFF000000) != kHandleTag)
        return nullptr;
    const uint16_t board = static_cast<uint16_t>(handle & 0xFF);
    if (board < 1 || board > kMaxBoards)
        return nullptr;
    BoardState& b = g_boards[board];
    if (!b.classOne && !b.classTwo)
        return nullptr;
    if (number)
        *number = board;
    return &b;
}

simpb::Slave* slaveAt(uint16_t board, uint16_t address) {
    simpb::Board* b = lineBoard(board);
    return b && address <= 126 ? b->slave(static_cast<uint8_t>(address)) : nullptr;
}

void queue(BoardState& b, uint8_t cls, Pending p) { b.events[cls == 1 ? 0 : 1].push_back(std::move(p)); }

Pending confirmation(uint16_t cref, uint16_t service, uint32_t order) {
    Pending p;
    p.cref = cref;
    p.service = service;
    p.order = order;
    p.due = Clock::now();
    return p;
}

// The slave's answer in the library's terms.
void take(Pending& p, const simpb::Dpv1Result& r) {
    switch (r.status) {
    case Dpv1::Ok:
        p.status = DP_OK;
        p.data = r.data;
        break;
    case Dpv1::NotReady:
    case Dpv1::Negative:
    case Dpv1::InvalidIndex:
        p.status = DP_NEGATIVE;
        p.error.error_decode = r.errorDecode;
        p.error.error_code_1 = r.errorCode1;
        p.error.error_code_2 = r.errorCode2;
        p.error.error_class = static_cast<uint16_t>(r.errorCode1 >> 4);
        p.error.error_code = static_cast<uint16_t>(r.errorCode1 & 0x0F);
        break;
    case Dpv1::NoResponse:
        p.status = DP_NO_SLAVE;
        break;
    case Dpv1::NotConnected:
        p.status = DP_BAD_CREF;
        break;
    case Dpv1::Closed:
        p.status = DP_CLOSED;
        break;
    }
}

void stateConflict(Pending& p) {
    simpb::Dpv1Result r;
    r.status = Dpv1::NotReady;
    r.errorDecode = simpb::kErrorDecodeDpv1;
    r.errorCode1 = simpb::kCodeStateConflict;
    take(p, r);
}

// Asks the slave again for the response of a held read; a slave that is
// still not ready now answers with the state conflict.
void readNow(uint16_t board, BoardState& b, Pending& p) {
    p.held = false;
    auto it = b.connections.find(p.cref);
    simpb::Slave* s = it == b.connections.end() ? nullptr : slaveAt(board, it->second.address);
    if (!s) {
        p.status = DP_BAD_CREF;
        return;
    }
    const simpb::Dpv1Result r = s->read(p.cls, simpb::kParameterSlot, simpb::kParameterIndex, p.maxLength);
    take(p, r);
    if (r.status == Dpv1::Closed)
        b.connections.erase(p.cref);
}

void fill(DpEvent* event, const Pending& p) {
    std::memset(event, 0, sizeof *event);
    event->cref = p.cref;
    event->service = p.service;
    event->order_id = p.order;
    event->status = p.status;
    event->error = p.error;
    event->length = static_cast<uint16_t>(std::min<size_t>(p.data.size(), DP_MAX_DATA));
    if (event->length)
        std::memcpy(event->data, p.data.data(), event->length);
}

} // namespace

simpb::Line& line() { return simpb::processLine(); }

uint32_t activate(uint16_t board, uint32_t* handle, uint8_t cls) {
    if (!handle)
        return DP_BAD_PARAM;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!anyOpen())
        loadConfiguration(); // a new start reads the configuration again
    simpb::Board* b = lineBoard(board);
    if (!b || b->consume("no-board"))
        return DP_NO_BOARD;
    BoardState& s = g_boards[board];
    if (!s.classOne && !s.classTwo)
        s = BoardState{};
    (cls == 1 ? s.classOne : s.classTwo) = true;
    *handle = kHandleTag | board;
    return DP_OK;
}

uint32_t reset(uint32_t handle, uint8_t cls) {
    std::lock_guard<std::mutex> lock(g_mutex);
    uint16_t board = 0;
    BoardState* b = open(handle, &board);
    if (!b)
        return DP_BAD_HANDLE;
    for (auto it = b->connections.begin(); it != b->connections.end();) {
        if (it->second.cls == cls) {
            if (cls == 2)
                if (simpb::Slave* s = slaveAt(board, it->second.address))
                    s->abort();
            it = b->connections.erase(it);
        } else {
            ++it;
        }
    }
    b->events[cls == 1 ? 0 : 1].clear();
    if (cls == 1) {
        b->classOne = false;
        b->mode = DP_MODE_OFFLINE;
        b->outputs.clear();
    } else {
        b->classTwo = false;
    }
    return DP_OK;
}

uint32_t sysInfo(uint32_t handle, DpSysInfo* info) {
    std::lock_guard<std::mutex> lock(g_mutex);
    uint16_t board = 0;
    BoardState* b = open(handle, &board);
    if (!b)
        return DP_BAD_HANDLE;
    if (!info)
        return DP_BAD_PARAM;
    simpb::Board* lb = lineBoard(board);
    std::memset(info, 0, sizeof *info);
    info->board = board;
    info->mode = b->mode;
    info->master_address = lb ? lb->masterAddress() : 0;
    info->slaves = static_cast<uint16_t>(lb ? lb->slaves().size() : 0);
    if (lb)
        std::strncpy(info->firmware, lb->firmware().c_str(), sizeof info->firmware - 1);
    return DP_OK;
}

uint32_t slaveDiag(uint32_t handle, uint16_t address, uint8_t* diag, uint16_t* length) {
    std::lock_guard<std::mutex> lock(g_mutex);
    uint16_t board = 0;
    if (!open(handle, &board))
        return DP_BAD_HANDLE;
    if (!diag || !length || address > 126)
        return DP_BAD_PARAM;
    Bytes d(simpb::kDiagnosticBytes, 0);
    if (simpb::Slave* s = slaveAt(board, address)) {
        d = s->diagnostics();
    } else {
        d[0] = 0x01; // station non existent
        d[3] = 0xFF;
    }
    const uint16_t n = static_cast<uint16_t>(std::min<size_t>(d.size(), *length));
    std::memcpy(diag, d.data(), n);
    *length = n;
    return DP_OK;
}

uint32_t slavePar(uint32_t handle, uint16_t address, uint16_t* ident, uint8_t* cfg, uint16_t* length) {
    std::lock_guard<std::mutex> lock(g_mutex);
    uint16_t board = 0;
    if (!open(handle, &board))
        return DP_BAD_HANDLE;
    if (!ident || !cfg || !length)
        return DP_BAD_PARAM;
    simpb::Slave* s = slaveAt(board, address);
    if (!s)
        return DP_NO_SLAVE;
    const Bytes c = s->config();
    const uint16_t n = static_cast<uint16_t>(std::min<size_t>(c.size(), *length));
    if (n)
        std::memcpy(cfg, c.data(), n);
    *length = n;
    *ident = s->ident();
    return DP_OK;
}

uint32_t outSlave(uint32_t handle, uint16_t address, const uint8_t* data, uint16_t length, DpSlvState* state) {
    std::lock_guard<std::mutex> lock(g_mutex);
    uint16_t board = 0;
    BoardState* b = open(handle, &board);
    if (state)
        *state = DpSlvState{2, static_cast<uint16_t>(b ? b->mode : 0)};
    if (!b || !b->classOne)
        return DP_BAD_HANDLE;
    if (b->mode != DP_MODE_OPERATE && b->mode != DP_MODE_CLEAR)
        return DP_NOT_READY;
    simpb::Slave* s = slaveAt(board, address);
    if (!s || !s->present())
        return DP_NO_SLAVE;
    if (!data && length)
        return DP_BAD_PARAM;
    b->outputs[address] = Bytes(data, data + length);
    if (state)
        state->slv_state = 0;
    return DP_OK;
}

uint32_t inSlave(uint32_t handle, uint16_t address, uint8_t* data, uint16_t* length, DpSlvState* state) {
    std::lock_guard<std::mutex> lock(g_mutex);
    uint16_t board = 0;
    BoardState* b = open(handle, &board);
    if (state)
        *state = DpSlvState{2, static_cast<uint16_t>(b ? b->mode : 0)};
    if (!b || !b->classOne)
        return DP_BAD_HANDLE;
    if (b->mode != DP_MODE_OPERATE && b->mode != DP_MODE_CLEAR)
        return DP_NOT_READY;
    if (!data || !length)
        return DP_BAD_PARAM;
    simpb::Slave* s = slaveAt(board, address);
    if (!s || !s->present())
        return DP_NO_SLAVE;
    // Outputs go to the slave only in OPERATE; CLEAR sends zeros.
    Bytes out = b->outputs[address];
    if (b->mode == DP_MODE_CLEAR)
        std::fill(out.begin(), out.end(), 0);
    const uint16_t n = static_cast<uint16_t>(std::min<size_t>(*length, s->inputBytes()));
    s->exchange(out.data(), out.size(), data, n);
    *length = n;
    if (state)
        state->slv_state = 0;
    return DP_OK;
}

uint32_t setMode(uint32_t handle, uint16_t mode) {
    std::lock_guard<std::mutex> lock(g_mutex);
    BoardState* b = open(handle);
    if (!b || !b->classOne)
        return DP_BAD_HANDLE;
    if (mode != DP_MODE_OFFLINE && mode != DP_MODE_STOP && mode != DP_MODE_CLEAR && mode != DP_MODE_OPERATE)
        return DP_BAD_PARAM;
    b->mode = mode;
    return DP_OK;
}

uint32_t getMode(uint32_t handle, uint16_t* mode) {
    std::lock_guard<std::mutex> lock(g_mutex);
    BoardState* b = open(handle);
    if (!b)
        return DP_BAD_HANDLE;
    if (!mode)
        return DP_BAD_PARAM;
    *mode = b->mode;
    return DP_OK;
}

uint32_t classOneCref(uint32_t handle, uint16_t address, uint16_t* cref) {
    std::lock_guard<std::mutex> lock(g_mutex);
    uint16_t board = 0;
    BoardState* b = open(handle, &board);
    if (!b || !b->classOne)
        return DP_BAD_HANDLE;
    if (!cref)
        return DP_BAD_PARAM;
    if (!slaveAt(board, address))
        return DP_NO_SLAVE;
    for (const auto& [ref, c] : b->connections)
        if (c.cls == 1 && c.address == address) {
            *cref = ref;
            return DP_OK;
        }
    *cref = b->nextCref++;
    b->connections[*cref] = Connection{1, address};
    return DP_OK;
}

uint32_t addressOf(uint32_t handle, uint16_t cref, uint16_t* address) {
    std::lock_guard<std::mutex> lock(g_mutex);
    BoardState* b = open(handle);
    if (!b)
        return DP_BAD_HANDLE;
    auto it = b->connections.find(cref);
    if (it == b->connections.end() || !address)
        return DP_BAD_CREF;
    *address = it->second.address;
    return DP_OK;
}

uint32_t initiate(uint32_t handle, uint16_t address, uint32_t orderId, uint16_t* cref) {
    std::lock_guard<std::mutex> lock(g_mutex);
    uint16_t board = 0;
    BoardState* b = open(handle, &board);
    if (!b || !b->classTwo)
        return DP_BAD_HANDLE;
    if (!cref || address > 126)
        return DP_BAD_PARAM;
    const uint16_t ref = b->nextCref++;
    *cref = ref;
    Pending p = confirmation(ref, DP_SRV_INITIATE, orderId);
    simpb::Slave* s = slaveAt(board, address);
    if (!s || !s->present()) {
        p.status = DP_NO_SLAVE;
    } else if (s->consume("no-confirmation")) {
        b->connections[ref] = Connection{2, address};
        return DP_OK; // never confirmed
    } else {
        take(p, s->initiate());
    }
    if (p.status == DP_OK)
        b->connections[ref] = Connection{2, address};
    queue(*b, 2, std::move(p));
    return DP_OK;
}

uint32_t abort(uint32_t handle, uint16_t cref) {
    std::lock_guard<std::mutex> lock(g_mutex);
    uint16_t board = 0;
    BoardState* b = open(handle, &board);
    if (!b || !b->classTwo)
        return DP_BAD_HANDLE;
    auto it = b->connections.find(cref);
    if (it == b->connections.end() || it->second.cls != 2)
        return DP_BAD_CREF;
    if (simpb::Slave* s = slaveAt(board, it->second.address))
        s->abort();
    b->connections.erase(it);
    auto& q = b->events[1];
    q.erase(std::remove_if(q.begin(), q.end(), [&](const Pending& p) { return p.cref == cref; }), q.end());
    return DP_OK;
}

uint32_t write(uint8_t cls, uint32_t handle, uint16_t cref, uint32_t orderId, uint8_t slot, uint8_t index,
               const uint8_t* data, uint16_t length) {
    std::lock_guard<std::mutex> lock(g_mutex);
    uint16_t board = 0;
    BoardState* b = open(handle, &board);
    if (!b || !(cls == 1 ? b->classOne : b->classTwo))
        return DP_BAD_HANDLE;
    auto it = b->connections.find(cref);
    if (it == b->connections.end() || it->second.cls != cls)
        return DP_BAD_CREF;
    if ((!data && length) || length > DP_MAX_DATA)
        return DP_BAD_PARAM;
    Pending p = confirmation(cref, DP_SRV_WRITE, orderId);
    simpb::Slave* s = slaveAt(board, it->second.address);
    if (!s) {
        p.status = DP_NO_SLAVE;
    } else if (s->consume("no-confirmation")) {
        return DP_OK;
    } else {
        const simpb::Dpv1Result r = s->write(cls, slot, index, Bytes(data, data + length));
        take(p, r);
        if (r.status == Dpv1::Ok)
            it->second.readyAt = Clock::now() + std::chrono::milliseconds(delayOf(board, it->second.address));
        if (r.status == Dpv1::Closed)
            b->connections.erase(cref);
    }
    queue(*b, cls, std::move(p));
    return DP_OK;
}

uint32_t read(uint8_t cls, uint32_t handle, uint16_t cref, uint32_t orderId, uint8_t slot, uint8_t index,
              uint16_t maxLength) {
    std::lock_guard<std::mutex> lock(g_mutex);
    uint16_t board = 0;
    BoardState* b = open(handle, &board);
    if (!b || !(cls == 1 ? b->classOne : b->classTwo))
        return DP_BAD_HANDLE;
    auto it = b->connections.find(cref);
    if (it == b->connections.end() || it->second.cls != cls)
        return DP_BAD_CREF;
    Pending p = confirmation(cref, DP_SRV_READ, orderId);
    simpb::Slave* s = slaveAt(board, it->second.address);
    if (!s) {
        p.status = DP_NO_SLAVE;
    } else if (s->consume("no-confirmation")) {
        return DP_OK;
    } else if (s->consume("no-data")) {
        p.status = DP_NO_DATA;
    } else if (s->consume("state-conflict")) {
        stateConflict(p);
    } else {
        const uint16_t max = std::min<uint16_t>(maxLength, DP_MAX_DATA);
        const simpb::Dpv1Result r = s->read(cls, slot, index, max);
        if (r.status == Dpv1::NotReady && Clock::now() < it->second.readyAt) {
            // The slave is preparing its response: the board asks again
            // when its answer delay has passed, and confirms then.
            p.held = true;
            p.cls = cls;
            p.maxLength = max;
            p.due = it->second.readyAt;
        } else {
            take(p, r);
            if (r.status == Dpv1::Closed)
                b->connections.erase(cref);
        }
    }
    queue(*b, cls, std::move(p));
    return DP_OK;
}

uint32_t getEvent(uint8_t cls, uint32_t handle, DpEvent* event) {
    std::lock_guard<std::mutex> lock(g_mutex);
    uint16_t board = 0;
    BoardState* b = open(handle, &board);
    if (!b || !(cls == 1 ? b->classOne : b->classTwo))
        return DP_BAD_HANDLE;
    if (!event)
        return DP_BAD_PARAM;
    auto& q = b->events[cls == 1 ? 0 : 1];
    const auto now = Clock::now();
    for (auto it = q.begin(); it != q.end(); ++it) {
        if (it->due > now)
            continue;
        if (it->held) {
            readNow(board, *b, *it);
            if (it->held)
                continue;
        }
        fill(event, *it);
        q.erase(it);
        return DP_OK;
    }
    return DP_NO_EVENT;
}

uint32_t getEventSync(uint8_t cls, uint32_t handle, DpEvent* event, uint32_t timeoutMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const uint32_t r = getEvent(cls, handle, event);
        if (r != DP_NO_EVENT || Clock::now() >= end)
            return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace simsiemens
