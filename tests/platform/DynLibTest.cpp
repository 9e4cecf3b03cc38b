/*
 * Checks the dynamic-library wrapper. soName turns a Windows-style library name into a .so name,
 * and DynLib opens a library, reports failures through error(), looks up symbols, hands over its
 * handle on move and closes. The load test needs TEST_DYNLIB_PATH to name the built fixture
 * library, whose tamselTestAnswer returns x * 2 + 1.
 */
#include "platform/DynLib.h"

#include <gtest/gtest.h>

namespace {

// Only a trailing .dll suffix, in any letter case, becomes .so. A name already ending in .so is
// kept, any other name gets .so appended, a bare "dll" is a name and not a suffix, directories
// pass through, and the empty name stays empty.
TEST(DynLibTest, SoNameTable) {
    struct Row {
        const char* in;
        const char* out;
    };
    const Row rows[] = {
        {"TALDRV32.DLL", "TALDRV32.so"},
        {"GermanResourceDLL.dll", "GermanResourceDLL.so"},
        {"isMBdrv.DLL", "isMBdrv.so"},
        {"mixed.Dll", "mixed.so"},
        {"/lib/dir/x.DLL", "/lib/dir/x.so"},
        {"already.so", "already.so"},
        {"plain", "plain.so"},
        {"dll", "dll.so"},
        {"", ""},
    };
    for (const auto& r : rows)
        EXPECT_EQ(plat::soName(r.in), r.out) << r.in;
}

// Failing on the empty path leaves the object closed, and a closed object finds no symbol at all,
// not even one the program itself defines.
TEST(DynLibTest, RefusesAnEmptyPath) {
    plat::DynLib lib;
    EXPECT_FALSE(lib.open(""));
    EXPECT_FALSE(lib.isOpen());
    EXPECT_FALSE(lib.error().empty());
    // It must not hand out the main program's symbols.
    EXPECT_EQ(lib.symbol("main"), nullptr);
}

TEST(DynLibTest, ReportsAMissingLibrary) {
    plat::DynLib lib;
    EXPECT_FALSE(lib.open("/nonexistent/folder/libnothing.so"));
    EXPECT_FALSE(lib.isOpen());
    EXPECT_NE(lib.error().find("libnothing.so"), std::string::npos) << lib.error();
}

// The fixture gives fn(20) = 20 * 2 + 1 = 41. After the move the source reports closed and the
// target keeps the open handle, and after close() every lookup gives nullptr.
TEST(DynLibTest, LoadsBindsAndMoves) {
    plat::DynLib lib;
    ASSERT_TRUE(lib.open(TEST_DYNLIB_PATH)) << lib.error();
    EXPECT_EQ(lib.path(), TEST_DYNLIB_PATH);
    auto fn = lib.function<int (*)(int)>("tamselTestAnswer");
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(fn(20), 41);
    EXPECT_EQ(lib.symbol("noSuchFunction"), nullptr);

    plat::DynLib moved(std::move(lib));
    EXPECT_FALSE(lib.isOpen());
    EXPECT_TRUE(moved.isOpen());
    EXPECT_NE(moved.symbol("tamselTestAnswer"), nullptr);
    moved.close();
    EXPECT_FALSE(moved.isOpen());
    EXPECT_EQ(moved.symbol("tamselTestAnswer"), nullptr);
}

} // namespace
