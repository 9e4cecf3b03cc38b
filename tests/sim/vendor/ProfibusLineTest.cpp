// The simulated PROFIBUS line: its configuration file, the DPV1 channel to
// the drive model, class 2 connections, knobs and the cyclic images.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "sim/vendor/profibus/ProfibusLine.h"

using namespace simpb;

namespace {

// Builds a ten-byte parameter request for one PNU, placed high byte first in bytes 6 and 7. Byte 1
// (0x01) comes back as data[1] of the reply, as the delay test checks. For example,
// readRequest(918) puts 0x03 and 0x96 in bytes 6 and 7.
Bytes readRequest(uint16_t pnu) {
    return {1, 0x01, 0, 1, 0x10, 0, static_cast<uint8_t>(pnu >> 8), static_cast<uint8_t>(pnu), 0, 0};
}

// Uses the same first ten-byte layout as readRequest, but with 2 and 0x02 in front, then adds four
// bytes ending in the value, high byte first. For example, writeWordRequest(804, 77) carries 0x03
// 0x24 for the PNU and 0x00 0x4D for the value, and the reply echoes 0x02 in data[1].
Bytes writeWordRequest(uint16_t pnu, uint16_t value) {
    return {2,
            0x02,
            0,
            1,
            0x10,
            0,
            static_cast<uint8_t>(pnu >> 8),
            static_cast<uint8_t>(pnu),
            0,
            0,
            0x42,
            1,
            static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value)};
}

// Parses text and hands back only the config; the problem list is copied out only when the caller
// asks for it, so tests that expect a clean parse can ignore it.
LineConfig parsed(const std::string& text, std::vector<std::string>* problemsOut = nullptr) {
    std::vector<std::string> problems;
    LineConfig c = LineConfig::parse(text, problems);
    if (problemsOut)
        *problemsOut = problems;
    return c;
}

} // namespace

TEST(ProfibusLineConfig, WithoutVariableOneBoardWithSlaveFive) {
    // Clears the variable so the default config is built, not whatever file the calling shell
    // points at.
    unsetenv("TAMSEL_PROFIBUS_SIM");
    LineConfig c = LineConfig::fromEnvironment();
    ASSERT_EQ(c.boards.size(), 1u);
    EXPECT_EQ(c.boards[0].number, 0u);
    EXPECT_EQ(c.boards[0].firmware, "PB-COMBI");
    EXPECT_TRUE(c.boards[0].reachesOperate);
    ASSERT_EQ(c.boards[0].slaves.size(), 1u);
    EXPECT_EQ(c.boards[0].slaves[0].address, 5);
}

TEST(ProfibusLineConfig, ReadsBoardsSlavesAndKnobs) {
    std::vector<std::string> problems;
    // Keys before the first section belong to the whole line; "timeout <name>" fills the timeouts
    // map under <name>. A quoted value keeps its inner spaces and loses the trailing "# padded". A
    // knob count can be a number or "always", and numbers can be decimal or hex. "[slave 4]" comes
    // after "[board 3]", but "board = 1" moves it to board 1.
    LineConfig c = parsed("silent-ms = 7\n"
                          "timeout mailbox = 150\n"
                          "[board 1]\n"
                          "firmware = \"DPM     \"  # padded\n"
                          "operate = no\n"
                          "master-address = 2\n"
                          "knob = no-board 2\n"
                          "[slave 9]\n"
                          "ident = 0x1234\n"
                          "config = 0xF3 0xAA 0x6B\n"
                          "telegram = 7\n"
                          "delay = 5\n"
                          "class = 1\n"
                          "knob = negative always 0x80 0xB5 0x01\n"
                          "set = 947 0 800\n"
                          "set = 915 2 0x0\n"
                          "parameters = 500\n"
                          "[board 3]\n"
                          "[slave 4]\n"
                          "board = 1\n",
                          &problems);
    // gtest streams the message only on failure, so front() is never called on an empty list.
    EXPECT_TRUE(problems.empty()) << problems.front();
    EXPECT_EQ(c.silentMs, 7u);
    EXPECT_EQ(c.timeouts.at("mailbox"), 150u);
    // Only the boards named in the file exist here: 1 and 3, with no default board 0 added.
    ASSERT_EQ(c.boards.size(), 2u);
    const BoardConfig& b1 = c.boards[0];
    EXPECT_EQ(b1.number, 1u);
    EXPECT_EQ(b1.firmware, "DPM     ");
    EXPECT_FALSE(b1.reachesOperate);
    EXPECT_EQ(b1.masterAddress, 2);
    ASSERT_EQ(b1.knobs.size(), 1u);
    EXPECT_EQ(b1.knobs[0].name, "no-board");
    EXPECT_EQ(b1.knobs[0].count, 2);
    ASSERT_EQ(b1.slaves.size(), 2u);
    const SlaveConfig& s9 = b1.slaves[0];
    EXPECT_EQ(s9.address, 9);
    EXPECT_EQ(s9.ident, 0x1234);
    EXPECT_EQ(s9.config, (Bytes{0xF3, 0xAA, 0x6B}));
    EXPECT_EQ(s9.telegram, 7);
    EXPECT_EQ(s9.delayMs, 5u);
    EXPECT_EQ(s9.masterClass, 1);
    ASSERT_EQ(s9.knobs.size(), 1u);
    // "always" is stored as the kAlways sentinel, not as a number.
    EXPECT_EQ(s9.knobs[0].count, kAlways);
    EXPECT_EQ(s9.knobs[0].args, (std::vector<uint32_t>{0x80, 0xB5, 0x01}));
    EXPECT_EQ(s9.parameters, 500u);
    ASSERT_EQ(s9.startValues.size(), 2u);
    EXPECT_EQ(s9.startValues[0].pnu, 947);
    EXPECT_EQ(s9.startValues[0].subindex, 0);
    EXPECT_EQ(s9.startValues[0].value, 800u);
    EXPECT_EQ(s9.startValues[1].pnu, 915);
    EXPECT_EQ(s9.startValues[1].subindex, 2);
    EXPECT_EQ(s9.startValues[1].value, 0u);
    // Board 1 holds both slaves and board 3 none, which shows that "board = 1" overrides where the
    // section appears.
    EXPECT_EQ(b1.slaves[1].address, 4);
    EXPECT_EQ(c.boards[1].number, 3u);
    EXPECT_TRUE(c.boards[1].slaves.empty());
}

// One bad config line: name becomes the test-name suffix, text is the line itself, and problem is
// the substring the report must contain.
struct BadField {
    const char* name;
    const char* text;
    const char* problem; // part of the message
};

class ProfibusLineBadField : public testing::TestWithParam<BadField> {};

// A bad field is reported and keeps its default; the file's other fields count.
TEST_P(ProfibusLineBadField, IsReportedAndKeepsItsDefault) {
    std::vector<std::string> problems;
    LineConfig c = parsed(std::string("[slave 6]\n") + GetParam().text + "\ndelay = 3\n", &problems);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find(GetParam().problem), std::string::npos) << problems[0];
    EXPECT_EQ(problems[0].rfind("line 2: ", 0), 0u) << problems[0];
    ASSERT_EQ(c.boards.size(), 1u);
    ASSERT_EQ(c.boards[0].slaves.size(), 1u);
    const SlaveConfig& s = c.boards[0].slaves[0];
    // A default-built SlaveConfig supplies the value each field must have kept after its bad line
    // was rejected.
    const SlaveConfig d;
    EXPECT_EQ(s.ident, d.ident);
    EXPECT_EQ(s.config, d.config);
    EXPECT_EQ(s.telegram, d.telegram);
    EXPECT_EQ(s.masterClass, d.masterClass);
    EXPECT_TRUE(s.knobs.empty());
    EXPECT_TRUE(s.startValues.empty());
    EXPECT_EQ(s.parameters, d.parameters);
    EXPECT_EQ(s.delayMs, 3u);
}

// The cases cover values past 16 bits (ident 0x10000, PNU 65536), a config byte past 0xFF, an
// empty list, class outside 1..2, non-numbers, too few set numbers, unknown keys and lines without
// '='. The lambda turns each name into a test name, so names may use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Fields, ProfibusLineBadField,
                         testing::Values(BadField{"ident_too_big", "ident = 0x10000", "bad value for ident"},
                                         BadField{"ident_not_a_number", "ident = abc", "bad value for ident"},
                                         BadField{"config_byte_too_big", "config = 0xF3 0x100", "bad value for config"},
                                         BadField{"config_empty", "config =", "bad value for config"},
                                         BadField{"class_three", "class = 3", "bad value for class"},
                                         BadField{"class_zero", "class = 0", "bad value for class"},
                                         BadField{"knob_bad_count", "knob = silent often", "bad knob count"},
                                         BadField{"knob_bad_argument", "knob = negative always x", "bad knob argument"},
                                         BadField{"parameters_not_a_number", "parameters = many",
                                                  "bad value for parameters"},
                                         BadField{"set_without_value", "set = 947 0", "bad value for set"},
                                         BadField{"set_pnu_too_big", "set = 65536 0 1", "bad value for set"},
                                         BadField{"unknown_key", "colour = blue", "unknown key"},
                                         BadField{"no_equals", "just words", "not 'key = value'"}),
                         [](const testing::TestParamInfo<BadField>& info) { return std::string(info.param.name); });

TEST(ProfibusLineConfig, UnknownOrBadSectionsIgnoreTheirKeys) {
    std::vector<std::string> problems;
    // Board 9 and slave 200 are rejected headers and printer is an unknown one, so the keys under
    // all three are dropped. Slave 7 still lands on the single board that results.
    LineConfig c =
        parsed("[board 9]\nfirmware = X\n[printer]\ncolour = 1\n[slave 200]\nident = 1\n[slave 7]\n", &problems);
    EXPECT_EQ(problems.size(), 5u); // each bad header twice (value, keys ignored), the unknown one once
    ASSERT_EQ(c.boards.size(), 1u);
    ASSERT_EQ(c.boards[0].slaves.size(), 1u);
    EXPECT_EQ(c.boards[0].slaves[0].address, 7);
}

TEST(ProfibusLineConfig, UnreadableFileFallsBackToTheDefault) {
    // A path that cannot be opened gives the same one-board, slave-5 default as having no variable
    // at all.
    setenv("TAMSEL_PROFIBUS_SIM", "/nonexistent/line.conf", 1);
    LineConfig c = LineConfig::fromEnvironment();
    ASSERT_EQ(c.boards.size(), 1u);
    EXPECT_EQ(c.boards[0].slaves.at(0).address, 5);
    unsetenv("TAMSEL_PROFIBUS_SIM");
}

TEST(ProfibusLine, ParameterRequestIsAnsweredAfterTheDelay) {
    Line line(parsed("[slave 5]\ndelay = 30\n"));
    Slave* s = line.board(0)->slave(5);
    ASSERT_NE(s, nullptr);
    // The class 2 calls below need the connection that initiate opens.
    ASSERT_EQ(s->initiate().status, Dpv1::Ok);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(s->write(2, 0, 0x2F, readRequest(918)).status, Dpv1::Ok);
    EXPECT_EQ(s->delayMs(), 30u);
    // A read straight after the write comes too early; readyInMs reports the time still left,
    // which lies within the 30 ms delay.
    Dpv1Result first = s->read(2, 0, 0x2F, 128);
    ASSERT_EQ(first.status, Dpv1::NotReady);
    EXPECT_GT(first.readyInMs, 0u);
    EXPECT_LE(first.readyInMs, 30u);
    Dpv1Result r;
    int notReady = 0;
    // Polls every 2 ms until the answer appears; every early read carries kCodeStateConflict.
    while ((r = s->read(2, 0, 0x2F, 128)).status == Dpv1::NotReady) {
        EXPECT_EQ(r.errorCode1, kCodeStateConflict);
        ++notReady;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Timed from before the write, so this proves the whole delay passed before the Ok.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    EXPECT_GT(notReady, 0);
    ASSERT_EQ(r.status, Dpv1::Ok);
    ASSERT_GE(r.data.size(), 8u);
    EXPECT_EQ(r.data[1], 0x01);
    EXPECT_EQ(r.data[7], 1); // P918 = 1
    // Fetched once: the next read has nothing.
    EXPECT_EQ(s->read(2, 0, 0x2F, 128).status, Dpv1::NotReady);
}

TEST(ProfibusLine, ClassTwoNeedsAConnectionClassOneDoesNot) {
    // A Line with no config gets the default board 0 with slave 5.
    Line line;
    Slave* s = line.board(0)->slave(5);
    // No initiate has been done, so class 2 is refused, while the class 1 write below goes through
    // unconnected.
    EXPECT_EQ(s->write(2, 0, 0x2F, readRequest(918)).status, Dpv1::NotConnected);
    EXPECT_EQ(s->write(1, 0, 0x2F, writeWordRequest(804, 77)).status, Dpv1::Ok);
    Dpv1Result r = s->read(1, 0, 0x2F, 128);
    ASSERT_EQ(r.status, Dpv1::Ok);
    EXPECT_EQ(r.data[1], 0x02);
    // withDrive runs the lambda on the slave's drive model and returns its result; here it shows
    // that the write stored 77 in P804.
    EXPECT_EQ(s->withDrive([](simpd::PdDrive& d) { return d.value(804).value_or(0); }), 77u);
    // The same request with 1 as the second argument is rejected as InvalidIndex.
    EXPECT_EQ(s->write(1, 1, 0x2F, readRequest(918)).status, Dpv1::InvalidIndex);
}

TEST(ProfibusLine, SlaveKnobsActForTheirCount) {
    // Each knob acts for as many occasions as its count and then falls silent, so every call below
    // shows one knob firing and the next call shows it spent.
    LineConfig c = parsed("[slave 5]\n"
                          "knob = refuse-initiate 1 0x80 0xA0 0x02\n"
                          "knob = negative 1\n"
                          "knob = close 1\n"
                          "knob = not-ready 2\n"
                          "knob = diag 1 0x04\n"
                          "knob = absent 1\n"
                          "knob = mine 2 7\n");
    Line line(c);
    Board* b = line.board(0);
    Slave* s = b->slave(5);
    // With "absent 1", only the first scan misses slave 5.
    EXPECT_TRUE(b->activeAddresses().empty()); // absent once
    EXPECT_EQ(b->activeAddresses(), std::vector<uint8_t>{5});

    // The three knob arguments come back as errorDecode, errorCode1 and errorCode2 of the refused
    // initiate.
    Dpv1Result neg = s->initiate();
    EXPECT_EQ(neg.status, Dpv1::Negative);
    EXPECT_EQ(neg.errorDecode, 0x80);
    EXPECT_EQ(neg.errorCode1, 0xA0);
    EXPECT_EQ(neg.errorCode2, 0x02);
    ASSERT_EQ(s->initiate().status, Dpv1::Ok);
    // "close 1" drops the connection in place of answering. The close indication can be taken
    // exactly once, and a new initiate is needed after it.
    EXPECT_EQ(s->write(2, 0, 0x2F, readRequest(918)).status, Dpv1::Closed);
    EXPECT_FALSE(s->connected());
    EXPECT_TRUE(s->takeCloseIndication());
    EXPECT_FALSE(s->takeCloseIndication());
    ASSERT_EQ(s->initiate().status, Dpv1::Ok);
    // A negative knob without arguments answers with kCodeInvalidIndex.
    Dpv1Result plainNegative = s->write(2, 0, 0x2F, readRequest(918));
    EXPECT_EQ(plainNegative.status, Dpv1::Negative);
    EXPECT_EQ(plainNegative.errorCode1, kCodeInvalidIndex);
    ASSERT_EQ(s->write(2, 0, 0x2F, readRequest(918)).status, Dpv1::Ok);
    for (int i = 0; i < 2; ++i) {
        Dpv1Result knobbed = s->read(2, 0, 0x2F, 128);
        EXPECT_EQ(knobbed.status, Dpv1::NotReady);
        EXPECT_EQ(knobbed.readyInMs, 0u); // the knob's, not the delay's
    }
    EXPECT_EQ(s->read(2, 0, 0x2F, 128).status, Dpv1::Ok);

    // "diag 1 0x04" changes byte 0 of one diagnostics call; the next call shows the unchanged six
    // bytes.
    EXPECT_EQ(s->diagnostics()[0], 0x04);
    EXPECT_EQ(s->diagnostics(), (Bytes{0x00, 0x0C, 0x00, 0x01, 0x0A, 0x7C}));

    std::vector<uint32_t> args;
    // consume reports whether the named knob still had a count and copies its arguments when given
    // a pointer. "mine 2 7" therefore yields true twice, then false, and a name never set yields
    // false.
    EXPECT_TRUE(s->consume("mine", &args));
    EXPECT_EQ(args, std::vector<uint32_t>{7});
    EXPECT_TRUE(s->consume("mine"));
    EXPECT_FALSE(s->consume("mine"));
    EXPECT_FALSE(s->consume("unset"));
}

TEST(ProfibusLine, SilentSlaveAnswersNothingWithinTheSilentTime) {
    Line line(parsed("silent-ms = 5\n[slave 5]\nknob = silent 1\n"));
    Slave* s = line.board(0)->slave(5);
    // Class 1 needs no connection. The one silent occasion makes the first write time out with
    // NoResponse after silent-ms, and the second write is answered.
    EXPECT_EQ(s->write(1, 0, 0x2F, readRequest(918)).status, Dpv1::NoResponse);
    EXPECT_EQ(s->write(1, 0, 0x2F, readRequest(918)).status, Dpv1::Ok);
}

TEST(ProfibusLine, CyclicImagesFollowTheTelegramAfterThePkw) {
    Line line(parsed("[slave 5]\nconfig = 0xF3 0xAA 0x6B\ntelegram = 100\n"));
    Slave* s = line.board(0)->slave(5);
    // Both images start with 8 bytes in front of the telegram's process data: 22 bytes out and 24
    // in for telegram 100.
    ASSERT_EQ(s->outputBytes(), 8u + 22u);
    ASSERT_EQ(s->inputBytes(), 8u + 24u);
    s->withDrive([](simpd::PdDrive& d) { return d.set(100, 0, 0x01020304); });
    // Filling the input with 0xEE proves that exchange writes every byte it is checked on.
    Bytes out(30, 0), in(32, 0xEE);
    out[8] = 0x04; // control word 0x047F
    out[9] = 0x7F;
    // Output offset 20 within the process data feeds P930.
    out[8 + 20] = 0x00; // P930 (operating mode) = 1
    out[8 + 21] = 0x01;
    s->exchange(out.data(), out.size(), in.data(), in.size());
    // The control word from output offsets 0 and 1 lands in P967.
    EXPECT_EQ(s->withDrive([](simpd::PdDrive& d) { return d.value(967).value_or(0); }), 0x047Fu);
    EXPECT_EQ(s->withDrive([](simpd::PdDrive& d) { return d.value(930).value_or(0); }), 1u);
    // With no parameter request pending, the 8 leading input bytes come back zero.
    for (size_t i = 0; i < 8; ++i)
        EXPECT_EQ(in[i], 0) << i;
    EXPECT_EQ(in[8 + 2], 0x01); // P100 at offset 2, high byte first
    // P100 fills input offsets 2 to 5: 0x01020304 puts 0x01 at offset 2 and 0x04 at offset 5.
    EXPECT_EQ(in[8 + 5], 0x04);
}

TEST(ProfibusLine, SlaveStartsWithItsSizeAndValuesAndTheFreeTelegramFollowsThem) {
    // With telegram 0, the subindex lists of P915 and P916, each ended by a 0, choose the output
    // and input PNUs. "parameters = 120" sets the size of the drive's parameter set.
    Line line(parsed("[slave 5]\ntelegram = 0\n"
                     "set = 915 0 967\nset = 915 1 200\nset = 915 2 0\n"
                     "set = 916 0 968\nset = 916 1 102\nset = 916 2 0\n"
                     "set = 947 0 800\nparameters = 120\n"));
    Slave* s = line.board(0)->slave(5);
    EXPECT_EQ(s->withDrive([](simpd::PdDrive& d) { return d.parameters().size(); }), 120u);
    // With no config line there are no 8 leading bytes, so the sizes are only the listed
    // parameters.
    EXPECT_EQ(s->outputBytes(), 6u); // P967 (2 bytes), P200 (4)
    EXPECT_EQ(s->inputBytes(), 6u);  // P968 (2), P102 (4)
    auto items = s->inputItems();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].pnu, 102);
    EXPECT_EQ(s->withDrive([](simpd::PdDrive& d) { return d.value(947).value_or(0); }), 800u);
}

TEST(ProfibusLine, UnknownTelegramMapsControlAndStatusWordOnly) {
    // A telegram number without a mapping falls back to the control word out and the status word
    // (P968) in, 2 bytes each.
    Line line(parsed("[slave 5]\ntelegram = 3\n"));
    Slave* s = line.board(0)->slave(5);
    EXPECT_EQ(s->outputBytes(), 2u);
    EXPECT_EQ(s->inputBytes(), 2u);
    auto items = s->inputItems();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].pnu, 968);
}

TEST(ProfibusLine, BoardsKeepFirmwareAsAFieldWithItsKind) {
    // PB-COMBI and DPM map to the PROFIBUS kind and CANopen to the CANopen kind; any other
    // firmware name, such as ASi, maps to Other.
    Line line(parsed("[board 0]\nfirmware = PB-COMBI\n[board 1]\nfirmware = \"DPM     \"\n[board 2]\nfirmware = "
                     "CANopen\n[board 3]\nfirmware = ASi\n"));
    ASSERT_EQ(line.boards().size(), 4u);
    EXPECT_EQ(line.board(0)->firmwareKind(), FirmwareKind::ProfibusMaster);
    EXPECT_EQ(line.board(1)->firmwareKind(), FirmwareKind::ProfibusMaster);
    EXPECT_EQ(line.board(2)->firmwareKind(), FirmwareKind::CanopenMaster);
    EXPECT_EQ(line.board(3)->firmwareKind(), FirmwareKind::Other);
    // firmware() keeps the padded text exactly as quoted.
    EXPECT_EQ(line.board(1)->firmware(), "DPM     ");
}
