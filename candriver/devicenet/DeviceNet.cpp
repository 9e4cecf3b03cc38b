// The DeviceNet test interface: ODNTest, one port over the generic family,
// a receive thread that fills the client's FIFO in place, and a delivery
// thread through which the layer's messages reach the client.
#include "candriver/devicenet/dnettest.h"

#include "candriver/DebugTrace.h"
#include "candriver/ErrorTexts.h"
#include "candriver/MessageBoxes.h"
#include "candriver/OifBase.h"
#include "candriver/ReceiveThread.h"
#include "candriver/gtaldrv.h"
#include "platform/Profile.h"
#include "platform/Prompts.h"
#include "platform/Text.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

// Exported with C linkage and default visibility, so the seven entry points keep their plain names
// and stay visible from the shared library.
#define DNET_EXPORT extern "C" __attribute__((visibility("default")))

namespace gtal {
namespace {

// Profile section read for "Driver" and written back with the driver used and the driver and
// interface the board init found ("-" for both when it fails).
constexpr const char* kSection = "GTALDNTEST";
constexpr const char* kApplication = "DIvuVide";
constexpr const char* kCaption = "Orvane Generic CAN Driver";
// poll takes at most this many frames per pass; a full batch reports that more may be waiting,
// without asking gtalError.
constexpr int kBatch = 50;
// Cap on undelivered messages: a post that finds 1024 waiting fails, and for an indication that
// failure makes it owed.
constexpr size_t kPostQueue = 1024;

// kInitial until StartDrv locks a port, kSelected while it is held, kDefunct after bus off.
// measureStart and measureStop accept kSelected or kDefunct, and the receive thread polls only in
// kSelected.
enum State : int { kSelected = 0, kInitial = 1, kDefunct = 2 };
// Atomic because the receive thread writes kDefunct and reads the state in its gate, while the
// exported functions set the other values.
std::atomic<int> g_state{kInitial};
// An indication the client refused (or that found the delivery queue full):
// offered again while the FIFO holds entries.
std::atomic<bool> g_indicationOwed{false};

// The delivery thread: messages reach the client's post function in order,
// from this thread only.
class Poster {
public:
    ~Poster() { stop(); }

    // False when the queue is full (the message is not delivered).
    bool post(DNET_PostFunction fn, void* context, uint32_t message, uint64_t wParam, uint64_t lParam) {
        if (!fn)
            return false;
        std::lock_guard<std::mutex> l(m_mutex);
        if (m_queue.size() >= kPostQueue)
            return false;
        if (!m_thread.joinable()) {
            m_stop = false;
            m_thread = std::thread([this] { run(); });
        }
        m_queue.push_back({fn, context, message, wParam, lParam});
        m_cv.notify_all();
        return true;
    }
    // The FIFO that indications may carry from now on (0: none). Queued
    // indications of any other are dropped, and one being delivered is
    // waited for, so that none reaches the client after the call that
    // released its FIFO. (The post function therefore must not call the
    // library.)
    void setCurrentFifo(uint64_t fifo) {
        // Example: replaceFifo(nullptr) passes 0, so every queued indication is dropped and the
        // call waits for any indication still inside the post function.
        std::unique_lock<std::mutex> l(m_mutex);
        std::erase_if(m_queue,
                      [fifo](const Message& m) { return m.message == WM_DNET_RX_INDICATION && m.lParam != fifo; });
        // On the delivery thread itself the wait could never end, since m_busy clears only after
        // that thread's own callback returns.
        if (std::this_thread::get_id() == m_thread.get_id())
            return;
        m_idle.wait(l, [this, fifo] { return !m_staleInFlight(fifo); });
    }
    // Delivers what is queued, then ends the thread.
    void stop() {
        {
            std::lock_guard<std::mutex> l(m_mutex);
            // A stop from inside the post function returns without joining, since joining the
            // calling thread throws std::system_error.
            if (!m_thread.joinable() || std::this_thread::get_id() == m_thread.get_id())
                return;
            // run leaves only once the queue is empty, so messages queued before this are still
            // delivered before the join returns.
            m_stop = true;
        }
        m_cv.notify_all();
        m_thread.join();
        m_thread = std::thread();
    }

private:
    struct Message {
        DNET_PostFunction fn;
        void* context;
        uint32_t message;
        uint64_t wParam, lParam;
    };
    // The lock is dropped around the callback so post and setCurrentFifo can proceed; m_inFlight
    // and m_busy tell setCurrentFifo which message is being delivered.
    void run() {
        pthread_setname_np(pthread_self(), "dnet-post");
        std::unique_lock<std::mutex> l(m_mutex);
        for (;;) {
            m_cv.wait(l, [this] { return m_stop || !m_queue.empty(); });
            // Reached only when stop was asked and nothing is left; the wait predicate returns
            // with a non-empty queue otherwise.
            if (m_queue.empty())
                return;
            Message m = m_queue.front();
            m_queue.pop_front();
            m_inFlight = m;
            m_busy = true;
            l.unlock();
            int32_t taken = m.fn(m.context, m.message, m.wParam, m.lParam);
            // Only a refused indication is remembered; the receive thread's next pass offers it
            // again if the FIFO still holds entries. Other refused messages are lost.
            if (!taken && m.message == WM_DNET_RX_INDICATION) {
                DebugTrace::line("Receive Message:  Failed to post Indicataion\n");
                g_indicationOwed = true;
            }
            l.lock();
            m_busy = false;
            m_idle.notify_all();
        }
    }
    bool m_staleInFlight(uint64_t fifo) const {
        return m_busy && m_inFlight.message == WM_DNET_RX_INDICATION && m_inFlight.lParam != fifo;
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Message> m_queue;
    std::thread m_thread;
    bool m_stop = false;
    std::condition_variable m_idle;
    Message m_inFlight{};
    bool m_busy = false;
};

// A function-local static, built on first use; its destructor stops and joins the delivery thread
// at exit.
Poster& poster() {
    static Poster p;
    return p;
}

// The FIFO and its entry table, one block each.
struct Fifo {
    // The block is zeroed so both indices start at 0 (empty). Each table slot gets its entry's
    // address, and the vector lives beside the block so entryTable stays valid as long as this
    // Fifo.
    Fifo() : table(DNET_FIFO_ENTRIES) {
        block = std::make_unique<DNetRxFifo>();
        std::memset(block.get(), 0, sizeof(DNetRxFifo));
        block->indexMask = DNET_FIFO_MASK;
        for (uint32_t i = 0; i < DNET_FIFO_ENTRIES; ++i)
            table[i] = &block->entries[i];
        block->entryTable = table.data();
    }
    std::unique_ptr<DNetRxFifo> block;
    std::vector<DNetRxEntry*> table;
};

// Only the low byte counts. Example: 0x102 gives 2, so 500; 0, 3 or 0x100 give 125.
uint16_t kbitOfCode(uint32_t code) {
    switch (code & 0xFF) {
    case 1:
        return 250;
    case 2:
        return 500;
    default:
        return 125;
    }
}

// State of the single port. The exported functions change it under g_api, and the receive thread
// reads post, context, driverId and the FIFO through receive().
class ODNTest {
public:
    ~ODNTest() { receiver.stop(); }

    // The error report: text into the buffer, a box unless quiet, trace.
    void handleException(bool driversCode, int32_t code, std::string* buffer) {
        if (driversCode)
            code = gtalError(handle);
        const char* t = errorText(code);
        std::string text = t ? t : "Unknown error";
        if (buffer)
            *buffer = text.substr(0, 99);
        if (!quiet)
            plat::prompts().messageBox(text, kCaption, plat::MB_OK);
        DebugTrace::line("ODNTest\tHandleException: %s (%i)\n", text.c_str(), code);
    }

    int32_t measureStart(uint16_t kbit, std::string* buffer) {
        int st = g_state;
        // A call in kInitial, or while measuring, fails without a report and returns 0.
        if (st != kSelected && st != kDefunct) {
            DebugTrace::line("ODNTest::MeasureStart failed because state is not SELECTED and not DEFUNCT\n");
            return 0;
        }
        if (measuring) {
            DebugTrace::line("ODNTest::MeasureStart failed because measurement is already running\n");
            return 0;
        }
        bitRate = kbit;
        // A failed filter is reported, but the start goes on.
        if (screenSet && !gtalSetAcceptanceFilter(handle, screenCode, screenMask, xScreenCode, xScreenMask))
            handleException(true, 0, buffer);
        // A fresh FIFO on every start, so indications of the previous block stop here.
        replaceFifo(std::make_unique<Fifo>());
        // The rate is passed in bit/s, e.g. 250 kbit/s gives 250000.
        if (gtalMeasureInit(handle, uint32_t{kbit} * 1000u) && gtalMeasureStart(handle)) {
            // This also brings a port back from kDefunct after bus off, which lets the receive
            // thread's gate open again.
            g_state = kSelected;
            quiet = true;
            measuring = true;
            MessageBoxes::setEnabled(false);
            receiver.resume(handle);
            return 1;
        }
        // Read before shutDown, which unlocks the port and zeroes handle. A failed start closes
        // the whole port and leaves the state kInitial.
        int32_t code = gtalError(handle);
        shutDown();
        handleException(false, code, buffer);
        return 0;
    }

    int32_t measureStop() {
        int st = g_state;
        if (st != kSelected && st != kDefunct) {
            DebugTrace::line("ODNTest::MeasureStop failed because state is not SELECTED and not DEFUNCT\n");
            return 0;
        }
        // Cleared first so the receive thread's gate closes. The FIFO is then released under
        // fifoMutex, so later puts find none and drop their frames.
        measuring = false;
        replaceFifo(nullptr);
        if (gtalMeasureStop(handle))
            return 1;
        handleException(true, 0, nullptr);
        return 0;
    }

    // The thread is stopped and joined before the port and the FIFO go.
    int32_t shutDown() {
        // The thread is joined before the port is unlocked and the FIFO released. Every field is
        // reset, so a later start in kInitial can reuse this object.
        receiver.stop();
        gtalUnlock(handle);
        int32_t rc = gtalShutDown();
        replaceFifo(nullptr);
        MessageBoxes::setEnabled(true);
        handle = 0;
        driverId = 0;
        post = nullptr;
        context = nullptr;
        ownerWindow = nullptr;
        bitRate = 0;
        screenCode = screenMask = xScreenCode = xScreenMask = 0;
        screenSet = false;
        measuring = false;
        quiet = false;
        g_state = kInitial;
        return rc;
    }

    bool startThread() {
        try {
            receiver.start();
        } catch (const std::system_error& e) {
            plat::prompts().messageBox(e.what(), kCaption, plat::MB_OK | plat::MB_ICONINFORMATION);
            return false;
        }
        return true;
    }

    // 0 when no port is locked; gtalLock returns 0 on failure.
    uint32_t handle = 0;
    uint32_t driverId = 0;
    DNET_PostFunction post = nullptr;
    void* context = nullptr;
    void* ownerWindow = nullptr;
    uint16_t bitRate = 0;
    uint32_t screenCode = 0, screenMask = 0, xScreenCode = 0, xScreenMask = 0;
    bool screenSet = false;
    // Atomic because the receive thread reads both, through its gate and through handleException.
    std::atomic<bool> measuring{false};
    std::atomic<bool> quiet{false};

private:
    // One pass of the receive thread: the frames into the FIFO, then an
    // indication the client still owes.
    bool receive() {
        bool more = poll();
        // Exchanged to false, so one owed indication leads to at most one offer per pass. If the
        // FIFO is empty, none is offered and the debt is gone.
        if (g_indicationOwed.exchange(false))
            offerIndication();
        return more;
    }

    void offerIndication() {
        std::lock_guard<std::mutex> l(fifoMutex);
        if (fifo && DNetFifoCount(fifo->block.get()) > 0)
            indicate();
    }
    // Under fifoMutex.
    void indicate() {
        // lParam is the current block's address, the one setCurrentFifo lets through. A full queue
        // or a null post function leaves the indication owed.
        if (!poster().post(post, context, WM_DNET_RX_INDICATION, driverId,
                           reinterpret_cast<uint64_t>(fifo->block.get()))) {
            DebugTrace::line("Receive Message:  Failed to post Indicataion\n");
            g_indicationOwed = true;
        }
    }

    void put(const CanMessage& m) {
        std::unique_lock<std::mutex> l(fifoMutex);
        if (!fifo)
            return;
        DNetRxFifo* f = fifo->block.get();
        uint32_t w = f->writeIndex;
        uint32_t r = __atomic_load_n(&f->readIndex, __ATOMIC_ACQUIRE);
        // Full when the next write would meet the read index, so at most 4095 entries wait. The
        // frame is dropped and reported after the lock is released.
        if (((w + 1) & DNET_FIFO_MASK) == r) {
            l.unlock();
            handleException(false, GTAL_ERR_RX_OVERRUN, nullptr);
            return;
        }
        DNetRxEntry& e = f->entries[w];
        // The length code is kept as received, but at most 8 bytes are copied: a dlc of 12 stores
        // 12 and copies 8.
        uint8_t dlc = static_cast<uint8_t>(m.dlc & 0xFF);
        size_t n = dlc < 8 ? dlc : 8;
        // Example: extended 0x80012345 stores id 0x2345 and fullId 0x80012345.
        e.id = static_cast<uint16_t>(m.id & 0xFFFF);
        e.dlc = dlc;
        std::memcpy(e.data, m.data, n);
        std::memset(e.zero, 0, sizeof e.zero);
        e.reserved = 0;
        e.fullId = m.id;
        // At most 8 bytes × 3 characters, so 24 of the 101 are used.
        char text[101] = "";
        for (size_t i = 0; i < n; ++i)
            std::snprintf(text + 3 * i, sizeof text - 3 * i, "%.2x ", m.data[i]);
        DebugTrace::line("DIvuVide_Produce: %lu ID=%.4u, DLC=%u, Data=%s\n", static_cast<unsigned long>(tickCount()),
                         m.id, static_cast<unsigned>(dlc), text);
        uint32_t next = (w + 1) & DNET_FIFO_MASK;
        // Published only after the entry is filled, so a client that sees the new index reads a
        // complete entry.
        __atomic_store_n(&f->writeIndex, next, __ATOMIC_SEQ_CST);
        // The count with the read index of now, not of before the entry
        // was filled: a client that emptied the FIFO meanwhile (on an
        // earlier indication) would otherwise leave this entry with no
        // indication for it. Sequentially consistent on both sides
        // (DNetFifoTake): either the client's last look saw this entry,
        // or this load sees the client's last take.
        uint32_t count = (next - __atomic_load_n(&f->readIndex, __ATOMIC_SEQ_CST)) & DNET_FIFO_MASK;
        // Indicates only when the FIFO has just gone from empty to one or two entries. Example
        // with wrap: w 4095, next 0, read 4095 gives (0 − 4095) & 4095 = 1. From three entries on,
        // the client is draining on an earlier indication.
        if (count == 1 || count == 2)
            indicate();
    }

    // True when more may be waiting.
    bool poll() {
        // Stops at the first failed gtalGetMessage, and gtalError then tells why.
        CanMessage m{};
        int n = 0;
        while (n < kBatch && gtalGetMessage(handle, &m)) {
            ++n;
            put(m);
        }
        if (n == kBatch)
            return true;
        int32_t code = gtalError(handle);
        switch (code) {
        case GTAL_ERR_RX_EMPTY:
            return false;
        // Conditions that leave the port usable: reported, and true so the thread polls again.
        case GTAL_ERR_TX_FULL:
        case GTAL_ERR_RX_OVERRUN:
        case GTAL_ERR_ERROR_PASSIVE:
        case GTAL_ERR_ERROR_ACTIVE:
        case GTAL_ERR_RX_REGISTER_OVERRUN:
            handleException(false, code, nullptr);
            return true;
        // BUS_OFF is posted and the state goes kDefunct, which closes the gate until a
        // measureStart sets kSelected.
        case GTAL_ERR_BUS_OFF:
            if (!poster().post(post, context, WM_DNET_BUS_OFF, driverId, 3))
                DebugTrace::line("Receive Message:  Failed to post Indicataion\n");
            handleException(false, code, nullptr);
            g_state = kDefunct;
            return false;
        default:
            handleException(false, code, nullptr);
            return false;
        }
    }

public:
    // Replaces (or with nullptr releases) the FIFO once no poll writes into it.
    void replaceFifo(std::unique_ptr<Fifo> next) {
        std::lock_guard<std::mutex> l(fifoMutex);
        fifo = std::move(next);
        poster().setCurrentFifo(fifo ? reinterpret_cast<uint64_t>(fifo->block.get()) : 0);
    }

private:
    std::mutex fifoMutex;
    std::unique_ptr<Fifo> fifo;

public:
    // Polls the port while a measurement runs on a selected port.
    ReceiveThread receiver{"dnet-rx", [this] { return receive(); },
                           [this] { return measuring && g_state == kSelected; }};
};

// Serialises the exported functions; DIvuVide_StopDrv releases it before stopping the poster.
std::recursive_mutex g_api;
std::unique_ptr<ODNTest> g_dnet;
using Lock = std::lock_guard<std::recursive_mutex>;

// Creates the object on demand in kInitial. DIvuVide_SetScreen uses it too, so a screen set before
// the start is kept for it.
ODNTest& instance() {
    if (!g_dnet) {
        g_dnet = std::make_unique<ODNTest>();
        g_state = kInitial;
    }
    return *g_dnet;
}

} // namespace
} // namespace gtal

using gtal::DebugTrace;

// A null record is ignored and gets no START_DONE. Otherwise result starts at 0, and whatever
// happens the text is filled and the record posted back.
DNET_EXPORT void DIvuVide_StartDrv(DNetStartRecord* record) {
    if (!record)
        return;
    gtal::Lock l(gtal::g_api);
    gtal::ODNTest* d = &gtal::instance();
    uint16_t kbit = gtal::kbitOfCode(record->bitRateCode);
    record->result = 0;
    std::string collected;
    if (gtal::g_state == gtal::kInitial) {
        plat::ProfileFile ini(gtal::profilePath());
        // The driver name is cut to 259 characters.
        std::string driver = ini.getString(gtal::kSection, "Driver", "nexdrvms.dll").substr(0, 259);
        d->ownerWindow = record->ownerWindow;
        if (!gtalSetInterface(driver.c_str(), gtal::kApplication, 0)) {
            collected = "Could not set interface";
            plat::prompts().messageBox(collected, gtal::kCaption, plat::MB_OK);
            // No interface means no object: d is nulled so nothing below touches it.
            gtal::g_dnet.reset();
            d = nullptr;
        } else {
            ini.writeString(gtal::kSection, "Driver", driver);
            if (!gtalBoardInit()) {
                ini.writeString(gtal::kSection, "FoundDriver", "-");
                ini.writeString(gtal::kSection, "FoundInterface", "-");
                // Handle 0, since no port is locked yet.
                int32_t code = gtalError(0);
                gtalShutDown();
                d->handleException(false, code, &collected);
            } else {
                ini.writeString(gtal::kSection, "FoundDriver", gtalDriverName());
                ini.writeString(gtal::kSection, "FoundInterface", gtalInterfaceTypeName());
                d->handle = gtalLock();
                if (d->handle == 0) {
                    d->handleException(true, 0, &collected);
                    gtalShutDown();
                } else {
                    gtal::g_state = gtal::kSelected;
                    d->driverId = record->driverId;
                    d->post = record->post;
                    d->context = record->context;
                    d->startThread();
                    if (d->measureStart(kbit, &collected))
                        record->result = 1;
                }
            }
        }
    } else {
        // Already started: the running port stays as it is (DIvuVide_StopDrv
        // closes it).
        d->handleException(false, GTAL_ERR_ALREADY_INIT, &collected);
    }
    // snprintf cuts "caption: text" to 99 characters plus the NUL.
    if (!collected.empty())
        std::snprintf(record->text, sizeof record->text, "%s: %s", gtal::kCaption, collected.c_str());
    else if (!record->result)
        std::snprintf(record->text, sizeof record->text, "%s: DIvuVide_StartDrv failed", gtal::kCaption);
    // Posted on failure as well; with a null post function nothing is queued.
    gtal::poster().post(record->post, record->context, WM_DNET_START_DONE, 0, reinterpret_cast<uint64_t>(record));
    if (record->result)
        DebugTrace::line("DIvuVide_StartDrv with %u kBaud\n", static_cast<unsigned>(kbit));
    else
        DebugTrace::line("DIvuVide_StartDrv failed\n");
}

DNET_EXPORT void DIvuVide_StopDrv(void) {
    {
        gtal::Lock l(gtal::g_api);
        if (gtal::g_dnet) {
            // In kInitial this fails quietly, and shutDown still releases everything.
            gtal::g_dnet->measureStop();
            int32_t rc = gtal::g_dnet->shutDown();
            gtal::g_dnet.reset();
            if (rc)
                DebugTrace::line("DIvuVide_StopDrv ok\n");
            else
                DebugTrace::line("DIvuVide_StopDrv failed\n");
        } else {
            DebugTrace::line("DIvuVide_StopDrv ok\n");
        }
        // Cleared so no later pass offers an indication.
        gtal::g_indicationOwed = false;
    }
    // What was posted is delivered before this returns, and nothing after.
    gtal::poster().stop();
}

DNET_EXPORT void DIvuVide_Produce(uint32_t length, uint32_t id, const uint8_t* data) {
    gtal::Lock l(gtal::g_api);
    if (!gtal::g_dnet)
        return;
    gtal::ODNTest& d = *gtal::g_dnet;
    if (gtal::g_state != gtal::kSelected) {
        DebugTrace::line("ODNTest::SendMessage failed because state is not SELECTED\n");
        return;
    }
    if (!d.measuring) {
        DebugTrace::line("ODNTest::SendMessage failed because measurement is not running\n");
        return;
    }
    CanMessage m{};
    m.id = id;
    // Longer data is cut: length 12 sends 8 bytes. With null data the zeroed bytes are sent.
    m.dlc = static_cast<uint16_t>(length > 8 ? 8 : length);
    if (data)
        std::memcpy(m.data, data, m.dlc);
    if (!gtalSendMessage(d.handle, &m)) {
        d.handleException(true, 0, nullptr);
        return;
    }
    char text[101] = "";
    for (size_t i = 0; i < m.dlc; ++i)
        std::snprintf(text + 3 * i, sizeof text - 3 * i, "%.2x ", m.data[i]);
    DebugTrace::line("DIvuVide_Produce: %lu ID=%.4u, DLC=%u, Data=%s\n", static_cast<unsigned long>(gtal::tickCount()),
                     id, static_cast<unsigned>(m.dlc), text);
}

DNET_EXPORT void DIvuVide_SetScreen(uint32_t mask, uint32_t code) {
    gtal::Lock l(gtal::g_api);
    gtal::ODNTest& d = gtal::instance();
    d.screenSet = true;
    d.screenCode = code;
    // Stored inverted, so a set mask bit means don't care. Example: mask 0x00F gives 0x7F0 for
    // standard and 0x9FFFFFF0 for extended identifiers (bit 31 plus bits 0–28).
    d.screenMask = ~mask & 0x7FFu;
    d.xScreenCode = code;
    d.xScreenMask = ~mask & 0x9FFFFFFFu;
    // Applied by restarting the measurement at the stored rate. Before a start, measureStop fails
    // and the values wait for DIvuVide_StartDrv.
    if (d.measureStop() && gtal::g_dnet && d.measureStart(d.bitRate, nullptr))
        DebugTrace::line("DIvuVide_SetScreen mask=0x%x, code=0x%x\n", mask, code);
}

// The first argument is ignored. 1 only when both the stop and the start succeed; a failed start
// closes the port.
DNET_EXPORT int32_t DIvuVide_ReConfig(uint32_t, uint32_t bitRateCode) {
    gtal::Lock l(gtal::g_api);
    uint16_t kbit = gtal::kbitOfCode(bitRateCode);
    if (gtal::g_dnet && gtal::g_dnet->measureStop() && gtal::g_dnet->measureStart(kbit, nullptr)) {
        DebugTrace::line("DIvuVide_ReConfig with %u kBaud\n", static_cast<unsigned>(kbit));
        return 1;
    }
    DebugTrace::line("DIvuVide_ReConfig failed\n");
    return 0;
}

DNET_EXPORT int32_t DIvuVide_Offline(uint32_t driverId) {
    gtal::Lock l(gtal::g_api);
    // A wrong driver id fails. The port stays locked, only the measurement stops.
    if (gtal::g_dnet && driverId == gtal::g_dnet->driverId && gtal::g_dnet->measureStop()) {
        DebugTrace::line("DIvuVide_Offline ok (DriverID = %u)\n", driverId);
        return 1;
    }
    DebugTrace::line("DIvuVide_Offline failed (DriverID = %u)\n", driverId);
    return 0;
}

DNET_EXPORT int32_t DIvuVide_Online(uint32_t driverId) {
    gtal::Lock l(gtal::g_api);
    gtal::ODNTest* d = gtal::g_dnet.get();
    if (d && driverId == d->driverId) {
        d->measureStart(d->bitRate, nullptr);
        // Judged by the state afterwards, so a measurement already running (measureStart refuses
        // it) still counts as online.
        if (gtal::g_state == gtal::kSelected && d->measuring) {
            DebugTrace::line("DIvuVide_Online ok (DriverID = %u)\n", driverId);
            return 1;
        }
    }
    DebugTrace::line("DIvuVide_Online failed (DriverID = %u)\n", driverId);
    return 0;
}
