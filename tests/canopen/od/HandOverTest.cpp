// Reads and writes the window side hands over on the same object, in every
// order against the worker: the newest value the user set is the one the
// slave ends with and the one the entry holds.
#include "OdFixture.h"

#include <condition_variable>
#include <mutex>
#include <thread>

using namespace odtest;

namespace {

constexpr uint32_t kSlaveHolds = 50000;

// Keeps the worker inside the slave's answer to a read of 0x6041 until the
// test lets it go, so that requests handed over meanwhile wait for the
// worker's next pass.
class WorkerGate {
public:
    void hold() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_entered = true;
        m_cv.notify_all();
        m_cv.wait_for(lock, std::chrono::seconds(20), [this] { return m_open; });
    }
    bool waitEntered() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(20), [this] { return m_entered; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_entered = false;
    bool m_open = false;
};

// How the set and the read meet.
enum class Order {
    ReadThenSetBeforeThePickUp,
    SetThenReadBeforeThePickUp,
    SetWhileTheReadIsAnswered,
};

const char* name(Order order) {
    switch (order) {
    case Order::ReadThenSetBeforeThePickUp:
        return "read, then set, before the worker picks them up";
    case Order::SetThenReadBeforeThePickUp:
        return "set, then read, before the worker picks them up";
    case Order::SetWhileTheReadIsAnswered:
        return "set while the slave answers the read";
    }
    return "";
}

constexpr Order kOrders[] = {Order::ReadThenSetBeforeThePickUp, Order::SetThenReadBeforeThePickUp,
                             Order::SetWhileTheReadIsAnswered};

class HandOverTest : public OdWorkerTest {
protected:
    SimSlave* slave = nullptr;

    void SetUp() override {
        OdWorkerTest::SetUp();
        sheet.push_back({0x6083, 7, {sub(CO_DT_UNSIGNED32, CO_ACCESS_RW)}});
        sheet.push_back({0x607B,
                         8,
                         {sub(CO_DT_UNSIGNED8, CO_ACCESS_RO), sub(CO_DT_INTEGER32, CO_ACCESS_RW),
                          sub(CO_DT_INTEGER32, CO_ACCESS_RW)}});
        slave = &driveSlave();
        slave->setU32(0x6083, 0, kSlaveHolds);
        slave->setU8(0x607B, 0, 2);
        slave->setU32(0x607B, 1, static_cast<uint32_t>(-100000));
        slave->setU32(0x607B, 2, 100000);
    }

    void setHook(std::function<uint32_t(uint16_t, uint8_t)> hook) {
        bus.locked([&] {
            slave->readHook = std::move(hook);
            return 0;
        });
    }

    void slaveSets(uint16_t index, uint8_t subindex, uint32_t value) {
        bus.locked([&] {
            slave->setU32(index, subindex, value);
            return 0;
        });
    }

    uint32_t slaveValue(uint16_t index, uint8_t subindex) {
        const std::vector<uint8_t> b = bus.locked([&] { return slave->get(index, subindex); });
        return b.size() == 4 ? uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24 : 0;
    }

    // Every value written to index:subindex since `from` writes.
    std::vector<uint32_t> writesTo(uint16_t index, uint8_t subindex, size_t from) {
        const auto all = bus.locked([&] { return slave->writes; });
        std::vector<uint32_t> values;
        for (size_t k = from; k < all.size(); ++k)
            if (all[k].index == index && all[k].sub == subindex && all[k].value.size() == 4)
                values.push_back(uint32_t(all[k].value[0]) | uint32_t(all[k].value[1]) << 8 |
                                 uint32_t(all[k].value[2]) << 16 | uint32_t(all[k].value[3]) << 24);
        return values;
    }

    size_t writeCount() {
        return bus.locked([&] { return slave->writes.size(); });
    }

    // Runs `between` while the worker is held inside another read.
    void whileTheWorkerIsBusy(const std::function<void()>& between) {
        WorkerGate gate;
        setHook([&gate](uint16_t index, uint8_t) -> uint32_t {
            if (index == 0x6041)
                gate.hold();
            return 0;
        });
        entry(0x6041)->RequestUpdate();
        ASSERT_TRUE(gate.waitEntered());
        between();
        gate.release();
        // The hook lives on the stack of this function.
        ASSERT_TRUE(waitFor([&] { return entry(0x6041)->GetTransferState() == TRANSFER_IDLE; }));
        setHook(nullptr);
    }
};

void put(CODEntry* e, uint8_t subindex, uint32_t v) {
    const uint8_t bytes[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    e->SetValue(subindex, bytes, true, true);
}

TEST_F(HandOverTest, NewestSetWinsOverAReadInEveryOrder) {
    runToRunning();
    CCANopenEntry* accel = entry(0x6083);
    uint32_t wanted = 12345;
    for (Order order : kOrders) {
        SCOPED_TRACE(name(order));
        ++wanted;
        slaveSets(0x6083, 0, kSlaveHolds);
        const size_t before = writeCount();
        switch (order) {
        case Order::ReadThenSetBeforeThePickUp:
            whileTheWorkerIsBusy([&] {
                accel->RequestUpdate();
                put(accel, 0, wanted);
            });
            break;
        case Order::SetThenReadBeforeThePickUp:
            whileTheWorkerIsBusy([&] {
                put(accel, 0, wanted);
                accel->RequestUpdate();
                // The write is still the request the worker finds.
                EXPECT_EQ(accel->GetTransferState(), TRANSFER_WRITE_REQUESTED);
            });
            break;
        case Order::SetWhileTheReadIsAnswered: {
            std::atomic<bool> once{false};
            setHook([&](uint16_t index, uint8_t) -> uint32_t {
                if (index == 0x6083 && !once.exchange(true))
                    put(accel, 0, wanted);
                return 0;
            });
            accel->RequestUpdate();
            ASSERT_TRUE(waitFor([&] { return once && accel->GetTransferState() == TRANSFER_IDLE; }));
            setHook(nullptr);
            break;
        }
        }
        EXPECT_TRUE(waitFor([&] {
            return accel->GetTransferState() == TRANSFER_IDLE && slaveValue(0x6083, 0) == wanted;
        })) << "slave holds "
            << slaveValue(0x6083, 0);
        EXPECT_EQ(accel->GetValue(0), wanted);
        // The slave never got its own old value sent back.
        for (uint32_t v : writesTo(0x6083, 0, before))
            EXPECT_EQ(v, wanted);
        // And a read afterwards finds the new value where it was sent.
        EXPECT_EQ(od->WaitUntilParameterTransferred(accel, 0, TRANSFER_READ_REQUESTED), 0u);
        EXPECT_EQ(accel->GetValue(0), wanted);
    }
}

// The limit getters read and the setters write subindex 1 or 2 of the same
// object: a getter never costs a setter its value.
TEST_F(HandOverTest, LimitSetterWinsOverAGetterInEveryOrder) {
    runToRunning();
    CCANopenEntry* limits = entry(0x607B);
    int32_t wanted = 2000;
    for (Order order : kOrders) {
        SCOPED_TRACE(name(order));
        wanted += 111;
        slaveSets(0x607B, 1, static_cast<uint32_t>(-100000));
        slaveSets(0x607B, 2, 100000);
        const size_t before = writeCount();
        uint8_t written = 0;
        switch (order) {
        case Order::ReadThenSetBeforeThePickUp: {
            written = 2;
            // The setter waits for the worker: it runs on a thread of its
            // own while this one holds the worker.
            std::thread setter;
            whileTheWorkerIsBusy([&] {
                od->GetDrivePositionLimitMin();
                setter = std::thread([&] { od->SetDrivePositionLimitMax(wanted); });
                EXPECT_TRUE(waitFor([&] { return limits->GetTransferState() == TRANSFER_WRITE_REQUESTED; }));
            });
            setter.join();
            break;
        }
        case Order::SetThenReadBeforeThePickUp: {
            written = 1;
            std::thread setter;
            whileTheWorkerIsBusy([&] {
                setter = std::thread([&] { od->SetDrivePositionLimitMin(wanted); });
                EXPECT_TRUE(waitFor([&] { return limits->GetTransferState() == TRANSFER_WRITE_REQUESTED; }));
                od->GetDrivePositionLimitMax();
                EXPECT_EQ(limits->GetTransferState(), TRANSFER_WRITE_REQUESTED);
                EXPECT_EQ(limits->GetSubindex(), 1);
            });
            setter.join();
            break;
        }
        case Order::SetWhileTheReadIsAnswered: {
            written = 1;
            std::thread setter;
            std::atomic<bool> once{false};
            setHook([&](uint16_t index, uint8_t subindex) -> uint32_t {
                if (index == 0x607B && subindex == 1 && !once.exchange(true)) {
                    setter = std::thread([&] { od->SetDrivePositionLimitMin(wanted); });
                    // The answer leaves only once the new value is stored.
                    waitFor([&] { return limits->GetTransferState() == TRANSFER_WRITE_REQUESTED; });
                }
                return 0;
            });
            od->GetDrivePositionLimitMin();
            ASSERT_TRUE(waitFor([&] { return once.load(); }));
            EXPECT_TRUE(waitFor([&] { return limits->GetTransferState() == TRANSFER_IDLE; }));
            setter.join();
            setHook(nullptr);
            break;
        }
        }
        EXPECT_TRUE(waitFor([&] {
            return limits->GetTransferState() == TRANSFER_IDLE &&
                   slaveValue(0x607B, written) == static_cast<uint32_t>(wanted);
        })) << "slave holds "
            << static_cast<int32_t>(slaveValue(0x607B, written));
        EXPECT_EQ(static_cast<int32_t>(limits->GetValue(written)), wanted);
        for (uint32_t v : writesTo(0x607B, written, before))
            EXPECT_EQ(static_cast<int32_t>(v), wanted);
    }
}

} // namespace
