// The start-up worker over simulated slaves: from the master's start to
// the running state, single reads and writes handed over by the window
// side, store and restore, and the faults a real bus brings.
#include "OdFixture.h"

#include <algorithm>

using namespace odtest;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool anyContains(const std::vector<std::string>& texts, const std::string& part) {
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return contains(t, part); });
}

} // namespace

TEST_F(OdWorkerTest, RememberedSlaveReachesRunningWithValuesGuardingAndSync) {
    SimSlave& slave = driveSlave();
    runToRunning();

    // The remembered slave is offered without a scan.
    EXPECT_EQ(od->GetNumberOfDevices(), 1);
    EXPECT_EQ(od->GetDevice(0), kSlave);
    plat::ViewMessage m;
    EXPECT_TRUE(view.waitFor([](const plat::ViewMessage& v) { return v.msg == WM_OD_SELECT_SLAVE; }, 0, &m));

    // Values as the slave holds them, strings as text.
    EXPECT_EQ(entry(0x1000)->GetValue(0), 0x00020192u);
    EXPECT_EQ(entry(0x1018)->GetValue(3), 0x00010002u);
    entry(0x1008)->SetDisplayFormat(DISPLAY_FORMAT_STRING);
    EXPECT_EQ(entry(0x1008)->GetValueAsString(0), "VPD-480");
    EXPECT_EQ(static_cast<int32_t>(entry(0x6064)->GetValue(0)), -42);
    // Control and status word are shown in hexadecimal.
    EXPECT_EQ(entry(0x6041)->GetDisplayFormat(), DISPLAY_FORMAT_HEX);
    EXPECT_TRUE(contains(od->GetStatusText(), "Normal"));

    // The slave was started, is guarded and SYNC runs.
    EXPECT_TRUE(waitFor([&] { return bus.locked([&] { return slave.nmtState == canopen::nmt::kStateOperational; }); }));
    EXPECT_TRUE(waitFor([&] {
        auto sent = bus.sent();
        bool sync = std::any_of(sent.begin(), sent.end(), [](const CanFrame& f) { return f.id() == 0x080; });
        bool guard = std::any_of(sent.begin(), sent.end(),
                                 [](const CanFrame& f) { return f.id() == 0x700u + kSlave && f.remote(); });
        return sync && guard;
    }));

    // The identity of the selected slave is remembered for the next run
    // (the device type by its low 16 bits).
    auto name = settings::settings().ReadRecentString(settings::kDeviceName);
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(*name, "VPD-480");
    EXPECT_EQ(settings::settings().ReadRecentDword(settings::kDeviceType).value_or(0), 0x0192u);
}

TEST_F(OdWorkerTest, WriteAndReadOfSingleSubindicesReachTheSlave) {
    SimSlave& slave = driveSlave();
    runToRunning();

    CCANopenEntry* target = entry(0x607A);
    const uint8_t v[4] = {0xD2, 0x04, 0, 0}; // 1234
    target->SetValue(0, v, false, true);
    std::vector<uint8_t> bytes = target->GetValueBytes();
    std::copy(v, v + 4, bytes.begin());
    target->SetValueBytes(bytes);
    EXPECT_EQ(od->WaitUntilParameterTransferred(target, 0, TRANSFER_WRITE_REQUESTED), 0u);
    EXPECT_EQ(bus.locked([&] { return slave.get(0x607A, 0); }), (std::vector<uint8_t>{0xD2, 0x04, 0, 0}));

    bus.locked([&] {
        slave.setU32(0x6064, 0, 99);
        return 0;
    });
    EXPECT_EQ(od->WaitUntilParameterTransferred(entry(0x6064), 0, TRANSFER_READ_REQUESTED), 0u);
    EXPECT_EQ(entry(0x6064)->GetValue(0), 99u);
    EXPECT_EQ(entry(0x6064)->GetError(), 0);
}

// A host may write the moment the directory reports it runs: that write
// must reach the slave, not be cleared by the end of the start-up.
TEST_F(OdWorkerTest, AWriteMadeTheMomentTheDirectoryRunsReachesTheSlave) {
    struct InstantHost final : plat::IView {
        std::unique_ptr<CCANopenOD>* od = nullptr;
        std::atomic<bool> written{false};
        void post(uint32_t msg, uintptr_t wParam, intptr_t) override {
            if (msg != WM_OD_STATUS || wParam != STATE_RUNNING || written.exchange(true))
                return;
            const uint8_t v[4] = {0x2E, 0x16, 0, 0}; // 5678
            (*od)->FindCANopenEntry(0x607A)->SetValue(0, v, true, true);
            (*od)->WakeWorker();
        }
    };
    SimSlave& slave = driveSlave();
    rememberSlave(kSlave);
    InstantHost host;
    host.od = &od;
    WorkerStop stop{od};
    start(&host);
    ASSERT_TRUE(waitState(STATE_WAITING_FOR_SLAVE_SELECTION)) << od->GetStatusText();
    od->SetDevice(kSlave);
    ASSERT_TRUE(waitState(STATE_RUNNING)) << od->GetStatusText();
    ASSERT_TRUE(host.written.load());
    EXPECT_TRUE(waitFor([&] {
        return bus.locked([&] { return slave.get(0x607A, 0); }) == std::vector<uint8_t>{0x2E, 0x16, 0, 0};
    })) << "the write was dropped";
}

TEST_F(OdWorkerTest, ValueStoredWhileTheOldOneIsOnTheWayIsSentToo) {
    SimSlave& slave = driveSlave();
    runToRunning();

    CCANopenEntry* target = entry(0x607A);
    const uint8_t first[4] = {0x01, 0, 0, 0};
    const uint8_t second[4] = {0x02, 0, 0, 0};
    // The window side stores a newer value while the slave is taking the
    // first one: that one must not be dropped when the first write ends.
    bool once = false;
    bus.locked([&] {
        slave.writeHook = [&](uint16_t index, uint8_t) {
            if (index == 0x607A && !once) {
                once = true;
                target->SetValue(0, second, true, true);
            }
        };
        return 0;
    });
    target->SetValue(0, first, true, true);
    EXPECT_EQ(od->WaitUntilParameterTransferred(target, 0, TRANSFER_WRITE_REQUESTED), 0u);
    EXPECT_TRUE(waitFor([&] {
        return bus.locked([&] { return slave.get(0x607A, 0); }) == std::vector<uint8_t>{0x02, 0, 0, 0};
    }));
    EXPECT_EQ(target->GetTransferState(), TRANSFER_IDLE);
    bus.locked([&] {
        slave.writeHook = nullptr;
        return 0;
    });
}

TEST_F(OdWorkerTest, ShutDownSendsDisableVoltageWithTheHaltBit) {
    SimSlave& slave = driveSlave();
    runToRunning();
    // Operation enabled (0x000F) as the last control word the tool sent.
    CCANopenEntry* cw = entry(0x6040);
    const uint8_t enabled[2] = {0x0F, 0x00};
    cw->SetValue(0, enabled, true, true);
    ASSERT_EQ(od->WaitUntilParameterTransferred(cw, 0, TRANSFER_WRITE_REQUESTED), 0u);

    od->shutDown();
    const auto writes = bus.locked([&] { return slave.writes; });
    auto last =
        std::find_if(writes.rbegin(), writes.rend(), [](const SimSlave::Write& w) { return w.index == 0x6040; });
    ASSERT_NE(last, writes.rend());
    // 0x000F AND 0xFF7D (disable voltage), with halt (bit 8).
    EXPECT_EQ(last->value, (std::vector<uint8_t>{0x0D, 0x01}));
}

TEST_F(OdWorkerTest, ReaderNeverSeesAWriteRequestWhileAnUploadIsStored) {
    SimSlave& slave = driveSlave();
    runToRunning();
    CCANopenEntry* pos = entry(0x6064);
    std::atomic<bool> sawWrite{false};
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        while (!done)
            if (pos->GetTransferState() == TRANSFER_WRITE_REQUESTED)
                sawWrite = true;
    });
    for (uint32_t i = 0; i < 20; ++i) {
        bus.locked([&] {
            slave.setU32(0x6064, 0, 1000 + i);
            return 0;
        });
        ASSERT_EQ(od->WaitUntilParameterTransferred(pos, 0, TRANSFER_READ_REQUESTED), 0u);
        // The wait ends only once the new value is in place.
        EXPECT_EQ(pos->GetValue(0), 1000 + i);
    }
    done = true;
    watcher.join();
    EXPECT_FALSE(sawWrite.load());
}

TEST_F(OdWorkerTest, VisibleStringIsSentAsItsTextNotAsFourBytes) {
    SimSlave& slave = driveSlave();
    runToRunning();
    CCANopenEntry* name = entry(0x2001);
    name->SetDisplayFormat(DISPLAY_FORMAT_STRING);
    std::vector<uint8_t> bytes(CO_VISIBLE_STRING_SIZE, 0);
    const std::string text = "spindle-axis-2";
    std::copy(text.begin(), text.end(), bytes.begin());
    name->SetValueBytes(bytes);
    EXPECT_EQ(od->WaitUntilParameterTransferred(name, 0, TRANSFER_WRITE_REQUESTED), 0u);
    EXPECT_EQ(bus.locked([&] { return slave.get(0x2001, 0); }), std::vector<uint8_t>(text.begin(), text.end()));
}

TEST_F(OdWorkerTest, ValueOfUnknownSizeIsRefusedWithoutBusAccess) {
    SimSlave& slave = driveSlave();
    runToRunning();
    const size_t before = bus.locked([&] { return slave.writes.size(); });
    EXPECT_NE(od->WaitUntilParameterTransferred(entry(0x2002), 0, TRANSFER_WRITE_REQUESTED), 0u);
    EXPECT_EQ(entry(0x2002)->GetError(), 1);
    EXPECT_EQ(bus.locked([&] { return slave.writes.size(); }), before);
    EXPECT_EQ(bus.locked([&] { return slave.get(0x2002, 0); }), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_TRUE(contains(od->GetStatusText(), "0x2002"));
}

TEST_F(OdWorkerTest, RefusedWriteReportsAbortCodeAndStatusText) {
    SimSlave& slave = driveSlave();
    bus.locked([&] {
        slave.readOnly(0x607F, 0);
        return 0;
    });
    runToRunning();
    EXPECT_EQ(od->WaitUntilParameterTransferred(entry(0x607F), 0, TRANSFER_WRITE_REQUESTED), 0x06010002u);
    EXPECT_EQ(entry(0x607F)->GetError(), 1);
    EXPECT_EQ(entry(0x607F)->GetTransferState(), TRANSFER_IDLE);
    EXPECT_TRUE(contains(od->GetStatusText(), "0x06010002")) << od->GetStatusText();
    // The directory goes on running.
    EXPECT_EQ(od->GetState(), STATE_RUNNING);
}

TEST_F(OdWorkerTest, StoreAndRestoreWriteTheirSignatures) {
    SimSlave& slave = driveSlave();
    runToRunning();
    EXPECT_EQ(od->StoreParameters(1), 0);
    EXPECT_EQ(bus.locked([&] { return slave.get(0x1010, 1); }), (std::vector<uint8_t>{'s', 'a', 'v', 'e'}));
    EXPECT_EQ(od->RestoreParameters(1), 0);
    EXPECT_EQ(bus.locked([&] { return slave.get(0x1011, 1); }), (std::vector<uint8_t>{'l', 'o', 'a', 'd'}));
    const auto boxes = prompts.all();
    EXPECT_TRUE(anyContains(boxes, "Parameter remanent gespeichert") || anyContains(boxes, "non volatile"));
    EXPECT_TRUE(anyContains(boxes, "Default"));
}

TEST_F(OdWorkerTest, StoreOnSilentSlaveEndsWithAnErrorNotAHang) {
    SimSlave& slave = driveSlave();
    runToRunning();
    bus.locked([&] {
        slave.silent = true;
        return 0;
    });
    EXPECT_EQ(od->StoreParameters(1), -1);
    EXPECT_TRUE(anyContains(prompts.all(), "0x1010:1"));
    EXPECT_EQ(entry(0x1010)->GetTransferState(), TRANSFER_IDLE);
}

TEST_F(OdWorkerTest, WaitsEndAtTheirLimitWhenTheWorkerServesNothing) {
    driveSlave();
    runToRunning();
    od->Suspend(); // the running state's work stops: nothing serves requests
    od->SetTransferTimeout(300);
    EXPECT_EQ(od->WaitUntilParameterTransferred(entry(0x6064), 0, TRANSFER_READ_REQUESTED), CO_ABORT_TIMEOUT);
    EXPECT_EQ(entry(0x6064)->GetTransferState(), TRANSFER_IDLE); // withdrawn
    EXPECT_EQ(od->StoreParameters(1), -1);
    EXPECT_TRUE(anyContains(prompts.all(), "0x1010:1"));
}

TEST_F(OdWorkerTest, StoreWithoutObjectIsReportedWithoutBusAccess) {
    sheet.erase(std::remove_if(sheet.begin(), sheet.end(), [](const Obj& o) { return o.index == 0x1010; }),
                sheet.end());
    driveSlave();
    runToRunning();
    const size_t before = bus.sent().size();
    EXPECT_EQ(od->StoreParameters(1), -1);
    EXPECT_TRUE(anyContains(prompts.all(), "0x1010: "));
    // Guarding and SYNC go on, but no SDO request went out.
    auto sent = bus.sent();
    EXPECT_FALSE(std::any_of(sent.begin() + static_cast<std::ptrdiff_t>(before), sent.end(),
                             [](const CanFrame& f) { return f.id() == 0x600u + kSlave; }));
}

TEST_F(OdWorkerTest, ReadFailureThatNoRuleToleratesEndsInStateThreeWithItsCause) {
    sheet.push_back({0x6099, 7, {sub(CO_DT_UNSIGNED32, CO_ACCESS_RW)}}); // the slave lacks it
    driveSlave();
    rememberSlave(kSlave);
    start();
    ASSERT_TRUE(waitState(STATE_WAITING_FOR_SLAVE_SELECTION));
    od->SetDevice(kSlave);
    ASSERT_TRUE(waitState(STATE_FATAL_ERROR));
    EXPECT_TRUE(contains(od->GetStatusText(), "0x6099")) << od->GetStatusText();
    EXPECT_TRUE(contains(od->GetStatusText(), "0x06020000")) << od->GetStatusText();
}

TEST_F(OdWorkerTest, MissingManufacturerObjectsAreListedAndTheAnswerDecides) {
    struct Row {
        bool answerNo;
        uint8_t endState;
    };
    for (Row row : {Row{false, STATE_RUNNING}, Row{true, STATE_FATAL_ERROR}}) {
        SCOPED_TRACE(row.answerNo ? "No" : "Yes");
        // Each round in a fresh process would be cleaner; the directory is
        // built anew here and the bus keeps the same slave.
        if (od) {
            od->shutDown();
            g_pOD = nullptr;
            od.reset();
        } else {
            sheet.push_back({0x2100, 7, {sub(CO_DT_UNSIGNED32, CO_ACCESS_RW)}});
            driveSlave();
            rememberSlave(kSlave);
        }
        prompts.answerNo = row.answerNo;
        start();
        ASSERT_TRUE(waitState(STATE_WAITING_FOR_SLAVE_SELECTION));
        od->SetDevice(kSlave);
        ASSERT_TRUE(waitState(row.endState)) << od->GetStatusText();
        EXPECT_TRUE(anyContains(prompts.all(), "-> 0x2100 "));
        EXPECT_EQ(od->GetMissingObjects(), std::vector<uint16_t>{0x2100});
        if (row.answerNo) {
            EXPECT_TRUE(contains(od->GetStatusText(), "Abbruch durch Benutzer") ||
                        contains(od->GetStatusText(), "Shutdown by user"));
        }
    }
}

TEST_F(OdWorkerTest, SheetErrorEndsWithItsOwnTextAndCancelWithShutdownByUser) {
    struct Row {
        const char* name;
        std::function<int(CCANopenOD&)> load;
        std::vector<std::string> expected;
    };
    const std::vector<Row> rows = {
        {"broken sheet",
         [](CCANopenOD&) {
             CError::SetError(4, "Error reading EDS file: exception: SupportedObjects [OptionalObjects]", true);
             return -1;
         },
         {"exception: SupportedObjects [OptionalObjects]"}},
        {"cancelled", [](CCANopenOD&) { return -1; }, {"Abbruch durch Benutzer", "Shutdown by user"}},
    };
    driveSlave();
    rememberSlave(kSlave);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (od) {
            od->shutDown();
            g_pOD = nullptr;
            od.reset();
        }
        loader = row.load;
        start();
        ASSERT_TRUE(waitState(STATE_WAITING_FOR_SLAVE_SELECTION));
        od->SetDevice(kSlave);
        ASSERT_TRUE(waitState(STATE_FATAL_ERROR));
        EXPECT_TRUE(anyContains({od->GetStatusText()}, row.expected[0]) ||
                    (row.expected.size() > 1 && anyContains({od->GetStatusText()}, row.expected[1])))
            << od->GetStatusText();
    }
}

TEST_F(OdWorkerTest, SlaveThatStopsAnsweringIsReportedAndRequestsFail) {
    SimSlave& slave = driveSlave();
    runToRunning();
    bus.locked([&] {
        slave.silent = true;
        return 0;
    });
    // Guarding every 500 ms with life time factor 1: lost within seconds.
    EXPECT_TRUE(waitFor([&] { return od->IsNodeLost(); }, 15000));
    EXPECT_TRUE(waitFor([&] {
        const std::string s = od->GetStatusText();
        return contains(s, "Guarding");
    }));
    EXPECT_NE(od->WaitUntilParameterTransferred(entry(0x6064), 0, TRANSFER_READ_REQUESTED), 0u);
    EXPECT_EQ(od->GetState(), STATE_RUNNING);
}

TEST_F(OdWorkerTest, SlaveThatResetsItselfIsStartedAgain) {
    SimSlave& slave = driveSlave();
    runToRunning();
    ASSERT_TRUE(waitFor([&] { return bus.locked([&] { return slave.nmtState == canopen::nmt::kStateOperational; }); }));
    bus.bootUp(kSlave);
    EXPECT_TRUE(
        waitFor([&] { return contains(od->GetStatusText(), "Boot-up") || contains(od->GetStatusText(), "boot-up"); }));
    EXPECT_TRUE(waitFor([&] { return bus.locked([&] { return slave.nmtState == canopen::nmt::kStateOperational; }); }));
    // Requests are served as before.
    EXPECT_EQ(od->WaitUntilParameterTransferred(entry(0x6064), 0, TRANSFER_READ_REQUESTED), 0u);
}

TEST_F(OdWorkerTest, MappingObjectIsWrittenSwitchedOffAndRestored) {
    sheet.push_back({0x1A01,
                     9,
                     {sub(CO_DT_UNSIGNED8, CO_ACCESS_RW), sub(CO_DT_UNSIGNED32, CO_ACCESS_RW),
                      sub(CO_DT_UNSIGNED32, CO_ACCESS_RW)}});
    SimSlave& slave = driveSlave();
    bus.locked([&] {
        slave.setU8(0x1A01, 0, 1);
        slave.setU32(0x1A01, 1, 0x60640020);
        slave.setU32(0x1A01, 2, 0);
        return 0;
    });
    runToRunning();
    CCANopenEntry* map = entry(0x1A01);
    std::vector<uint8_t> bytes = map->GetValueBytes();
    ASSERT_EQ(bytes.size(), 9u);
    bytes[0] = 1;
    const uint32_t m1 = 0x60410010;
    for (int i = 0; i < 4; ++i)
        bytes[static_cast<size_t>(1 + i)] = static_cast<uint8_t>(m1 >> (8 * i));
    std::fill(bytes.begin() + 5, bytes.end(), 0);
    map->SetValueBytes(bytes);
    bus.locked([&] {
        slave.writes.clear();
        return 0;
    });
    std::string error;
    ASSERT_EQ(od->CANWriteObject(map, &error), 0) << error;
    const auto writes = bus.locked([&] { return slave.writes; });
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].sub, 0);
    EXPECT_EQ(writes[0].value, std::vector<uint8_t>{0});
    EXPECT_EQ(writes[1].sub, 1);
    EXPECT_EQ(writes[1].value, (std::vector<uint8_t>{0x10, 0x00, 0x41, 0x60}));
    EXPECT_EQ(writes[2].sub, 0);
    EXPECT_EQ(writes[2].value, std::vector<uint8_t>{1});
}

TEST_F(OdWorkerTest, FailedWriteOfAnObjectNamesTheSubindexAndAbortText) {
    SimSlave& slave = driveSlave();
    bus.locked([&] {
        slave.readOnly(0x607F, 0);
        return 0;
    });
    runToRunning();
    std::string error;
    EXPECT_EQ(od->CANWriteObject(entry(0x607F), &error), -1);
    EXPECT_TRUE(contains(error, "0x607f:0 : ")) << error;
}

// The window side never reaches into the stack the worker drives: the
// communication state text shows what the worker last saw of it, and
// nothing before the worker saw anything.
TEST_F(OdWorkerTest, CommStateTextShowsWhatTheWorkerSawOfTheStack) {
    driveSlave();
    master.InitCANopen(2);
    for (int i = 0; i < 20 && master.ModuleState() != canopen::STACK_ENABLED; ++i)
        master.StackPass();
    ASSERT_EQ(master.NmtState(), canopen::OPERATIONAL);
    CCANopenOD idle;
    std::string text;
    EXPECT_TRUE(idle.GetCommStateText(text));
    EXPECT_TRUE(contains(text, "Comm State ?? Module State ??")) << text;

    runToRunning();
    EXPECT_TRUE(waitFor([&] {
        od->GetCommStateText(text);
        return contains(text, "Comm State OPERATIONAL Module State STACK_ENABLED");
    })) << text;
}

// A text longer than the room the model gives a VISIBLE_STRING is read
// whole: the entry's room follows the value, and the run goes on.
TEST_F(OdWorkerTest, StringsLongerThanTheirRoomAreReadWhole) {
    SimSlave& slave = driveSlave();
    const std::string name(60, 'N');
    const std::string text = std::string(300, 'x') + "end";
    slave.setText(0x1008, 0, name);
    slave.setText(0x2001, 0, text);
    runToRunning();
    entry(0x1008)->SetDisplayFormat(DISPLAY_FORMAT_STRING);
    EXPECT_EQ(entry(0x1008)->GetValueAsString(0), name);
    EXPECT_EQ(entry(0x2001)->GetSize(0), text.size());
    const std::vector<uint8_t> bytes = entry(0x2001)->GetDownloadBytes(0);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), text);
    // The objects behind a long text keep their own values.
    EXPECT_EQ(static_cast<int32_t>(entry(0x6064)->GetValue(0)), -42);

    // Read again later, a longer text still fits, a shorter one is padded.
    for (const std::string& next : {std::string(400, 'y'), std::string("short")}) {
        bus.locked([&] {
            slave.setText(0x2001, 0, next);
            return 0;
        });
        EXPECT_EQ(od->WaitUntilParameterTransferred(entry(0x2001), 0, TRANSFER_READ_REQUESTED), 0u);
        const std::vector<uint8_t> got = entry(0x2001)->GetDownloadBytes(0);
        EXPECT_EQ(std::string(got.begin(), got.end()), next);
    }
    EXPECT_EQ(od->GetState(), STATE_RUNNING);
}
