// Host-driven CANopen runs end to end with the real programs: tamsel-cli
// runs a script against the control, which reaches tamsel-simdrive on a
// tamsel-canhub of the test's own through TALDRV32.so and the simulated
// PEAK adapter. Every program is stopped on every path (the objects below
// end them in their destructors).
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/Profile.h"
#include "platform/Registry.h"
#include "sim/bus/HubProcess.h"
#include "support/TestEnv.h"

namespace {

constexpr const char* kRecent =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\CLSID\\{6F1B2C34-8A57-4D0E-9C21-5E7A3B9D4C60}\\Recent";
constexpr int kNode = 5;

std::string edsPath() { return testenv::sourceDir() + "/sim/devices/eds/VPD-480.eds"; }

// A program of the test: output read line by line, stopped at the end.
class Program {
public:
    ~Program() { stop(); }

    bool start(const std::vector<std::string>& args)
    {
        int fds[2];
        if (::pipe(fds) != 0)
            return false;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(fds[1], 1);
            ::dup2(fds[1], 2);
            ::close(fds[0]);
            ::close(fds[1]);
            std::vector<char*> argv;
            for (const auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        m_out = fds[0];
        return m_pid > 0;
    }

    // Reads output until a line holds text; false when the program ended
    // or the bound passed first.
    bool waitFor(const std::string& text, int timeoutMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            for (size_t nl; (nl = m_pending.find('\n')) != std::string::npos;) {
                std::string line = m_pending.substr(0, nl);
                m_pending.erase(0, nl + 1);
                m_lines.push_back(line);
                if (line.find(text) != std::string::npos)
                    return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || m_out < 0)
                return false;
            pollfd p{m_out, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 200))) > 0) {
                char buf[4096];
                const ssize_t n = ::read(m_out, buf, sizeof buf);
                if (n <= 0) {
                    ::close(m_out);
                    m_out = -1;
                    if (!m_pending.empty())
                        m_pending += '\n';
                    continue;
                }
                m_pending.append(buf, static_cast<size_t>(n));
            }
        }
    }
    // Everything up to the program's end (bounded); the exit status.
    int finish(int timeoutMs)
    {
        waitFor("\x01never\x01", timeoutMs);
        return stop();
    }
    int stop()
    {
        if (m_pid <= 0)
            return m_status;
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == 0) {
            ::kill(m_pid, SIGTERM);
            for (int i = 0; i < 50 && ::waitpid(m_pid, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (::waitpid(m_pid, &status, WNOHANG) == 0) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
            }
        }
        m_pid = -1;
        if (m_out >= 0)
            ::close(m_out);
        m_out = -1;
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return m_status;
    }
    void signal(int sig) const
    {
        if (m_pid > 0)
            ::kill(m_pid, sig);
    }
    const std::vector<std::string>& lines() const { return m_lines; }
    // The result printed for the Nth call of a method ("NAME -> RESULT").
    std::string result(const std::string& name, size_t nth = 1) const
    {
        size_t seen = 0;
        for (const auto& l : m_lines)
            if (l.rfind(name + " -> ", 0) == 0 && ++seen == nth)
                return l.substr(name.size() + 4);
        return "<none>";
    }
    bool printed(const std::string& text) const
    {
        for (const auto& l : m_lines)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
    std::string all() const
    {
        std::string s;
        for (const auto& l : m_lines)
            s += l + "\n";
        return s;
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    int m_status = -1;
    std::string m_pending;
    std::vector<std::string> m_lines;
};

class HostRunTest : public ::testing::Test {
protected:
    testenv::IsolatedEnv env;
    tamsel::hub::HubProcess hub;
    std::unique_ptr<testenv::ScopedEnv> hubEnv;
    Program drive;
    Program cli;

    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(hub.start(testenv::binDir() + "/tamsel-canhub", {}, &error)) << error;
        hubEnv = std::make_unique<testenv::ScopedEnv>("TAMSEL_CANHUB", hub.address());
        Program install;
        ASSERT_TRUE(install.start({testenv::binDir() + "/tamsel-cli", "--install"}));
        ASSERT_EQ(install.finish(60000), 0) << install.all();
        plat::ProfileFile ini(plat::ProfileFile::inWindowsDir("DUZUVA.INI"));
        ASSERT_TRUE(ini.writeString("GTALSIM", "Driver", testenv::libDir() + "/PCAN_USB.so"));
        ASSERT_TRUE(ini.writeString("GTALSIM", "Baudrate", "1000"));
    }

    void TearDown() override
    {
        cli.stop();
        drive.stop();
        hub.stop();
    }

    void startDrive(Program& p, const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args = {testenv::binDir() + "/tamsel-simdrive", "--canopen", "--node",
                                         std::to_string(kNode), "--hub", hub.address(), "--store",
                                         env.dir().file("drive-store.txt")};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(p.start(args));
        ASSERT_TRUE(p.waitFor("ready", 20000)) << p.all();
    }

    // The remembered slave and data sheet of a last run: no scan.
    void rememberSlave()
    {
        plat::RegistryStore reg(env.registryPath());
        ASSERT_TRUE(reg.createKey(kRecent));
        ASSERT_TRUE(reg.setDword(kRecent, "SlaveAddress", kNode));
        ASSERT_TRUE(reg.setDword(kRecent, "DeviceType", 0x0192));
        ASSERT_TRUE(reg.setDword(kRecent, "DeviceRevisionNumber", 0x00020007));
        ASSERT_TRUE(reg.setString(kRecent, "DeviceName", "VPD-480"));
        ASSERT_TRUE(reg.setString(kRecent, "EDSFile", edsPath()));
    }

    void runScript(const std::string& body)
    {
        const std::string path = env.dir().file("run.tsc");
        ASSERT_TRUE(testenv::writeFile(path, body));
        ASSERT_TRUE(cli.start({testenv::binDir() + "/tamsel-cli", path}));
    }

    static std::string lastSettingsStart(const std::string& eds = edsPath())
    {
        return "SetLanguageEnglish\n"
               "LoadRegistrySettings\n"
               "answer file \"" + eds + "\"\n"
               "SelectBusInterface 7\n"
               "Start\n"
               "wait OnSelectSlave 60\n"
               "GetNumberOfDevices\n"
               "GetDevice 0\n"
               "SetDevice $_\n";
    }
};

} // namespace

TEST_F(HostRunTest, LastSettingsRunReadsWritesStoresAndRestores)
{
    startDrive(drive);
    rememberSlave();
    runScript(lastSettingsStart() +
              "waitstate 16 90\n"
              "GetStatusText\n"
              "GetParamValueAsString 0x1008 0\n"
              "GetParamValue 0x6083 0\n"
              "SetParamValue 0x6083 0 12345\n"
              "wait OnItemStateChanged(0x6083, 0) 10\n"
              "GetParamError 0x6083\n"
              "RequestUpdate 0x6083\n"
              "wait OnItemStateChanged(0x6083, 2) 10\n"
              "GetParamValue 0x6083 0\n"
              "answer ok\n"
              "StoreParameters\n"
              "answer ok\n"
              "RestoreParameters\n"
              "GetState\n");
    const int rc = cli.finish(180000);
    EXPECT_EQ(rc, 0) << cli.all();
    EXPECT_EQ(cli.result("GetNumberOfDevices"), "1");
    EXPECT_EQ(cli.result("GetDevice"), "5");
    EXPECT_EQ(cli.result("waitstate 16"), "ok") << cli.all();
    EXPECT_NE(cli.result("GetStatusText").find("Object directory complete. Normal operation."), std::string::npos);
    EXPECT_EQ(cli.result("GetParamValueAsString"), "\"VPD-480\"");
    EXPECT_EQ(cli.result("GetParamValue"), "50000");
    EXPECT_EQ(cli.result("GetParamError"), "0");
    EXPECT_EQ(cli.result("GetParamValue", 2), "12345");
    EXPECT_EQ(cli.result("StoreParameters"), "0") << cli.all();
    EXPECT_EQ(cli.result("RestoreParameters"), "0") << cli.all();
    EXPECT_TRUE(cli.printed("Objects stored in non volatile memory"));
    EXPECT_TRUE(cli.printed("Restore Default parameters successful"));
    EXPECT_EQ(cli.result("GetState"), "16");
    // No scan was made: the remembered slave was offered at once.
    EXPECT_FALSE(cli.printed("Bus Scan"));
}

TEST_F(HostRunTest, BrokenDataSheetEndsInStateThreeWithItsOwnText)
{
    startDrive(drive);
    rememberSlave();
    runScript(lastSettingsStart(testenv::sourceDir() + "/tests/fixtures/eds/bad_object_without_object_type.eds") +
              "waitstate 3 60\n"
              "GetStatusText\n"
              "GetState\n");
    cli.finish(120000);
    const std::string status = cli.result("GetStatusText");
    EXPECT_NE(status.find("ObjectType="), std::string::npos) << cli.all();
    EXPECT_EQ(status.find("Shutdown by user"), std::string::npos) << status;
    EXPECT_EQ(cli.result("GetState"), "3");
}

TEST_F(HostRunTest, RefusedObjectIsReportedAndTheRunGoesOn)
{
    startDrive(drive);
    rememberSlave();
    runScript(lastSettingsStart() +
              "waitstate 16 90\n"
              "SetParamValue 0x1000 0 7\n"   // the device type is read-only
              "wait OnItemStateChanged(0x1000, 1) 10\n"
              "GetParamError 0x1000\n"
              "GetStatusText\n"
              "GetParamValue 0x607F 0\n"
              "GetState\n");
    cli.finish(180000);
    EXPECT_TRUE(cli.printed("wait OnItemStateChanged(4096, 1) -> ok")) << cli.all();
    EXPECT_EQ(cli.result("GetParamError"), "1");
    EXPECT_NE(cli.result("GetStatusText").find("ObjID=0x1000 Sub=0 CCD=CCD_DOWNLOAD"), std::string::npos) << cli.all();
    EXPECT_NE(cli.result("GetStatusText").find("0x06010002"), std::string::npos) << cli.all();
    EXPECT_EQ(cli.result("GetParamValue"), "30000");
    EXPECT_EQ(cli.result("GetState"), "16");
}

TEST_F(HostRunTest, SlaveThatStopsAnsweringIsReportedWithoutAHang)
{
    startDrive(drive);
    rememberSlave();
    runScript(lastSettingsStart() +
              "waitstate 16 90\n"
              "sleep 4000\n"
              "GetStatusText\n"
              "RequestUpdate 0x6083\n"
              "wait OnItemStateChanged(0x6083, 1) 10\n"
              "GetParamError 0x6083\n"
              "answer ok\n"
              "StoreParameters\n"
              "GetState\n");
    ASSERT_TRUE(cli.waitFor("waitstate 16 -> ok", 120000)) << cli.all();
    drive.signal(SIGUSR2);   // the drive falls silent
    cli.finish(120000);
    EXPECT_NE(cli.result("GetStatusText").find("Guarding Error. Slave not responding."), std::string::npos)
        << cli.all();
    EXPECT_TRUE(cli.printed("wait OnItemStateChanged(24707, 1) -> ok")) << cli.all();
    EXPECT_EQ(cli.result("GetParamError"), "1");
    EXPECT_EQ(cli.result("StoreParameters"), "-1");
    EXPECT_EQ(cli.result("GetState"), "16");
}

TEST_F(HostRunTest, SlaveThatResetsInTheMiddleIsStartedAgain)
{
    startDrive(drive);
    rememberSlave();
    runScript(lastSettingsStart() +
              "waitstate 16 90\n"
              "SetParamValue 0x6083 0 777\n"
              "wait OnItemStateChanged(0x6083, 0) 10\n"
              "sleep 6000\n"
              "GetStatusText\n"
              "RequestUpdate 0x6083\n"
              "wait OnItemStateChanged(0x6083, 2) 10\n"
              "GetParamValue 0x6083 0\n"
              "GetState\n");
    ASSERT_TRUE(cli.waitFor("wait OnItemStateChanged(24707, 0) -> ok", 120000)) << cli.all();
    // The drive goes away and comes back: it boots with its stored values.
    drive.stop();
    Program again;
    startDrive(again);
    cli.finish(120000);
    EXPECT_NE(cli.result("GetStatusText").find("was reset"), std::string::npos) << cli.all();
    EXPECT_TRUE(cli.printed("wait OnItemStateChanged(24707, 2) -> ok")) << cli.all();
    EXPECT_EQ(cli.result("GetParamValue"), "50000");   // 777 was never stored
    EXPECT_EQ(cli.result("GetState"), "16");
    again.stop();
}

TEST_F(HostRunTest, EmptyBusEndsWithNoSlaveFound)
{
    runScript("SetLanguageEnglish\n"
              "UseNewSettings\n"
              "SelectBusInterface 7\n"
              "Start\n"
              "waitstate 3 120\n"
              "GetStatusText\n"
              "GetNumberOfDevices\n");
    cli.finish(180000);
    EXPECT_NE(cli.result("GetStatusText").find("No slave found."), std::string::npos) << cli.all();
    EXPECT_EQ(cli.result("GetNumberOfDevices"), "0");
}

TEST(CommissionScript, ScansSelectsWritesReadsBackAndStores)
{
    testenv::IsolatedEnv env;
    testenv::ScopedEnv build("TAMSEL_BUILD", testenv::buildDir());
    testenv::ScopedEnv tmp("TMPDIR", env.dir().path());
    Program run;
    ASSERT_TRUE(run.start({"/bin/bash", testenv::sourceDir() + "/scripts/commission.sh"}));
    const int rc = run.finish(280000);
    EXPECT_EQ(rc, 0) << run.all();
    EXPECT_TRUE(run.printed("== commissioning: OK")) << run.all();
    EXPECT_TRUE(run.printed("read back 25000")) << run.all();
}
