// The pure pieces of the master card binding: the bus parameters, the node
// parameter set and its image layout, the connection table, the slave
// diagnostics record and the texts of driver codes, answer codes and node
// states.
#include <gtest/gtest.h>

#include <vector>

#include "canopen/hilscher/CANopenHilscher.h"
#include "canopen/hilscher/CifTexts.h"

using namespace canopen::cif;

namespace {

canopen::PdoMapRecord record(uint16_t index, uint8_t bits, uint16_t cobId, uint8_t transmission = 1,
                             uint16_t inhibit = 0) {
    canopen::PdoMapRecord r;
    r.index = index;
    r.bits = bits;
    r.cobId = cobId;
    r.transmissionType = transmission;
    r.inhibitTime = inhibit;
    return r;
}

uint16_t at16(const std::vector<uint8_t>& b, size_t i) { return static_cast<uint16_t>(b[i] | (b[i + 1] << 8)); }

} // namespace

TEST(CardBusParameters, BitRateCodeIsEightMinusTheIndex) {
    struct Case {
        uint8_t index, code;
    };
    for (const Case c : {Case{8, 0}, Case{0, 8}, Case{4, 4}, Case{200, 0}}) {
        const std::vector<uint8_t> p = BusParameters(c.index);
        ASSERT_EQ(p.size(), 11u);
        EXPECT_EQ(p[4], c.code) << "index " << int(c.index);
        EXPECT_EQ(p[1], 0x7F) << "the master's own address";
        EXPECT_EQ(p[5], 0x80);
        EXPECT_EQ(p[7], 100);
    }
}

TEST(CardNodeParameters, HeadAndTablesOfTwoInputsAndOneOutput) {
    // Two records of one input PDO (0x185), one of another (0x285); one output.
    const std::vector<canopen::PdoMapRecord> inputs = {record(0x6041, 16, 0x185), record(0x6064, 32, 0x185),
                                                       record(0x606C, 32, 0x285, 255, 10)};
    const std::vector<canopen::PdoMapRecord> outputs = {record(0x6040, 16, 0x205)};
    const NodeParameterSet set = BuildNodeParameterSet(5, inputs, outputs);
    const std::vector<uint8_t>& b = set.bytes;

    const uint16_t pdoTable = 7 * 3 + 2, addTable = 2 * 3 + 4;
    EXPECT_EQ(at16(b, 0), pdoTable + 21 + addTable);
    EXPECT_EQ(b[2] & 0x80, 0x80);
    EXPECT_EQ(b[3], 2);
    EXPECT_EQ(at16(b, 5), 0x192);
    EXPECT_EQ(at16(b, 7), 0x85) << "emergency identifier";
    EXPECT_EQ(at16(b, 9), 0x705) << "guarding identifier";
    EXPECT_EQ(at16(b, 11), 500) << "guard time";
    EXPECT_EQ(b[13], 3) << "life time factor";
    EXPECT_EQ(b[14], 0x21);
    EXPECT_EQ(at16(b, 16), 2);

    EXPECT_EQ(at16(b, 18), pdoTable);
    struct Pdo {
        uint8_t type, length;
        uint16_t cobId;
        uint8_t transmission;
        uint16_t inhibit;
    };
    const Pdo want[] = {{1, 6, 0x185, 1, 0}, {1, 4, 0x285, 255, 10}, {0, 2, 0x205, 1, 0}};
    for (size_t i = 0; i < 3; ++i) {
        const size_t at = 20 + 7 * i;
        EXPECT_EQ(b[at], want[i].type) << "PDO " << i;
        EXPECT_EQ(b[at + 1], want[i].length) << "PDO " << i << ": consecutive records of one COB-ID add up";
        EXPECT_EQ(at16(b, at + 2), want[i].cobId) << "PDO " << i;
        EXPECT_EQ(b[at + 4], want[i].transmission) << "PDO " << i;
        EXPECT_EQ(at16(b, at + 5), want[i].inhibit) << "PDO " << i;
    }
    const size_t add = 18 + pdoTable;
    EXPECT_EQ(at16(b, add), addTable);
    EXPECT_EQ(b[add + 2], 2) << "inputs";
    EXPECT_EQ(b[add + 3], 1) << "outputs";
    EXPECT_EQ(at16(b, add + 4), 0) << "first input at 0";
    EXPECT_EQ(at16(b, add + 6), 6);
    EXPECT_EQ(at16(b, add + 8), 0) << "first output at 0";

    EXPECT_EQ(set.inputLength, 10);
    EXPECT_EQ(set.outputLength, 2);
    EXPECT_EQ(set.inputOffsets, (std::vector<uint16_t>{0, 2, 6}));
    EXPECT_EQ(set.outputOffsets, (std::vector<uint16_t>{0}));
}

TEST(CardNodeParameters, ListsEndAtARecordWithoutIndex) {
    const std::vector<canopen::PdoMapRecord> inputs = {record(0x6041, 16, 0x185), record(0, 16, 0x185),
                                                       record(0x6064, 32, 0x285)};
    const NodeParameterSet set = BuildNodeParameterSet(5, inputs, {});
    EXPECT_EQ(set.pdos.size(), 1u);
    EXPECT_EQ(set.inputLength, 2);
}

TEST(CardConnectionTable, TheNodesBitIsSet) {
    struct Case {
        uint8_t node;
        size_t byte;
        uint8_t mask;
    };
    for (const Case c : {Case{5, 0, 0x20}, Case{9, 1, 0x02}, Case{127, 15, 0x80}, Case{0, 0, 0x01}}) {
        const std::array<uint8_t, 16> t = ConnectionTable(c.node);
        for (size_t i = 0; i < t.size(); ++i)
            EXPECT_EQ(t[i], i == c.byte ? c.mask : 0) << "node " << int(c.node) << " byte " << i;
    }
}

TEST(CardDiagnostics, RecordBitsNodeStateAndEmergencies) {
    SlaveDiagnostics d;
    d.bytes[0] = 0x01 | 0x08;
    d.bytes[5] = 127;
    d.bytes[6] = 0;
    d.bytes[7] = 2;
    d.bytes[8] = 0x10;
    d.bytes[9] = 0x23;
    d.bytes[10] = 0x05;
    d.bytes[16] = 0x00;
    d.bytes[17] = 0x81;
    d.bytes[18] = 0x11;
    const std::string t = SlaveDiagnosticsText(d);
    for (const char* line :
         {"\r\n**** Slave Diagnostics ******\r\n", "\r\nbNodeNoResponse:1", "\r\nbEmcyBuffOverflow:0",
          "\r\nbGuardActive:1", "\r\nbNodeState:127 (PRE_OPERATIONAL)", "\r\nbEmcyEntries:2",
          "\r\n*** EMCY No. 0\r\nusEmcyErrCode=0x2310, usEmcyErrorReg_OBJ1001=0x0005",
          "\r\n*** EMCY No. 1\r\nusEmcyErrCode=0x8100, usEmcyErrorReg_OBJ1001=0x0011"})
        EXPECT_NE(t.find(line), std::string::npos) << line;
    // A count beyond the stored record is not read past it.
    d.bytes[7] = 200;
    EXPECT_EQ(d.emergencies().size(), 5u);
}

TEST(CardTexts, DriverAnswerAndNodeStateTexts) {
    EXPECT_EQ(DriverErrorText(0), "");
    EXPECT_EQ(DriverErrorText(-18), "Keine Message während des Timeout-Intervalls empfangen");
    EXPECT_EQ(DriverErrorText(-49), "Zeiger auf RecvBuffer ist NULL");
    EXPECT_EQ(DriverErrorText(-2), "???");
    EXPECT_EQ(MessageErrorText(0), "NO_ERROR");
    EXPECT_EQ(MessageErrorText(3), "service was rejected by the node with Abort SDO service.");
    EXPECT_EQ(MessageErrorText(63), "data check: unknown PDO transmisstion type");
    EXPECT_EQ(MessageErrorText(200), "DEVICE not configured");
    EXPECT_EQ(MessageErrorText(1), "UNKNOWN");
    struct Case {
        uint8_t state;
        const char* name;
    };
    for (const Case c : {Case{1, "DISCONNECTED"}, Case{2, "CONNECTING"}, Case{3, "PREPARING"}, Case{5, "OPERATIONAL"},
                         Case{127, "PRE_OPERATIONAL"}, Case{4, "?"}, Case{0, "?"}})
        EXPECT_EQ(NodeStateName(c.state), c.name) << int(c.state);
}
