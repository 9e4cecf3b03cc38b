// The headless test runner end to end: tamsel-cli's runtests runs the
// example suites of a .tst file against tamsel-simdrive on a hub of the
// test's own, through the control, the CAN port library and the simulated
// adapter; and the PROFIdrive suites against tamsel-simdrive --profidrive
// on a pseudo-terminal over the serial line (bus interface 9). The JUnit
// report is judged by python3's own XML reader.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include "support/HostRunFixture.h"
#include "support/Program.h"
#include "support/TestEnv.h"

namespace {

// Counts of a JUnit report as python3's xml.etree reads them: the root's
// tests, failures and errors attributes, then the testcase, failure and
// error elements it holds.
std::string junitCounts(const std::string& path) {
    const std::string command =
        "/usr/bin/python3 -c \"import sys, xml.etree.ElementTree as E; r = E.parse(sys.argv[1]).getroot(); "
        "print(r.tag, r.get('tests'), r.get('failures'), r.get('errors'), len(list(r.iter('testcase'))), "
        "len(list(r.iter('failure'))), len(list(r.iter('error'))))\" '" +
        path + "' 2>&1";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        std::array<char, 256> buffer{};
        while (fgets(buffer.data(), static_cast<int>(buffer.size()), pipe))
            out += buffer.data();
        pclose(pipe);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

class RunTestsTest : public testenv::HostRunFixture {
protected:
    void runTests(const std::string& commands) {
        startDrive(drive);
        rememberSlave();
        runScript(cli, "SetLanguageEnglish\n"
                       "LoadRegistrySettings\n"
                       "answer file \"" +
                           testenv::defaultEdsPath() +
                           "\"\n"
                           "SelectBusInterface 7\n"
                           "Start\n"
                           "wait OnSelectSlave 60\n"
                           "GetDevice 0\n"
                           "SetDevice $_\n"
                           "waitstate 16 90\n" +
                           commands + "GetState\n");
    }
    std::string report() const { return env.dir().file("report.xml"); }
};

// The same over the serial line against the simulated PROFIdrive drive.
class ProfidriveRunTestsTest : public testenv::HostRunFixture {
protected:
    void runTests(const std::string& commands) {
        ASSERT_TRUE(drive.start({testenv::binDir() + "/tamsel-simdrive", "--profidrive", "--pty", "--baud", "115200",
                                 "--store", env.dir().file("pd.stored")}));
        ASSERT_TRUE(drive.waitFor(": ready", 20000)) << drive.all();
        std::smatch m;
        const std::string all = drive.all();
        ASSERT_TRUE(std::regex_search(all, m, std::regex(R"(PROFIdrive drive on (/dev/pts/[0-9]+) at)"))) << all;
        runScript(cli, "SetLanguageEnglish\n"
                       "SelectBusInterface 9\n"
                       "SetSerialInterface \"" +
                           m[1].str() +
                           "\" 115200\n"
                           "Start\n"
                           "waitstate 16 120\n" +
                           commands + "GetState\n");
    }
    std::string report() const { return env.dir().file("report.xml"); }
};

} // namespace

TEST_F(RunTestsTest, ExampleSuitesSwitchOnMoveAndPassWithAValidReport) {
    runTests("runtests " + testenv::sourceDir() + "/testsuite/examples/drive-canopen.tst junit " + report() + "\n");
    const int rc = cli.finish(180000);
    EXPECT_EQ(rc, 0) << cli.all();
    EXPECT_TRUE(cli.printed("test Switch on / Enable operation: ok")) << cli.all();
    EXPECT_TRUE(cli.printed("test Move / Move to 5000: ok")) << cli.all();
    EXPECT_TRUE(cli.printed("runtests: Runs 6, Errors 0, Failures 0")) << cli.all();
    EXPECT_EQ(cli.result("GetState"), "16") << "the bus session goes on";
    EXPECT_EQ(junitCounts(report()), "testsuites 6 0 0 6 0 0");
}

TEST_F(RunTestsTest, FailingSuiteEndsTheScriptWithStatusOneAndCountsItsFailures) {
    runTests("answer no\nruntests " + testenv::sourceDir() + "/tests/fixtures/tst/drive-canopen-failing.tst junit " +
             report() + "\n");
    const int rc = cli.finish(180000);
    EXPECT_EQ(rc, 1) << cli.all();
    EXPECT_TRUE(cli.printed("test Failing / Status word is there: ok")) << cli.all();
    EXPECT_TRUE(cli.printed("test Failing / Enabled without being switched on: Failure at line 13: AWAIT 0x6041/0 & "
                            "0x6f 0x27 200"))
        << cli.all();
    EXPECT_TRUE(cli.printed("Does the drive turn?")) << cli.all();
    EXPECT_TRUE(cli.printed("runtests: Runs 3, Errors 0, Failures 2")) << cli.all();
    EXPECT_EQ(junitCounts(report()), "testsuites 3 2 0 3 2 0");
}

TEST_F(RunTestsTest, BrokenTestFileEndsTheScriptWithStatusTwo) {
    const std::string broken = env.dir().file("broken.tst");
    ASSERT_TRUE(testenv::writeFile(broken, "PROFILE CANopen\nSUITE S\nBEGIN\nASSERT 0x6041\nEND\nE_SUITE\n"));
    runTests("runtests " + broken + "\n");
    const int rc = cli.finish(180000);
    EXPECT_EQ(rc, 2) << cli.all();
    EXPECT_TRUE(cli.printed("Subindex fehlt: ASSERT 0x6041")) << cli.all();
}

TEST_F(ProfidriveRunTestsTest, ExampleSuitesSwitchOnMoveTheDriveAndPassWithAValidReport) {
    runTests("runtests " + testenv::sourceDir() + "/testsuite/examples/drive-profidrive.tst junit " + report() +
             "\nGetParamValue 100 0\nGetParamValue 930 0\n");
    const int rc = cli.finish(180000);
    EXPECT_EQ(rc, 0) << cli.all();
    EXPECT_EQ(cli.result("waitstate 16"), "ok") << cli.all();
    for (const char* line :
         {"test Identity / Device identification: ok", "test Parameters / Gear factor written and read back: ok",
          "test Switch on and off / Enable operation: ok", "test Switch on and off / OFF1: switched off: ok",
          "test Traversing block / Block 0 runs to 20 mm: ok",
          "test Traversing block / Block 0 again, back to 5 mm: ok",
          "test Speed control / Ramp up to the set-point: ok", "test Speed control / Set-point off: down to a stop: ok",
          "runtests: Runs 19, Errors 0, Failures 0"})
        EXPECT_TRUE(cli.printed(line)) << line << "\n" << cli.all();
    // The speed control moved the drive on from the 5 mm of the last
    // block; it is in positioning mode again.
    EXPECT_GT(std::stol(cli.result("GetParamValue")), 50100) << cli.all();
    EXPECT_EQ(cli.result("GetParamValue", 2), "2") << cli.all();
    EXPECT_EQ(cli.result("GetState"), "16") << "the bus session goes on";
    EXPECT_EQ(junitCounts(report()), "testsuites 19 0 0 19 0 0");
}

TEST_F(ProfidriveRunTestsTest, FailingSuiteEndsTheScriptWithStatusOneAndCountsItsFailuresAndErrors) {
    runTests("answer no\nruntests " + testenv::sourceDir() + "/tests/fixtures/tst/drive-profidrive-failing.tst junit " +
             report() + "\n");
    const int rc = cli.finish(180000);
    EXPECT_EQ(rc, 1) << cli.all();
    EXPECT_TRUE(cli.printed("test Failing / Status word is there: ok")) << cli.all();
    EXPECT_TRUE(cli.printed("test Failing / Enabled without being switched on: Failure at line 15: AWAIT 968/0 & "
                            "0x4f 0x07 200"))
        << cli.all();
    EXPECT_TRUE(cli.printed("test Failing / Gear factor out of range: Failure at line 19: ASSERT 1/0 in 1 100"))
        << cli.all();
    EXPECT_TRUE(cli.printed("test Failing / Profile number written: Failure at line 23: the device refused the "
                            "write: SET 965/0 = 0x0400"))
        << cli.all();
    EXPECT_TRUE(cli.printed("test Failing / Parameter the drive lacks: Error at line <unknown>: object 0x03e7 is not "
                            "in the object directory"))
        << cli.all();
    EXPECT_TRUE(cli.printed("test Failing / Block started while switched off: Failure at line 33: AWAIT 100/0 & "
                            "0xffffffff 100000 300"))
        << cli.all();
    EXPECT_TRUE(cli.printed("Does the drive turn?")) << cli.all();
    EXPECT_TRUE(cli.printed("runtests: Runs 7, Errors 1, Failures 5")) << cli.all();
    EXPECT_EQ(junitCounts(report()), "testsuites 7 5 1 7 5 1");
}
