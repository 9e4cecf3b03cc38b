// The shared library exports exactly its four families (generic,
// port-driver-compatible, COTI, DeviceNet), under their plain names.
#include "support/TestEnv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace {

// This runs `nm -D --defined-only` on the library and keeps the third field of each line. Lines
// with fewer than three fields are skipped. If popen fails, the set comes back empty, so the
// callers' comparisons fail instead of crashing.
std::set<std::string> definedDynamicSymbols(const std::string& path) {
    std::set<std::string> names;
    std::string cmd = "nm -D --defined-only '" + path + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return names;
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        std::istringstream in(line);
        std::string addr, type, name;
        if (in >> addr >> type >> name)
            names.insert(name);
    }
    pclose(p);
    return names;
}

TEST(GtalExports, SharedLibraryExportsExactlyTheFourFamilies) {
    // The comparison at 118 is set equality, so one extra export or one missing name fails the
    // test.
    const std::set<std::string> expected = {
        // generic family
        "gtalSetInterface", "gtalTestDriver", "gtalBoardInit", "gtalShutDown", "gtalDriverType", "gtalDriverName",
        "gtalInterfaceTypeName", "gtalGetVersion", "gtalLock", "gtalLockPort", "gtalUnlock", "gtalSetAcceptanceFilter",
        "gtalMeasureInit", "gtalMeasureInitBtr", "gtalMeasureStart", "gtalMeasureStop", "gtalSendMessage",
        "gtalGetMessage", "gtalError", "gtalSetNotification",
        // port-driver-compatible family
        "talBoardInit", "talDriverType", "talDriverName", "talGetVersion", "talShutDown", "talLock", "talUnlock",
        "talSetAcceptanceFilter", "talMeasureInit", "talMeasureStart", "talMeasureStop", "talSendMessage",
        "talGetMessage", "talError", "talGetIniSectionName",
        // CANopen tool interface
        "COTI_InitBoard", "COTI_CancelBoard", "COTI_InitCan", "COTI_ReadBoardInfo", "COTI_ReadBoardStatus",
        "COTI_ReadCanInfo", "COTI_ReadCanStatus", "COTI_ResetBoard", "COTI_SetTimeout", "COTI_ReadObj",
        "COTI_TransmitObj", "COTI_RequestObj",
        // DeviceNet test interface
        "DIvuVide_StartDrv", "DIvuVide_StopDrv", "DIvuVide_Produce", "DIvuVide_SetScreen", "DIvuVide_ReConfig",
        "DIvuVide_Offline", "DIvuVide_Online"};
    std::set<std::string> actual = definedDynamicSymbols(testenv::libDir() + "/libgtaldrv.so");
    EXPECT_EQ(actual, expected);
}

TEST(GtalExports, FamiliesHaveTwentyFifteenTwelveAndSevenNames) {
    std::map<std::string, int> count;
    // A name is counted under a prefix only if it starts with it, so "tal" names never count as
    // "gtal" and "gtal" names never count as "tal". For example, "gtalLock" adds one to gtal and
    // nothing to tal.
    for (const auto& n : definedDynamicSymbols(testenv::libDir() + "/libgtaldrv.so")) {
        for (const char* prefix : {"gtal", "tal", "COTI_", "DIvuVide_"})
            if (n.rfind(prefix, 0) == 0)
                ++count[prefix];
    }
    // 20 + 15 + 12 + 7 = 54, which is the size of the expected set above.
    EXPECT_EQ(count["gtal"], 20);
    EXPECT_EQ(count["tal"], 15);
    EXPECT_EQ(count["COTI_"], 12);
    EXPECT_EQ(count["DIvuVide_"], 7);
}

// stat follows symbolic links, so equal inode and device numbers hold whether TALDRV32.so is a
// hard link or a symlink to libgtaldrv.so.
TEST(GtalExports, PortDriverNameIsTheSameFile) {
    struct stat a {
    }, b{};
    ASSERT_EQ(::stat((testenv::libDir() + "/libgtaldrv.so").c_str(), &a), 0);
    ASSERT_EQ(::stat((testenv::libDir() + "/TALDRV32.so").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(a.st_dev, b.st_dev);
}

TEST(GtalExports, SimulatedVendorLibrariesExportOnlyTheirFamily) {
    // `prefix2` is nullptr when a library has a single family. It is set only for softcan.so,
    // which may export names under either of two prefixes.
    struct Row {
        const char* lib;
        const char* prefix;
        const char* prefix2;
    };
    const Row rows[] = {{"PCAN_USB.so", "CAN_", nullptr},   {"PCAN_DNG.so", "CAN_", nullptr},
                        {"nexdrvms.so", "ncd", nullptr},    {"nexdrvpa.so", "NCD", nullptr},
                        {"softcan.so", "INIPC_", "CANPC_"}, {"taldrvsim.so", "tal", nullptr}};
    for (const Row& r : rows) {
        auto names = definedDynamicSymbols(testenv::libDir() + "/" + r.lib);
        // Without this check, a library with no exports, or one nm could not read, would pass the
        // prefix loop at 155 with nothing to check.
        EXPECT_FALSE(names.empty()) << r.lib;
        for (const auto& n : names)
            EXPECT_TRUE(n.rfind(r.prefix, 0) == 0 || (r.prefix2 && n.rfind(r.prefix2, 0) == 0))
                << r.lib << " exports " << n;
    }
}

} // namespace
