// Simulated Softing CAN library: a board with two channels, each a
// controller on the virtual bus. Broken build: SOFT_SIM_INIT_FAILS makes
// INIPC_initialize_board fail.
#include "candriver/softing/SoftingApi.h"
#include "sim/vendor/SimCanAdapter.h"
#include "sim/vendor/SimExport.h"

#include <cstring>
#include <memory>
#include <mutex>

namespace {

// Guards g_board, g_ch and g_reported. Each chip helper holds it throughout, including the lazy
// connect inside channel().
std::mutex g_mutex;
bool g_board = false;
std::unique_ptr<simvendor::SimCanAdapter> g_ch[2];
// The last state delivered through readAc for each channel. These functions write it but never
// read it.
simvendor::BusState g_reported[2] = {simvendor::BusState::ErrorActive, simvendor::BusState::ErrorActive};

// Caller holds g_mutex and passes 0 or 1. Gives nullptr while the board is closed. Otherwise it
// creates and connects the channel's adapter on first use; a failed connect leaves the slot empty,
// so the next call tries again.
simvendor::SimCanAdapter* channel(int i) {
    if (!g_board)
        return nullptr;
    if (!g_ch[i]) {
        g_ch[i] = std::make_unique<simvendor::SimCanAdapter>(i == 0 ? "softing:1" : "softing:2");
        if (!g_ch[i]->connect()) {
            g_ch[i].reset();
            return nullptr;
        }
    }
    return g_ch[i].get();
}

int32_t resetChip(int i) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto* c = channel(i);
    if (!c)
        return -1;
    // Going offline empties the channel's queue and stops it from keeping arrivals until
    // startChip.
    c->goOffline();
    return 0;
}

// The rate is 8 MHz / (presc * (1 + tseg1 + tseg2)). Example: presc 1, tseg1 5 and tseg2 2 give
// 8000000 / 8 = 1000000. sjw is only range-checked and the last argument is ignored. channel()
// runs first, so a rejected call still connects the adapter.
int32_t initializeChip(int i, int32_t presc, int32_t sjw, int32_t tseg1, int32_t tseg2, int32_t) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto* c = channel(i);
    if (!c)
        return -1;
    if (presc < 1 || presc > 64 || sjw < 1 || sjw > 4 || tseg1 < 1 || tseg1 > 16 || tseg2 < 1 || tseg2 > 8)
        return -1;
    c->setBitrate(8000000u / static_cast<uint32_t>(presc * (1 + tseg1 + tseg2)));
    return 0;
}

int32_t setAcceptance(int i, uint32_t code, uint32_t mask, uint32_t codeXtd, uint32_t maskXtd) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto* c = channel(i);
    if (!c)
        return -1;
    c->setFilter(code, mask, codeXtd, maskXtd);
    return 0;
}

int32_t startChip(int i) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto* c = channel(i);
    if (!c)
        return -1;
    // goOnline also empties the queue and lost count.
    c->goOnline();
    return 0;
}

// Returns -1 for a bad argument or an unavailable channel, and -2 when the controller cannot send.
// The id is passed through unchanged. Remote frames keep their DLC but carry no data.
int32_t send(int i, uint32_t id, int32_t dlc, const uint8_t* data, bool remote) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto* c = channel(i);
    if (!c || dlc < 0 || dlc > 8)
        return -1;
    if (!c->online() || c->busState() == simvendor::BusState::BusOff)
        return -2;
    CanMessage m{};
    m.id = id;
    m.rtr = remote ? 1 : 0;
    m.dlc = static_cast<uint16_t>(dlc);
    if (data && !remote)
        std::memcpy(m.data, data, static_cast<size_t>(dlc));
    return c->send(m) ? 0 : -2;
}

// *f is zeroed first, so the nothing and overrun answers leave a blank frame; the overrun answer
// gives no lost count. ErrorWarning is reported as error-active. An RTR frame is reported as
// SOFT_RX_REMOTE.
int32_t readAc(int i, SoftingFrame* f) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto* c = channel(i);
    if (!c || !f)
        return -1;
    *f = SoftingFrame{};
    simvendor::RxItem item;
    if (!c->take(item))
        return SOFT_RX_NOTHING;
    switch (item.kind) {
    case simvendor::RxItem::Overrun:
        return SOFT_RX_OVERRUN;
    case simvendor::RxItem::State:
        g_reported[i] = item.state;
        f->busState = item.state == simvendor::BusState::BusOff         ? SOFT_BUS_OFF
                      : item.state == simvendor::BusState::ErrorPassive ? SOFT_BUS_ERROR_PASSIVE
                                                                        : SOFT_BUS_ERROR_ACTIVE;
        return SOFT_RX_BUS_STATE;
    case simvendor::RxItem::Frame:
        break;
    }
    f->id = item.msg.id;
    f->dlc = static_cast<uint8_t>(std::min<unsigned>(item.msg.dlc & 0xFF, 8));
    std::memcpy(f->data, item.msg.data, f->dlc);
    return item.msg.rtr ? SOFT_RX_REMOTE : SOFT_RX_DATA;
}

} // namespace

// Only marks the board as present; each channel joins the hub lazily on first use.
SIM_EXPORT int32_t INIPC_initialize_board(int32_t) {
#ifdef SOFT_SIM_INIT_FAILS
    return -1;
#else
    std::lock_guard<std::mutex> lock(g_mutex);
    g_board = true;
    return 0;
#endif
}

SIM_EXPORT int32_t INIPC_close_board(void) {
    // gone is declared before the lock, so it is destroyed after the lock is released. The
    // adapters therefore disconnect and join their pumps outside g_mutex.
    std::unique_ptr<simvendor::SimCanAdapter> gone[2];
    std::lock_guard<std::mutex> lock(g_mutex);
    gone[0] = std::move(g_ch[0]);
    gone[1] = std::move(g_ch[1]);
    g_board = false;
    return 0;
}

// Existing channels go offline even when the board is closed, and -1 is returned in that case.
SIM_EXPORT int32_t CANPC_reset_board(void) {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto& c : g_ch)
        if (c)
            c->goOffline();
    return g_board ? 0 : -1;
}

// Interface setup and FIFO enabling have no effect on the simulation.
SIM_EXPORT int32_t CANPC_initialize_interface(int32_t) { return 0; }
SIM_EXPORT int32_t CANPC_enable_fifo(void) { return 0; }

// Every pointer is optional. The values reported are fixed.
SIM_EXPORT int32_t CANPC_get_version(int32_t* sw, int32_t* fw, int32_t* hw, int32_t* license, int32_t* chip) {
    if (sw)
        *sw = 0x0410;
    if (fw)
        *fw = 0x0205;
    if (hw)
        *hw = 0x0100;
    if (license)
        *license = 1;
    if (chip)
        *chip = 1000;
    return 0;
}

// The unsuffixed calls act on channel 0 and the calls ending in 2 on channel 1.
SIM_EXPORT int32_t CANPC_reset_chip(void) { return resetChip(0); }
SIM_EXPORT int32_t CANPC_reset_chip2(void) { return resetChip(1); }
SIM_EXPORT int32_t CANPC_initialize_chip(int32_t p, int32_t s, int32_t t1, int32_t t2, int32_t sam) {
    return initializeChip(0, p, s, t1, t2, sam);
}
SIM_EXPORT int32_t CANPC_initialize_chip2(int32_t p, int32_t s, int32_t t1, int32_t t2, int32_t sam) {
    return initializeChip(1, p, s, t1, t2, sam);
}
// Mode and output control are accepted and ignored.
SIM_EXPORT int32_t CANPC_set_mode(int32_t, int32_t) { return 0; }
SIM_EXPORT int32_t CANPC_set_mode2(int32_t, int32_t) { return 0; }
SIM_EXPORT int32_t CANPC_set_acceptance(uint32_t c, uint32_t m, uint32_t cx, uint32_t mx) {
    return setAcceptance(0, c, m, cx, mx);
}
SIM_EXPORT int32_t CANPC_set_acceptance2(uint32_t c, uint32_t m, uint32_t cx, uint32_t mx) {
    return setAcceptance(1, c, m, cx, mx);
}
SIM_EXPORT int32_t CANPC_set_output_control(int32_t) { return 0; }
SIM_EXPORT int32_t CANPC_set_output_control2(int32_t) { return 0; }
SIM_EXPORT int32_t CANPC_start_chip(void) { return startChip(0); }
SIM_EXPORT int32_t CANPC_start_chip2(void) { return startChip(1); }
SIM_EXPORT int32_t CANPC_send_remote_object(uint32_t id, int32_t dlc) { return send(0, id, dlc, nullptr, true); }
SIM_EXPORT int32_t CANPC_send_remote_object2(uint32_t id, int32_t dlc) { return send(1, id, dlc, nullptr, true); }
SIM_EXPORT int32_t CANPC_send_data(uint32_t id, int32_t dlc, const uint8_t* d) { return send(0, id, dlc, d, false); }
SIM_EXPORT int32_t CANPC_send_data2(uint32_t id, int32_t dlc, const uint8_t* d) { return send(1, id, dlc, d, false); }
SIM_EXPORT int32_t CANPC_read_ac(SoftingFrame* f) { return readAc(0, f); }
SIM_EXPORT int32_t CANPC_read_ac2(SoftingFrame* f) { return readAc(1, f); }
