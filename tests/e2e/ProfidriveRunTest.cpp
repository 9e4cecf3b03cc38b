// Host-driven PROFIdrive runs over the serial link end to end with the real
// programs: tamsel-cli runs a script against the control, which opens the
// pseudo-terminal of tamsel-simdrive --profidrive, reaches the running
// state, reads and writes parameters and switches the drive through its
// states by its control word; and the failures that end a run in state 3.
// The same run through the Hilscher masters (bus interfaces 2 and 3): the
// control loads the simulated CIF32DLL.so from its library folder, the
// script chooses the slave the bus scan found.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>
#include <regex>
#include <string>

#include "platform/Registry.h"
#include "support/HostRunFixture.h"
#include "support/Program.h"
#include "support/TestEnv.h"

namespace {

using testenv::Program;

class ProfidriveRunTest : public testenv::HostRunFixture {
protected:
    std::string device;

    void startPdDrive(bool withControl = false) {
        std::vector<std::string> args = {testenv::binDir() + "/tamsel-simdrive",
                                         "--profidrive",
                                         "--pty",
                                         "--baud",
                                         "115200",
                                         "--store",
                                         env.dir().file("pd.stored")};
        if (withControl) {
            ASSERT_TRUE(testenv::writeFile(controlFile(), ""));
            args.push_back("--control");
            args.push_back(controlFile());
        }
        ASSERT_TRUE(drive.start(args));
        ASSERT_TRUE(drive.waitFor(": ready", 20000)) << drive.all();
        std::smatch m;
        const std::string all = drive.all();
        ASSERT_TRUE(std::regex_search(all, m, std::regex(R"(PROFIdrive drive on (/dev/pts/[0-9]+) at)"))) << all;
        device = m[1];
    }
    // tamsel-cli ends with 1 when the run ended in state 3.
    void run(const std::string& body, int exitCode = 0) {
        runScript(cli, body);
        EXPECT_EQ(cli.finish(180000), exitCode) << cli.all();
    }
};

TEST_F(ProfidriveRunTest, SerialRunReachesRunningReadsWritesAndSwitchesTheDrive) {
    startPdDrive();
    run("SetLanguageEnglish\n"
        "SelectBusInterface 9\n"
        "SetSerialInterface \"" +
        device +
        "\" 115200\n"
        "Start\n"
        "waitstate 16 120\n"
        "GetParamValue 1 0\n"
        "GetParamDescrAsString 967 1\n"
        "SetParamValue 1 0 12345\n"
        "wait OnItemStateChanged(1, 0) 10\n"
        "RequestUpdate 1\n"
        "wait OnItemStateChanged(1, 2) 10\n"
        "GetParamValue 1 0\n"
        "SetParamValue 1 0 0\n"
        "wait OnItemStateChanged(1, 1) 10\n"
        "GetParamError 1\n"
        "GetStatusText\n"
        "SetParamValue 967 0 0x0406\n"
        "wait OnNewDriveStateMachineInfo(3) 10\n"
        "SetParamValue 967 0 0x0407\n"
        "wait OnNewDriveStateMachineInfo(4) 10\n"
        "SetParamValue 967 0 0x040F\n"
        "wait OnNewDriveStateMachineInfo(12) 10\n"
        "SetParamValue 967 0 0x0407\n"
        "wait OnNewDriveStateMachineInfo(4) 10\n"
        "SetParamValue 967 0 0x0406\n"
        "wait OnNewDriveStateMachineInfo(3) 10\n"
        "GetState\n");
    EXPECT_EQ(cli.result("waitstate 16"), "ok") << cli.all();
    EXPECT_EQ(cli.result("GetParamValue"), "10000");
    EXPECT_EQ(cli.result("GetParamDescrAsString"), "\"Control word\"") << cli.all();
    EXPECT_EQ(cli.result("GetParamValue", 2), "12345");
    EXPECT_EQ(cli.result("GetParamError"), "1");
    const std::string status = cli.result("GetStatusText");
    EXPECT_NE(status.find("Error writing parameter    1"), std::string::npos) << status;
    EXPECT_NE(status.find("Value range exceeded. "), std::string::npos) << status;
    for (const char* state : {"(3)", "(4)", "(12)"})
        EXPECT_TRUE(cli.printed(std::string("wait OnNewDriveStateMachineInfo") + state + " -> ok")) << cli.all();
    EXPECT_EQ(cli.result("GetState"), "16");
}

TEST_F(ProfidriveRunTest, RememberedPortIsTakenWithoutSetSerialInterface) {
    startPdDrive();
    {
        plat::RegistryStore reg(env.registryPath());
        ASSERT_TRUE(reg.createKey(testenv::kRecentKey));
        ASSERT_TRUE(reg.setString(testenv::kRecentKey, "ComInterface", device));
        ASSERT_TRUE(reg.setDword(testenv::kRecentKey, "ComSpeed", 115200));
    }
    run("SelectBusInterface 9\nStart\nwaitstate 16 120\nGetState\n");
    EXPECT_EQ(cli.result("waitstate 16"), "ok") << cli.all();
}

TEST_F(ProfidriveRunTest, PortThatDoesNotExistEndsInState3WithError26) {
    run("SetLanguageEnglish\n"
        "SelectBusInterface 9\n"
        "SetSerialInterface \"" +
            env.dir().file("no-such-tty") +
            "\" 9600\n"
            "Start\n"
            "waitstate 3 30\n"
            "GetStatusText\n",
        1);
    EXPECT_EQ(cli.result("waitstate 3"), "ok") << cli.all();
    EXPECT_NE(cli.result("GetStatusText").find("Error opening COM interface."), std::string::npos) << cli.all();
}

TEST_F(ProfidriveRunTest, DriveThatStopsAnsweringEndsTheRunInState3) {
    startPdDrive(true);
    runScript(cli, "SetLanguageEnglish\n"
                   "SelectBusInterface 9\n"
                   "SetSerialInterface \"" +
                       device +
                       "\" 115200\n"
                       "Start\n"
                       "waitstate 16 120\n"
                       "waitstate 3 60\n"
                       "GetStatusText\n");
    ASSERT_TRUE(cli.waitFor("waitstate 16 -> ok", 120000)) << cli.all();
    tellDrive("silent on");
    EXPECT_EQ(cli.finish(120000), 1) << cli.all();
    EXPECT_EQ(cli.result("waitstate 3"), "ok") << cli.all();
    EXPECT_NE(cli.result("GetStatusText").find("Maximum nuber of retransmissions reached"), std::string::npos)
        << cli.all();
}

// A person ends the program while the drive says nothing: the exchange in
// flight is given up, the directory shut down, and the program ends within
// a few seconds instead of waiting out the link's five attempts (20 s).
TEST_F(ProfidriveRunTest, SigtermWhileTheDriveIsSilentEndsTheProgramPromptly) {
    startPdDrive(true);
    runScript(cli, "SelectBusInterface 9\n"
                   "SetSerialInterface \"" +
                       device +
                       "\" 115200\n"
                       "Start\n"
                       "waitstate 16 120\n"
                       "waitstate 3 120\n");
    ASSERT_TRUE(cli.waitFor("waitstate 16 -> ok", 120000)) << cli.all();
    tellDrive("silent on");
    ASSERT_TRUE(drive.waitFor("done: silent on", 20000)) << drive.all();
    // The worker reads the status word in every pass: it is soon waiting
    // for an answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto before = std::chrono::steady_clock::now();
    cli.signal(SIGTERM);
    const int status = cli.finish(60000);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before).count();
    EXPECT_EQ(status, 128 + SIGTERM) << cli.all();
    EXPECT_TRUE(cli.printed("interrupted; the directory was shut down")) << cli.all();
    // A generous bound, well under the 20 s the link's attempts take.
    EXPECT_LT(took, 8000) << "tamsel-cli took " << took << " ms to end";
}

// The Hilscher masters: class 1 on bus interface 2, class 2 on 3, each on
// one board with the drive at address 5. The class 1 master sends the
// control word in its cyclic output: the drive there gives it the control
// (P928 = 1).
TEST_F(ProfidriveRunTest, HilscherRunsChooseTheSlaveReachRunningReadsWritesAndSwitchTheDrive) {
    struct Case {
        const char* busInterface;
        const char* line;
    };
    for (const Case& c : {Case{"2", "[board 0]\n[slave 5]\nclass = 1\n"}, Case{"3", "[board 0]\n[slave 5]\n"}}) {
        const char* busInterface = c.busInterface;
        SCOPED_TRACE(std::string("bus interface ") + busInterface);
        ASSERT_TRUE(testenv::writeFile(env.dir().file("line.conf"), c.line));
        testenv::ScopedEnv line("TAMSEL_PROFIBUS_SIM", env.dir().file("line.conf"));
        Program host;
        runScript(host, std::string("SetLanguageEnglish\n"
                                    "SelectBusInterface ") +
                            busInterface +
                            "\n"
                            "Start\n"
                            "wait OnSelectSlave 60\n"
                            "GetDevice 0\n"
                            "SetDevice $_\n"
                            "waitstate 16 120\n"
                            "SetParamValue 1 0 12345\n"
                            "wait OnItemStateChanged(1, 0) 10\n"
                            "RequestUpdate 1\n"
                            "wait OnItemStateChanged(1, 2) 10\n"
                            "GetParamValue 1 0\n"
                            "SetParamValue 967 0 0x0406\n"
                            "wait OnNewDriveStateMachineInfo(3) 10\n"
                            "SetParamValue 967 0 0x0407\n"
                            "wait OnNewDriveStateMachineInfo(4) 10\n"
                            "SetParamValue 967 0 0x040F\n"
                            "wait OnNewDriveStateMachineInfo(12) 10\n"
                            "SetParamValue 967 0 0x0406\n"
                            "wait OnNewDriveStateMachineInfo(3) 10\n"
                            "GetState\n");
        EXPECT_EQ(host.finish(180000), 0) << host.all();
        EXPECT_EQ(host.result("wait OnSelectSlave"), "ok") << host.all();
        EXPECT_EQ(host.result("GetDevice"), "5") << host.all();
        EXPECT_EQ(host.result("waitstate 16"), "ok") << host.all();
        EXPECT_EQ(host.result("GetParamValue"), "12345") << host.all();
        for (const char* state : {"(3)", "(4)", "(12)"})
            EXPECT_TRUE(host.printed(std::string("wait OnNewDriveStateMachineInfo") + state + " -> ok")) << host.all();
        EXPECT_EQ(host.result("GetState"), "16") << host.all();
    }
}

} // namespace

namespace {

// The commissioning run of the README over the serial link and through
// both Hilscher masters: the script starts what it needs and says OK only
// when the write read back and the drive switched on and off.
TEST(CommissionScriptProfidrive, RunsOverTheSerialLinkAndBothHilscherMasters) {
    struct Case {
        std::vector<std::string> options;
        const char* verdict;
    };
    const Case cases[] = {
        {{"--profidrive"}, "== commissioning (PROFIdrive): OK"},
        {{"--profibus", "2"}, "== commissioning (PROFIdrive over PROFIBUS, bus interface 2): OK"},
        {{"--profibus", "3"}, "== commissioning (PROFIdrive over PROFIBUS, bus interface 3): OK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verdict);
        testenv::IsolatedEnv env;
        testenv::ScopedEnv build("TAMSEL_BUILD", testenv::buildDir());
        testenv::ScopedEnv tmp("TMPDIR", env.dir().path());
        std::vector<std::string> args = {"/bin/bash", testenv::sourceDir() + "/scripts/commission.sh"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Program run;
        ASSERT_TRUE(run.start(args));
        EXPECT_EQ(run.finish(280000), 0) << run.all();
        EXPECT_TRUE(run.printed(c.verdict)) << run.all();
        EXPECT_TRUE(run.printed("written 2000 -> read back 2000")) << run.all();
        EXPECT_TRUE(run.printed("SC1: Operation enabled.")) << run.all();
    }
    // A bus interface the option does not take is refused before anything starts.
    Program wrong;
    testenv::ScopedEnv build("TAMSEL_BUILD", testenv::buildDir());
    ASSERT_TRUE(wrong.start({"/bin/bash", testenv::sourceDir() + "/scripts/commission.sh", "--profibus", "4"}));
    EXPECT_EQ(wrong.finish(30000), 2) << wrong.all();
}

} // namespace
