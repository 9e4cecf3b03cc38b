// Files from outside read with bounds: a regular file up to the bound,
// and nothing that would wait (a pipe without a writer), never end (a
// device) or fill the memory (a file beyond the bound); the settings files
// read through it are refused the same way.
#include "platform/BoundedFile.h"

#include "platform/FileLock.h"
#include "platform/Profile.h"
#include "platform/Registry.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>

namespace {

using plat::FileReadStatus;

struct Row {
    const char* name;
    std::function<std::string(const testenv::TempDir&)> make; // the path to read
    FileReadStatus status;
    std::string bytes;
};

class BoundedFileRead : public ::testing::TestWithParam<Row> {
protected:
    testenv::TempDir dir;
};

TEST_P(BoundedFileRead, TakesOnlyARegularFileWithinTheBound) {
    const Row& row = GetParam();
    const plat::BoundedFile file = plat::readBoundedFile(row.make(dir), 16);
    EXPECT_EQ(file.status, row.status);
    EXPECT_EQ(file.bytes, row.bytes);
    EXPECT_EQ(file.error.empty(), row.status != FileReadStatus::Missing && row.status != FileReadStatus::Unreadable);
}

std::string written(const testenv::TempDir& dir, const std::string& text) {
    const std::string path = dir.file("f.txt");
    testenv::writeFile(path, text);
    return path;
}

INSTANTIATE_TEST_SUITE_P(
    Files, BoundedFileRead,
    ::testing::Values(
        Row{"Regular", [](const testenv::TempDir& d) { return written(d, "[A]\r\nx=1\r\n"); }, FileReadStatus::Ok,
            "[A]\r\nx=1\r\n"},
        Row{"Empty", [](const testenv::TempDir& d) { return written(d, ""); }, FileReadStatus::Ok, ""},
        Row{"ExactlyTheBound", [](const testenv::TempDir& d) { return written(d, std::string(16, 'x')); },
            FileReadStatus::Ok, std::string(16, 'x')},
        Row{"OneByteBeyond", [](const testenv::TempDir& d) { return written(d, std::string(17, 'x')); },
            FileReadStatus::TooLarge, ""},
        Row{"Missing", [](const testenv::TempDir& d) { return d.file("absent"); }, FileReadStatus::Missing, ""},
        Row{"PipeWithoutWriter",
            [](const testenv::TempDir& d) {
                const std::string path = d.file("pipe");
                ::mkfifo(path.c_str(), 0600);
                return path;
            },
            FileReadStatus::NotRegular, ""},
        Row{"EndlessDevice", [](const testenv::TempDir&) { return std::string("/dev/zero"); },
            FileReadStatus::NotRegular, ""},
        Row{"Folder", [](const testenv::TempDir& d) { return d.path(); }, FileReadStatus::Unreadable, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BoundedFileProblem, SaysWhatWasRefusedInBothLanguages) {
    EXPECT_EQ(plat::boundedFileProblem(FileReadStatus::NotRegular, 16u << 20, true), "not a regular file");
    EXPECT_EQ(plat::boundedFileProblem(FileReadStatus::NotRegular, 16u << 20, false), "keine gewöhnliche Datei");
    EXPECT_EQ(plat::boundedFileProblem(FileReadStatus::TooLarge, 16u << 20, true), "larger than 16 MiB");
    EXPECT_EQ(plat::boundedFileProblem(FileReadStatus::TooLarge, 1000, false), "größer als 1000 Bytes");
}

// The registry store and the profile files read through the bound: a pipe
// in place of the file neither hangs them nor reads as empty settings.
TEST(SettingsFiles, PipeInPlaceOfTheFileIsRefusedAtOnce) {
    testenv::TempDir dir;
    const std::string reg = dir.file("registry.reg"), ini = dir.file("DUZUVA.INI");
    ASSERT_EQ(::mkfifo(reg.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(ini.c_str(), 0600), 0);
    plat::RegistryStore store(reg);
    EXPECT_FALSE(store.createKey("HKEY_LOCAL_MACHINE\\SOFTWARE\\Tamsel"));
    EXPECT_NE(store.problem().find("cannot be read"), std::string::npos) << store.problem();
    plat::ProfileFile profile(ini);
    EXPECT_EQ(profile.getString("GTALSIM", "Driver", "<default>"), "<default>");
    EXPECT_FALSE(profile.writeString("GTALSIM", "Driver", "x.so"));
    std::string text;
    bool exists = false;
    EXPECT_FALSE(plat::detail::readWholeFile(reg, text, exists));
    EXPECT_TRUE(exists);
}

} // namespace
