// The real tamsel-cli program: installation into an isolated registry
// file, then scripts against the control it loads through that registry.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/Profile.h"
#include "platform/Registry.h"
#include "support/TestEnv.h"

extern char** environ;

namespace {

struct Result {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
};

class CliProgram : public ::testing::Test {
protected:
    std::string program() const { return testenv::binDir() + "/tamsel-cli"; }

    // Starts tamsel-cli with one argument and a file as standard input.
    pid_t spawn(const std::string& argument, const std::string& input) {
        return spawn(std::vector<std::string>{argument}, input);
    }
    pid_t spawn(const std::vector<std::string>& arguments, const std::string& input) {
        const std::string in = m_env.dir().file("stdin.txt");
        testenv::writeFile(in, input);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, errPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addchdir_np(&actions, m_env.dir().path().c_str());
        const std::string path = program();
        std::vector<char*> argv = {const_cast<char*>(path.c_str())};
        for (const std::string& a : arguments)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }
    Result finish(pid_t pid) {
        Result r;
        int raw = 0;
        EXPECT_EQ(waitpid(pid, &raw, 0), pid);
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        r.out = testenv::readFile(outPath());
        r.err = testenv::readFile(errPath());
        return r;
    }
    Result run(const std::string& argument, const std::string& input = "") { return finish(spawn(argument, input)); }
    Result script(const std::string& text) {
        const std::string file = m_env.dir().file("script.tsl");
        testenv::writeFile(file, text);
        return run(file);
    }
    void install() {
        Result r = run("--install");
        ASSERT_EQ(r.status, 0) << r.err;
    }
    std::string outPath() const { return m_env.dir().file("stdout.txt"); }
    std::string errPath() const { return m_env.dir().file("stderr.txt"); }

    testenv::IsolatedEnv m_env;
};

TEST_F(CliProgram, InstallWritesFoldersAndRegistration) {
    Result r = run("--install");
    ASSERT_EQ(r.status, 0) << r.err;
    plat::RegistryStore store(m_env.registryPath());
    const std::string classes = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\";
    auto clsid = store.query(classes + "QUILLONACTIVEX.QuillonActiveXCtrl.1\\CLSID", "");
    ASSERT_TRUE(clsid);
    EXPECT_EQ(clsid->str, "{6F1B2C34-8A57-4D0E-9C21-5E7A3B9D4C60}");
    auto server = store.query(classes + "CLSID\\" + clsid->str + "\\InprocServer32", "");
    ASSERT_TRUE(server);
    EXPECT_EQ(server->str.rfind('/'), server->str.size() - std::string("/libQuillonActiveX.so").size());
    EXPECT_EQ(access(server->str.c_str(), R_OK), 0);
    auto libDir = store.query(classes + "CLSID\\" + clsid->str + "\\Directories", "LibDir");
    ASSERT_TRUE(libDir);
    EXPECT_EQ(libDir->str + "/libQuillonActiveX.so", server->str);
    auto appDir = store.query(classes + "CLSID\\" + clsid->str + "\\Directories", "AppDir");
    ASSERT_TRUE(appDir);
    EXPECT_EQ(access((appDir->str + "/SavedObjects").c_str(), F_OK), 0);
    // The user's own saved objects folder, which an installed (read-only)
    // application folder cannot hold.
    EXPECT_EQ(access((m_env.dir().file("data") + "/tamsel/SavedObjects").c_str(), F_OK), 0);
    auto logDir = store.query(classes + "CLSID\\" + clsid->str + "\\Directories", "LogDir");
    ASSERT_TRUE(logDir);
    EXPECT_EQ(logDir->str, m_env.dir().file("state") + "/tamsel");
    EXPECT_TRUE(store.keyExists(classes + "CLSID\\" + clsid->str + "\\Recent"));
    // It says what it wrote.
    EXPECT_NE(r.out.find("LibDir = " + libDir->str), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("registered QUILLONACTIVEX.QuillonActiveXCtrl.1"), std::string::npos) << r.out;
    // The CAN port profile selects the simulated adapter next to the control,
    // so that a CANopen run works out of the box.
    plat::ProfileFile profile(m_env.windowsDir() + "/DUZUVA.INI");
    const std::string driver = profile.getString("GTALSIM", "Driver", "");
    EXPECT_EQ(driver, libDir->str + "/PCAN_USB.so");
    EXPECT_EQ(access(driver.c_str(), R_OK), 0) << driver;
}

// As the driver's own installer would: the Hilscher binding checks for the
// key before it loads the library.
TEST_F(CliProgram, InstallWritesTheHilscherDriverKeyBesideItsLibrary) {
    Result r = run("--install");
    ASSERT_EQ(r.status, 0) << r.err;
    plat::RegistryStore store(m_env.registryPath());
    const std::string key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Hilscher GmbH\\CIF Device Driver";
    ASSERT_EQ(access((testenv::libDir() + "/CIF32DLL.so").c_str(), R_OK), 0) << "the build has no CIF32DLL.so";
    EXPECT_TRUE(store.keyExists(key));
    EXPECT_NE(r.out.find(key), std::string::npos) << r.out;
}

TEST_F(CliProgram, InstallKeepsRememberedChoices) {
    install();
    plat::RegistryStore store(m_env.registryPath());
    const std::string recent =
        "HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\CLSID\\{6F1B2C34-8A57-4D0E-9C21-5E7A3B9D4C60}\\Recent";
    ASSERT_TRUE(store.setDword(recent, "BusInterface", 263));
    install();
    auto kept = store.query(recent, "BusInterface");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->dword, 263u);
}

TEST_F(CliProgram, InstallLeavesARegistryFileItCannotUseAlone) {
    const std::string path = m_env.registryPath();
    std::string exported = "\xFF\xFE"; // UTF-16 LE, as Windows saves an export
    for (char c :
         std::string("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tamsel]\r\n")) {
        exported.push_back(c);
        exported.push_back('\0');
    }
    struct Row {
        const char* what;
        std::string text;
        mode_t mode;
        const char* reason;
    };
    const Row rows[] = {
        {"a registry export of Windows", exported, 0644, "UTF-16"},
        {"another format", "<settings/>\n", 0644, "not a registry file"},
        {"read-only", "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tamsel]\n\n", 0444,
         "read-only"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::filesystem::remove(path);
        ASSERT_TRUE(testenv::writeFile(path, row.text));
        ASSERT_EQ(::chmod(path.c_str(), row.mode), 0);
        Result r = run("--install");
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(row.reason), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("registered"), std::string::npos) << r.out;
        EXPECT_EQ(testenv::readFile(path), row.text);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, row.mode);
    }
}

TEST_F(CliProgram, InstallKeepsForeignLinesAndClearsLeftovers) {
    const std::string path = m_env.registryPath();
    const std::string text = "Windows Registry Editor Version 5.00\n\n"
                             "; the bench in room 2, edited by hand\n"
                             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\n"
                             "\"Name\" = \"x\"\n"
                             "; end of the bench's part\n\n";
    ASSERT_TRUE(testenv::writeFile(path, text));
    // Temporary files of writers that were killed half-way.
    pid_t dead = fork();
    ASSERT_GE(dead, 0);
    if (dead == 0)
        _exit(0);
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
    const std::string leftovers[] = {path + ".tmpAb3xYz", path + ".tmp" + std::to_string(dead) + ".Q1w2E3"};
    for (const auto& file : leftovers)
        ASSERT_TRUE(testenv::writeFile(file, "half a registry"));
    install();
    const std::string after = testenv::readFile(path);
    EXPECT_EQ(after.substr(0, text.size()), text) << after;
    EXPECT_NE(after.find("InprocServer32"), std::string::npos);
    for (const auto& file : leftovers)
        EXPECT_FALSE(std::filesystem::exists(file)) << file;
}

TEST_F(CliProgram, AnswersOfAFreshInstallation) {
    install();
    Result r = script("# before any start\n"
                      "GetState\n"
                      "SelectBusInterface 4\n"
                      "Start\n"
                      "GetState\n"
                      "GetDriveMaxVelocity\n"
                      "GetDriveMaxAcceleration\n"
                      "get settings\n"
                      "set settings 3\n"
                      "get settings\n"
                      "\n"
                      "UseLastSettings\n"
                      "get settings\n"
                      "get lang\n"
                      "SetLanguage 2\n"
                      "get lang\n"
                      "GetStatusText\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "GetState -> -1\n"
                     "SelectBusInterface -> ok\n"
                     "event OnStateChanged(3)\n"
                     "Start -> ok\n"
                     "GetState -> -1\n"
                     "GetDriveMaxVelocity -> 0\n"
                     "GetDriveMaxAcceleration -> 0\n"
                     "settings -> 2\n"
                     "settings -> ok\n"
                     "settings -> 2\n"
                     "UseLastSettings -> ok\n"
                     "settings -> 1\n"
                     "lang -> 0\n"
                     "SetLanguage -> ok\n"
                     "lang -> 2\n"
                     "GetStatusText -> \"\"\n");
}

TEST_F(CliProgram, ReadsStandardInputAndPrintsPrompts) {
    install();
    Result r = run("-", "AboutBox\nanswer ok\nAboutBox\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "prompt \"QuillonActiveX Control, Version 1.0\" -> ok\n"
                     "AboutBox -> ok\n"
                     "prompt \"QuillonActiveX Control, Version 1.0\" -> ok\n"
                     "AboutBox -> ok\n");
}

TEST_F(CliProgram, ExitStatuses) {
    install();
    struct Row {
        const char* script;
        int status;
        const char* lastLine;
    };
    const Row rows[] = {
        {"GetState\n", 0, "GetState -> -1"},
        {"GetState\nNoSuchMethod 1\n", 2, "GetState -> -1"},
        {"GetState\nSetDevice 1.5\n", 2, "GetState -> -1"},
        {"GetState\nwait OnSelectSlave 0.1\n", 1, "wait OnSelectSlave -> timeout"},
        {"waitstate 16 0.1\n", 1, "waitstate 16 -> timeout (state -1)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.script);
        Result r = script(row.script);
        EXPECT_EQ(r.status, row.status) << r.err;
        ASSERT_GE(r.out.size(), 1u);
        const std::string out = r.out.substr(0, r.out.size() - 1);
        EXPECT_EQ(out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1), row.lastLine);
        if (row.status != 0) {
            EXPECT_FALSE(r.err.empty());
        }
    }
}

TEST_F(CliProgram, ExampleTourRuns) {
    install();
    Result r = run(testenv::sourceDir() + "/cli/examples/tour.tsl");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("wait OnStateChanged(3) -> ok\nGetState -> -1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("UseLastSettings -> ok\nsettings -> 1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("SetLanguage -> ok\nlang -> 2\n"), std::string::npos) << r.out;
}

TEST_F(CliProgram, WithoutInstallationItSaysSo) {
    Result r = script("GetState\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("--install"), std::string::npos) << r.err;
    Result missing = run(m_env.dir().file("no-such-script"));
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(run("--bogus").status, 2);
}

TEST_F(CliProgram, RunSwitchesGoBeforeTheScriptAndLeaveTheRegistryAlone) {
    install();
    const std::string file = m_env.dir().file("state.tsl");
    testenv::writeFile(file, "GetState\n");
    Result r = finish(spawn({"--fast-scan", "--bus-log", file}, ""));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "GetState -> -1\n");
    plat::RegistryStore store(m_env.registryPath());
    EXPECT_FALSE(store.keyExists(
        "HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\CLSID\\{6F1B2C34-8A57-4D0E-9C21-5E7A3B9D4C60}\\Options"));
    // A switch without a script, after it, or with --install is a usage error.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--fast-scan"}, {file, "--bus-log"}, {"--bus-log", "--install"}, {"--fast-scan", "--bogus", file}}) {
        Result bad = finish(spawn(args, ""));
        EXPECT_EQ(bad.status, 2) << args.front();
        EXPECT_NE(bad.err.find("--fast-scan"), std::string::npos) << bad.err;
    }
}

TEST_F(CliProgram, InterruptEndsTheRun) {
    install();
    const std::string file = m_env.dir().file("long.tsl");
    testenv::writeFile(file, "GetState\nsleep 600000\nGetState\n");
    pid_t pid = spawn(file, "");
    // Wait until the script runs, then interrupt it.
    for (int i = 0; i < 6000 && testenv::readFile(outPath()).find("GetState -> -1") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(testenv::readFile(outPath()).find("GetState -> -1"), std::string::npos);
    ASSERT_EQ(kill(pid, SIGINT), 0);
    Result r = finish(pid);
    EXPECT_EQ(r.status, 128 + SIGINT);
    EXPECT_EQ(r.out, "GetState -> -1\n");
    EXPECT_NE(r.err.find("interrupted"), std::string::npos) << r.err;
}

// A second signal does not wait for the loop, which a long command may
// hold: the program ends by it at once. The run is stopped while both
// arrive, so that neither is taken before the other.
TEST_F(CliProgram, SecondSignalEndsTheProgramAtOnce) {
    install();
    const std::string file = m_env.dir().file("long.tsl");
    testenv::writeFile(file, "GetState\nsleep 600000\nGetState\n");
    pid_t pid = spawn(file, "");
    for (int i = 0; i < 6000 && testenv::readFile(outPath()).find("GetState -> -1") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(testenv::readFile(outPath()).find("GetState -> -1"), std::string::npos);
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOWAIT), 0);
    ASSERT_EQ(kill(pid, SIGINT), 0);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    ASSERT_EQ(kill(pid, SIGCONT), 0);
    int raw = 0;
    ASSERT_EQ(waitpid(pid, &raw, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(raw)) << "exit status " << WEXITSTATUS(raw);
    EXPECT_TRUE(WTERMSIG(raw) == SIGINT || WTERMSIG(raw) == SIGTERM) << WTERMSIG(raw);
    EXPECT_EQ(testenv::readFile(errPath()).find("interrupted"), std::string::npos);
}

} // namespace
