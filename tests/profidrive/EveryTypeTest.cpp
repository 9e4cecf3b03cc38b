// Every data type and element count of the simulated drive, read and
// written by the running directory singly (the page's reads and writes of
// one element) and in lists (the start-up's chunked reads, the directory
// download's chunked writes: an octet string of four bytes goes out in one
// request), over the serial link (bus interface 9, tamsel-simdrive
// --profidrive --every-type on a pseudo-terminal) and through the
// simulated Hilscher class 2 master (bus interface 3, the same drive model
// on the simulated line, "every-type = yes"). The values are the drive's
// own, written down here from its parameter table; on the serial link the
// drive is also asked what it holds.
#include "profidrive/od/PROFIdriveODHilscher.h"
#include "profidrive/od/PROFIdriveODrs232.h"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Prompts.h"
#include "platform/Registry.h"
#include "platform/View.h"
#include "profidrive/drive/PROFIdriveSM.h"
#include "settings/Language.h"
#include "support/PdDriveQuery.h"
#include "support/Program.h"
#include "support/TestEnv.h"
#include "trace/Error.h"
#include "trace/Trace.h"

namespace {

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

std::vector<uint32_t> textOf(const char* s, size_t n) {
    std::vector<uint32_t> v(n, ' ');
    for (size_t i = 0; i < n && s[i]; ++i)
        v[i] = static_cast<uint8_t>(s[i]);
    return v;
}

std::vector<uint32_t> series(size_t n, uint32_t first, uint32_t step) {
    std::vector<uint32_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = first + static_cast<uint32_t>(i) * step;
    return v;
}

// One parameter: its element size and count, the value the drive starts
// with, the values written one element at a time, and those written as a
// list (empty: the parameter takes no list write).
struct TypeRow {
    const char* name;
    uint16_t pnu;
    uint8_t size;
    uint16_t count;
    std::vector<uint32_t> factory, single, list;
};

const std::vector<TypeRow>& rows() {
    static const std::vector<TypeRow> table = {
        {"Boolean", 700, 1, 1, {1}, {0}, {1}},
        {"Integer8", 701, 1, 2, {0x80, 0x7F}, {0x7F, 0x80}, {0xFF, 0x01}},
        {"Integer16", 702, 2, 2, {0x8000, 0x7FFF}, {0x7FFF, 0x8000}, {0xFFFF, 0x0001}},
        {"Integer32", 703, 4, 2, {0x80000000u, 0x7FFFFFFF}, {0x7FFFFFFF, 0x80000000u}, {0xFFFFFFFFu, 1}},
        {"Unsigned8", 704, 1, 1, {0xFF}, {0x00}, {0x5A}},
        {"Unsigned16", 705, 2, 1, {0xFFFF}, {0x0000}, {0x1234}},
        {"Unsigned32", 706, 4, 1, {0xFFFFFFFFu}, {0}, {0x12345678}},
        {"FloatingPoint",
         707,
         4,
         3,
         {bits(1.5e-7f), bits(-3.4028235e38f), bits(0.1f)},
         {bits(1.0f), bits(-2.5f), bits(3.4028235e38f)},
         {bits(0.5f), bits(-0.0f), bits(1e-38f)}},
        {"VisibleString",
         708,
         1,
         8,
         {'G', 0xF6, 0xDF, 'e', ' ', 0xE4, 0x80, ' '},
         textOf("Antrieb", 8),
         textOf("Velmora!", 8)},
        {"OctetString", 709, 1, 4, {0x00, 0xFF, 0x7F, 0x80}, {0x11, 0x22, 0x33, 0x44}, {0xDE, 0xAD, 0xBE, 0xEF}},
        {"N2", 201, 2, 10, std::vector<uint32_t>(10, 8193), series(10, 0, 1000), series(10, 16384, -1000u)},
        {"N4", 710, 4, 1, {0x80000000u}, {0x40000000}, {0x7FFFFFFF}},
        {"V2", 967, 2, 1, {0}, {0x0006}, {}},
        {"L2", 711, 2, 1, {0x1234}, {0xFFFF}, {0x0001}},
        {"R2", 712, 2, 1, {0x8001}, {0x7FFE}, {0x0100}},
        {"T2", 713, 2, 1, {0x7FFF}, {0x0000}, {0x8000}},
        {"T4", 714, 4, 1, {0xFFFFFFFFu}, {0}, {0x01020304}},
        {"D2", 715, 2, 1, {1}, {0xFFFF}, {0x0202}},
        {"E2", 716, 2, 1, {0xFFFE}, {0x0001}, {0x7F7F}},
        {"C4", 717, 4, 1, {0x80000000u}, {0x7FFFFFFF}, {0xFFFFFFFFu}},
        {"X2", 718, 2, 1, {0xA5A5}, {0x5A5A}, {0xFFFF}},
        {"X4", 719, 4, 1, {0x5A5A5A5Au}, {0xA5A5A5A5u}, {0}},
        {"Unsigned16 read only", 964, 2, 6, {0x01A7, 480, 100, 2025, 0x0C0C, 1}, {}, {}},
        {"VisibleString of 16", 520, 1, 16, textOf("Velmora PD-Sim", 16), textOf("Achse 1", 16),
         textOf("Drive of the test", 16)},
        {"Unsigned16 of 25", 601, 2, 25, series(25, 100, 1), series(25, 200, 3), series(25, 16000, -7u)},
        {"Integer32 of 70", 600, 4, 70, series(70, 0, 1000), series(70, -5000u, 7), series(70, 123456, -3001u)},
    };
    return table;
}

// The elements a row is read and written at one at a time: all of a short
// array, the ends and the middle of a long one.
std::vector<uint16_t> sampled(const TypeRow& row) {
    if (row.count <= 10) {
        std::vector<uint16_t> all(row.count);
        for (uint16_t i = 0; i < row.count; ++i)
            all[i] = i;
        return all;
    }
    return {0, 1, 9, 10, static_cast<uint16_t>(row.count / 2), static_cast<uint16_t>(row.count - 1)};
}

uint32_t masked(uint32_t value, uint8_t size) { return size == 4 ? value : value & ((1u << (8 * size)) - 1); }

// The entry's bytes of all elements (little-endian, as entries keep them).
std::vector<uint8_t> entryBytes(const TypeRow& row, const std::vector<uint32_t>& values) {
    std::vector<uint8_t> bytes;
    for (uint32_t v : values)
        for (uint8_t b = 0; b < row.size; ++b)
            bytes.push_back(static_cast<uint8_t>(v >> (8 * b)));
    return bytes;
}

enum class Bus { Serial, HilscherClass2 };

class EveryType : public ::testing::TestWithParam<Bus> {
protected:
    testenv::IsolatedEnv env;
    testenv::Program drive;
    std::unique_ptr<testenv::ScopedEnv> lineEnv;
    plat::RegistryStore store{env.dir().file("cif.reg")};
    plat::HeadlessPrompts prompts{[](const std::string&) {}};
    plat::QueueView view;
    std::unique_ptr<CPROFIdriveOD> od;
    std::string device;

    void SetUp() override {
        OpenTrace(env.dir().file("every-type.log"));
        SetTraceLevel(1);
        CError::Reset();
        g_language = 1;
        plat::setPrompts(&prompts);
        PROFIdriveSM::Reset();
        if (GetParam() == Bus::Serial) {
            ASSERT_TRUE(testenv::writeFile(controlFile(), ""));
            ASSERT_TRUE(
                drive.start({testenv::binDir() + "/tamsel-simdrive", "--profidrive", "--pty", "--no-pace",
                             "--every-type", "--store", env.dir().file("pd.stored"), "--control", controlFile()}));
            ASSERT_TRUE(drive.waitFor(": ready", 20000)) << drive.all();
            std::smatch m;
            const std::string all = drive.all();
            ASSERT_TRUE(std::regex_search(all, m, std::regex(R"(PROFIdrive drive on (/dev/pts/[0-9]+) at)"))) << all;
            device = m[1];
        } else {
            ASSERT_TRUE(store.createKey(profidrive::kCifDriverKey));
            ASSERT_TRUE(testenv::writeFile(env.dir().file("line.conf"), "[board 0]\n[slave 5]\nevery-type = yes\n"));
            lineEnv = std::make_unique<testenv::ScopedEnv>("TAMSEL_PROFIBUS_SIM", env.dir().file("line.conf"));
        }
        ASSERT_NO_FATAL_FAILURE(startDirectory());
    }
    void TearDown() override {
        if (od)
            od->shutDown();
        od.reset();
        plat::setPrompts(nullptr);
        drive.stop();
    }

    std::string controlFile() const { return env.dir().file("drive.control"); }

    template <class F> static bool eventually(F f, int ms = 60000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!f()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    bool reaches(uint8_t state) {
        return eventually([&] { return od->GetState() == state || od->GetState() == STATE_FATAL_ERROR; }) &&
               od->GetState() == state;
    }

    // A fresh directory of the bus, brought to the running state.
    void startDirectory() {
        if (od)
            od->shutDown();
        od.reset();
        CError::Reset();
        if (GetParam() == Bus::Serial) {
            auto serial = std::make_unique<CPROFIdriveODrs232>();
            serial->SetSerialPort(device, 115200);
            od = std::move(serial);
            CObjectDirectory::SetBusInterface(PD_BUS_INTERFACE_SERIAL);
            od->StartThread(&view, &CPROFIdriveOD::WorkerRoutine, od.get());
        } else {
            auto hilscher = std::make_unique<CPROFIdriveODHilscher>(testenv::libDir(), &store);
            profidrive::ProfibusDP::Timing t;
            t.getMessageMs = 300;
            t.putMessageMs = 300;
            hilscher->SetMasterTiming(t);
            od = std::move(hilscher);
            CObjectDirectory::SetBusInterface(PD_BUS_INTERFACE_HILSCHER_DPM2);
            od->StartThread(&view, &CPROFIdriveOD::WorkerRoutine, od.get());
            ASSERT_TRUE(reaches(STATE_WAITING_FOR_SLAVE_SELECTION)) << od->GetStatusText();
            od->SetDevice(5);
        }
        ASSERT_TRUE(reaches(STATE_RUNNING)) << od->GetStatusText();
    }
    // A row that ended the run must not take the following rows with it.
    void keepRunning() {
        if (od->GetState() != STATE_RUNNING) {
            ADD_FAILURE() << "the run ended: " << od->GetStatusText();
            startDirectory();
        }
    }

    // Waits while the request is pending; false when the worker did not
    // serve it or the drive refused it.
    bool served(CPROFIdriveEntry* e, uint8_t request) {
        const bool done =
            eventually([&] { return e->GetTransferState() != request || od->GetState() != STATE_RUNNING; }, 20000);
        return done && e->GetTransferState() != request && e->GetError() == 0;
    }
    // One element read from the drive into an entry that held 0 there.
    bool readOne(CPROFIdriveEntry* e, const TypeRow& row, uint16_t sub) {
        std::vector<uint8_t> bytes = e->GetValueBytes();
        const size_t at = static_cast<size_t>(sub) * row.size;
        for (size_t b = 0; b < row.size && at + b < bytes.size(); ++b)
            bytes[at + b] = 0;
        e->SetValueBytes(bytes);
        e->SetError(0);
        if (!e->RequestUpdate(static_cast<uint8_t>(sub)))
            return false;
        od->WakeWorker();
        return served(e, TRANSFER_READ_REQUESTED);
    }
    bool writeOne(CPROFIdriveEntry* e, uint16_t sub, uint32_t value) {
        const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                                  static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
        e->SetError(0);
        e->RequestWrite(static_cast<uint8_t>(sub), bytes);
        od->WakeWorker();
        return served(e, TRANSFER_WRITE_REQUESTED);
    }
    // What the drive holds: asked on the serial link (its control file),
    // read back one element through the directory on the PROFIBUS line.
    std::string driveHolds(CPROFIdriveEntry* e, const TypeRow& row, uint16_t sub) {
        if (GetParam() == Bus::Serial)
            return testenv::pdDriveHolds(drive, controlFile(), std::to_string(row.pnu) + ":" + std::to_string(sub));
        if (!readOne(e, row, sub))
            return "<not read back>";
        return hexOf(e->GetValue(static_cast<uint8_t>(sub)));
    }
    static std::string hexOf(uint32_t v) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08X", v);
        return text;
    }
};

TEST_P(EveryType, EveryTypeAndElementCountIsReadAndWrittenSinglyAndInLists) {
    // In lists: the start-up read every element in chunks of ten.
    for (const TypeRow& row : rows()) {
        SCOPED_TRACE(std::string(row.name) + ", P" + std::to_string(row.pnu));
        CPROFIdriveEntry* e = od->FindPDEntry(row.pnu);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->GetElementSize(), row.size);
        EXPECT_EQ(e->GetElementCount(), row.count);
        EXPECT_EQ(e->GetValueBytes(), entryBytes(row, row.factory));
    }

    // Singly: each element read, then written and found in the drive.
    for (const TypeRow& row : rows()) {
        SCOPED_TRACE(std::string(row.name) + ", P" + std::to_string(row.pnu));
        ASSERT_NO_FATAL_FAILURE(keepRunning());
        CPROFIdriveEntry* e = od->FindPDEntry(row.pnu);
        for (uint16_t sub : sampled(row)) {
            EXPECT_TRUE(readOne(e, row, sub)) << "read of element " << sub << ": " << od->GetStatusText();
            EXPECT_EQ(e->GetValue(static_cast<uint8_t>(sub)), masked(row.factory[sub], row.size)) << "element " << sub;
        }
        if (row.single.empty())
            continue;
        for (uint16_t sub : sampled(row)) {
            EXPECT_TRUE(writeOne(e, sub, row.single[sub])) << "write of element " << sub << ": " << od->GetStatusText();
            EXPECT_EQ(driveHolds(e, row, sub), hexOf(masked(row.single[sub], row.size))) << "element " << sub;
        }
    }

    // In lists: every element of every row at once, in the directory
    // download's chunks of 32 (the octet string's four bytes in one
    // request), then found in the drive.
    ASSERT_NO_FATAL_FAILURE(keepRunning());
    for (const TypeRow& row : rows())
        if (!row.list.empty())
            od->FindPDEntry(row.pnu)->SetValueBytes(entryBytes(row, row.list));
    view.drain();
    od->StartODDownload();
    od->WakeWorker();
    ASSERT_TRUE(view.waitFor(
        [](const plat::ViewMessage& m) {
            return m.msg == WM_OD_ITEM_STATE && (m.lParam & 0xFF) == ITEM_STATE_DOWNLOAD_DONE;
        },
        60000))
        << od->GetStatusText();
    ASSERT_EQ(od->GetState(), STATE_RUNNING) << od->GetStatusText();
    for (const TypeRow& row : rows()) {
        if (row.list.empty())
            continue;
        SCOPED_TRACE(std::string(row.name) + ", P" + std::to_string(row.pnu));
        CPROFIdriveEntry* e = od->FindPDEntry(row.pnu);
        EXPECT_EQ(e->GetError(), 0) << od->GetStatusText();
        // The drive is asked for every element on the serial link; read
        // back, the first chunk and the last element.
        for (uint16_t sub = 0; sub < row.count; ++sub) {
            if (GetParam() == Bus::Serial || sub < 12 || sub + 1 == row.count) {
                EXPECT_EQ(driveHolds(e, row, sub), hexOf(masked(row.list[sub], row.size))) << "element " << sub;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Buses, EveryType, ::testing::Values(Bus::Serial, Bus::HilscherClass2),
                         [](const auto& info) { return info.param == Bus::Serial ? "Serial" : "HilscherClass2"; });

} // namespace
