/*
 * Checks the path helpers against a controlled environment. nativePath maps drive prefixes and
 * leading back slashes into the folder named by TAMSEL_WINDIR and turns other back slashes into
 * slashes. The XDG folders fall back to places under HOME, and makeDirs creates a directory
 * together with its parents. IsolatedEnv and ScopedEnv set the variables each test relies on.
 */
#include "platform/Paths.h"

#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// A drive prefix, with or without a slash after it, and a leading back slash are both replaced by
// /win. A back slash that follows a slash gives no doubled slash, and relative paths keep their
// form.
TEST(PathsTest, NativePathTable) {
    testenv::IsolatedEnv env;
    testenv::ScopedEnv win("TAMSEL_WINDIR", "/win");
    struct Row {
        const char* in;
        const char* out;
    };
    const Row rows[] = {
        {"c:\\debug.txt", "/win/debug.txt"},
        {"C:/x/y.ini", "/win/x/y.ini"},
        {"d:file.txt", "/win/file.txt"},
        {"c:", "/win"},
        {"\\ProfibusDP.log", "/win/ProfibusDP.log"},
        {"\\SavedObjects", "/win/SavedObjects"},
        {"/var/log/tamsel\\CANopen_PCAN.log", "/var/log/tamsel/CANopen_PCAN.log"},
        {"/var/log/tamsel/\\CANopen_PCAN.log", "/var/log/tamsel/CANopen_PCAN.log"},
        {"/opt/app\\xsd\\od.xsd", "/opt/app/xsd/od.xsd"},
        {"rel\\sub\\f.txt", "rel/sub/f.txt"},
        {"..\\up", "../up"},
        {"", ""},
    };
    for (const auto& r : rows)
        EXPECT_EQ(plat::nativePath(r.in), r.out) << r.in;
}

// An empty XDG value, a relative one and a missing one all fall back under HOME. An empty
// TAMSEL_WINDIR makes the windows folder the tamsel folder inside the config home.
TEST(PathsTest, XdgFoldersAndTheirFallbacks) {
    testenv::IsolatedEnv env;
    const std::string d = env.dir().path();
    EXPECT_EQ(plat::configHome(), d + "/config");
    EXPECT_EQ(plat::stateHome(), d + "/state");
    EXPECT_EQ(plat::dataHome(), d + "/data");
    EXPECT_EQ(plat::windowsDir(), env.windowsDir());

    testenv::ScopedEnv home("HOME", "/home/someone");
    testenv::ScopedEnv c("XDG_CONFIG_HOME", "");
    testenv::ScopedEnv s("XDG_STATE_HOME", "relative/ignored");
    ::unsetenv("XDG_DATA_HOME");
    testenv::ScopedEnv w("TAMSEL_WINDIR", "");
    EXPECT_EQ(plat::configHome(), "/home/someone/.config");
    EXPECT_EQ(plat::stateHome(), "/home/someone/.local/state");
    EXPECT_EQ(plat::dataHome(), "/home/someone/.local/share");
    EXPECT_EQ(plat::windowsDir(), "/home/someone/.config/tamsel");
}

// makeDirs succeeds again on a directory that already exists. It fails where a regular file is the
// target or stands in the path, and for the empty path.
TEST(PathsTest, MakeDirsCreatesParents) {
    testenv::TempDir dir;
    const std::string deep = dir.file("a/b/c");
    EXPECT_TRUE(plat::makeDirs(deep));
    EXPECT_TRUE(std::filesystem::is_directory(deep));
    EXPECT_TRUE(plat::makeDirs(deep)); // already there
    testenv::writeFile(dir.file("file"), "x");
    EXPECT_FALSE(plat::makeDirs(dir.file("file")));
    EXPECT_FALSE(plat::makeDirs(dir.file("file/below")));
    EXPECT_FALSE(plat::makeDirs(""));
}

} // namespace
