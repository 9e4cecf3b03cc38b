// The CANopen directory with its worker over a stack on simulated slaves:
// a small data sheet built in code, a slave that holds its objects, and
// helpers to wait for states and messages with generous bounds.
// Directory and stack share a virtual clock that the worker moves while it
// idles, so the protocol's time-outs and periods cost no real time; the
// bounds of the helpers stay in real time, against hangs.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "sim/devices/inprocess/SimSlaveBus.h"
#include "canopen/od/CANopenOD.h"
#include "canopen/stack/CanopenMaster.h"
#include "canopen/od/SdoCollection.h"
#include "canopen/stack/Stack.h"
#include "settings/Settings.h"
#include "platform/Clock.h"
#include "platform/Profile.h"
#include "platform/Prompts.h"
#include "platform/View.h"
#include "support/TestEnv.h"
#include "trace/Error.h"

namespace odtest {

constexpr uint8_t kSlave = 5;

// One object of the data sheet built in code.
struct Obj {
    uint16_t index;
    uint8_t objectType;                // 7 var, 8 array, 9 record
    std::vector<CANopenSubindex> subs; // one for a simple variable
};

inline CANopenSubindex sub(uint8_t dataType, uint8_t access, const char* name = "", bool notPresent = false) {
    CANopenSubindex s;
    s.dataType = dataType;
    s.accessType = access;
    s.name = name;
    s.notPresent = notPresent;
    return s;
}

inline CCANopenEntry* makeEntry(const Obj& o) {
    auto* e = new CCANopenEntry();
    e->SetNumber(o.index);
    e->SetObjectType(o.objectType);
    e->SetSubindexInfos(o.subs);
    if (o.objectType == CO_OBJECT_VAR) {
        e->SetNumberOfElements(0);
        e->SetDataType(o.subs.at(0).dataType);
    } else {
        e->SetNumberOfElements(static_cast<uint16_t>(o.subs.size()));
    }
    return e;
}

// The data sheet most tests use; the slave of DriveSheet() holds all of it.
inline std::vector<Obj> DriveSheet() {
    return {
        {0x1000, 7, {sub(CO_DT_UNSIGNED32, CO_ACCESS_RO)}},
        {0x1008, 7, {sub(CO_DT_VISIBLE_STRING, CO_ACCESS_CONST)}},
        {0x1010, 8, {sub(CO_DT_UNSIGNED8, CO_ACCESS_RO), sub(CO_DT_UNSIGNED32, CO_ACCESS_RW)}},
        {0x1011, 8, {sub(CO_DT_UNSIGNED8, CO_ACCESS_RO), sub(CO_DT_UNSIGNED32, CO_ACCESS_RW)}},
        {0x1018,
         9,
         {sub(CO_DT_UNSIGNED8, CO_ACCESS_RO), sub(CO_DT_UNSIGNED32, CO_ACCESS_RO), sub(CO_DT_UNSIGNED32, CO_ACCESS_RO),
          sub(CO_DT_UNSIGNED32, CO_ACCESS_RO), sub(CO_DT_UNSIGNED32, CO_ACCESS_RO)}},
        {0x2001, 7, {sub(CO_DT_VISIBLE_STRING, CO_ACCESS_RW)}},
        {0x2002, 7, {sub(0x1B, CO_ACCESS_RW)}}, // UNSIGNED64: no size in the model
        {0x6040, 7, {sub(CO_DT_UNSIGNED16, CO_ACCESS_RW)}},
        {0x6041, 7, {sub(CO_DT_UNSIGNED16, CO_ACCESS_RO)}},
        {0x6064, 7, {sub(CO_DT_INTEGER32, CO_ACCESS_RO)}},
        {0x607A, 7, {sub(CO_DT_INTEGER32, CO_ACCESS_RW)}},
        {0x607F, 7, {sub(CO_DT_UNSIGNED32, CO_ACCESS_RW)}},
    };
}

inline void FillDriveSlave(SimSlave& s) {
    s.setU32(0x1000, 0, 0x00020192);
    s.setText(0x1008, 0, "VPD-480");
    s.setU8(0x1010, 0, 1);
    s.setU32(0x1010, 1, 1);
    s.setU8(0x1011, 0, 1);
    s.setU32(0x1011, 1, 1);
    s.setU8(0x1018, 0, 4);
    s.setU32(0x1018, 1, 0x0000ABCD);
    s.setU32(0x1018, 2, 0x480);
    s.setU32(0x1018, 3, 0x00010002);
    s.setU32(0x1018, 4, 77);
    s.setText(0x2001, 0, "axis");
    s.set(0x2002, 0, {1, 2, 3, 4, 5, 6, 7, 8});
    s.setU16(0x6040, 0, 0);
    s.setU16(0x6041, 0, 0x0250);
    s.setU32(0x6064, 0, static_cast<uint32_t>(-42));
    s.setU32(0x607A, 0, 0);
    s.setU32(0x607F, 0, 30000);
}

// Records every prompt and answers from a queue (default: OK / Yes).
class RecordingPrompts final : public plat::IPrompts {
public:
    int messageBox(const std::string& text, const std::string&, unsigned type) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        boxes.push_back(text);
        if ((type & plat::MB_TYPEMASK) == plat::MB_YESNO)
            return answerNo ? plat::IDNO : plat::IDYES;
        return plat::IDOK;
    }
    std::optional<std::string> chooseFile(const plat::FileChoice&) override { return std::nullopt; }
    std::vector<std::string> all() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return boxes;
    }
    std::atomic<bool> answerNo{false};

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> boxes;
};

class OdWorkerTest : public ::testing::Test {
protected:
    testenv::IsolatedEnv env;
    plat::ManualClock clock{1000};
    SimSlaveBus bus;
    canopen::CanopenMaster master{bus, clock};
    RecordingPrompts prompts;
    plat::QueueView view;
    std::vector<Obj> sheet = DriveSheet();
    // What the data sheet reader does: -1 and this error when set.
    std::function<int(CCANopenOD&)> loader;
    std::unique_ptr<CCANopenOD> od;

    void SetUp() override {
        // The adapter check has nothing to load for a Linux back-end.
        plat::ProfileFile ini(plat::ProfileFile::inWindowsDir("DUZUVA.INI"));
        ASSERT_TRUE(ini.writeString("GTALSIM", "Driver", "socketcan:vcan0"));
        CObjectDirectory::SetBusInterface(CO_BUS_INTERFACE_SOFTWARE_MASTER);
        // Each case starts without a remembered slave, also when several
        // run in one process.
        settings::settings().UseNewSettings();
        // Nor with the options of an earlier case (the store is the process's).
        settings::settings().store().deleteKey(settings::kOptionsKey);
        settings::settings().ClearOptionsForRun();
        canopen::SetStack(&master);
        plat::setPrompts(&prompts);
        CCANopenOD::SetEdsLoader([this](CCANopenOD& d, const std::string&) {
            if (loader)
                return loader(d);
            for (const Obj& o : sheet)
                d.AddEntry(makeEntry(o));
            d.SetEdsProductName("VPD-480");
            d.SetEdsRevisionNumber(0x00010002);
            return 0;
        });
    }

    void TearDown() override {
        if (od)
            od->shutDown();
        g_pOD = nullptr;
        od.reset();
        canopen::SetStack(nullptr);
        plat::setPrompts(nullptr);
    }

    // The remembered slave of the last run (no scan).
    void rememberSlave(uint8_t node) {
        plat::RegistryStore& reg = settings::settings().store();
        ASSERT_TRUE(reg.createKey(settings::kRecentKey));
        ASSERT_TRUE(reg.setDword(settings::kRecentKey, settings::kSlaveAddress, node));
        ASSERT_TRUE(reg.setDword(settings::kRecentKey, settings::kDeviceRevisionNumber, 0x00010002));
        ASSERT_TRUE(reg.setDword(settings::kRecentKey, settings::kDeviceType, 0x00020192));
        ASSERT_TRUE(reg.setString(settings::kRecentKey, settings::kDeviceName, "VPD-480"));
        settings::settings().LoadRegistrySettings();
    }

    SimSlave& driveSlave(uint8_t node = kSlave) {
        SimSlave& s = bus.addSlave(node);
        FillDriveSlave(s);
        return s;
    }

    // Ends the directory's worker when it goes out of scope: declared after
    // a view of a case's own, it keeps the worker from posting to that view
    // once the view is gone (also when an assertion ends the case early).
    struct WorkerStop {
        std::unique_ptr<CCANopenOD>& od;
        ~WorkerStop() {
            if (od)
                od->shutDown();
            g_pOD = nullptr;
            od.reset();
        }
    };

    // host: the view the worker posts to (the fixture's queue if none).
    void start(plat::IView* host = nullptr) {
        od = std::make_unique<CCANopenOD>();
        od->SetClock(&clock);
        g_pOD = od.get();
        // A run begins here: no error of an earlier one may end it.
        CError::Reset();
        od->StartThread(host ? host : &view, &CCANopenOD::StartupRoutine, od.get());
    }

    // Waits for a state with a generous bound; true when it was reached.
    bool waitState(uint8_t state, int ms = 20000) {
        for (int waited = 0; waited < ms; waited += 5) {
            if (od->GetState() == state)
                return true;
            if (od->GetState() == STATE_FATAL_ERROR && state != STATE_FATAL_ERROR)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return od->GetState() == state;
    }

    bool waitFor(const std::function<bool()>& cond, int ms = 10000) {
        for (int waited = 0; waited < ms; waited += 5) {
            if (cond())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return cond();
    }

    // Remembered slave at kSlave, selected, values read: the running state.
    void runToRunning() {
        rememberSlave(kSlave);
        start();
        ASSERT_TRUE(waitState(STATE_WAITING_FOR_SLAVE_SELECTION)) << od->GetStatusText();
        od->SetDevice(kSlave);
        ASSERT_TRUE(waitState(STATE_RUNNING)) << od->GetStatusText();
    }

    CCANopenEntry* entry(uint16_t index) { return od->FindCANopenEntry(index); }
};

} // namespace odtest
