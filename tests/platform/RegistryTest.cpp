/*
 * Checks RegistryStore, which keeps a registry in a text file in the form of a Windows registry
 * export, and the RegKey handle over it. The tests cover reading and writing keys and values,
 * names that ignore case, writes that change only their own lines, and refusing files the store
 * cannot parse or may not write. They also cover replacing the file through a temporary under a
 * lock file, and removing temporaries left by dead writers. Each test gets a fresh IsolatedEnv and
 * a store over its registry path, and tests that need a second view open another store on the same
 * path.
 */
#include "platform/Registry.h"

#include "platform/FileLock.h"

#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>

namespace {

// Four levels deep, so creating it shows each missing parent key being written.
const std::string kKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tamsel\\Test";

// The text as UTF-16 LE with its byte order mark, as a Windows registry export is saved.
std::string utf16le(const std::string& ascii) {
    // Each byte is followed by a zero byte, which gives the right little-endian code unit only for
    // ASCII input, as every caller passes.
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

// The names of path and of the files named after it, in order.
std::vector<std::string> filesNamedAfter(const std::string& path) {
    // Matches by name prefix, so the lock file and the temporaries named after path are listed
    // with it. Sorting fixes the order for comparison.
    const std::string own = std::filesystem::path(path).filename().string();
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
        if (e.path().filename().string().rfind(own, 0) == 0)
            names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// store is built from path and path from env, so the members must stay declared in this order.
class RegistryTest : public ::testing::Test {
protected:
    testenv::IsolatedEnv env;
    std::string path = env.registryPath();
    plat::RegistryStore store{path};
};

// Queries of a missing file find nothing, and none of them creates the file.
TEST_F(RegistryTest, MissingFileIsAnEmptyRegistry) {
    EXPECT_FALSE(store.keyExists(kKey));
    EXPECT_FALSE(store.query(kKey, "x").has_value());
    EXPECT_TRUE(store.subKeys("HKEY_LOCAL_MACHINE").empty());
    EXPECT_FALSE(plat::RegKey::open(store, kKey).has_value());
    EXPECT_FALSE(std::filesystem::exists(path));
}

// Creating a key writes every missing parent as a section of its own, and each section ends with a
// blank line. Back slashes and quotes in strings are escaped, a dword is written as eight
// lowercase hex digits (0xabcd gives 0000abcd), and the empty value name is written as @.
TEST_F(RegistryTest, WritesTheExportFormWithEscapes) {
    ASSERT_TRUE(store.createKey(kKey));
    ASSERT_TRUE(store.setString(kKey, "Path", "C:\\dir\\\"q\""));
    ASSERT_TRUE(store.setDword(kKey, "Count", 0xabcd));
    ASSERT_TRUE(store.setString(kKey, "", "default"));
    EXPECT_EQ(testenv::readFile(path), "Windows Registry Editor Version 5.00\n\n"
                                       "[HKEY_LOCAL_MACHINE]\n\n"
                                       "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\n"
                                       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tamsel]\n\n"
                                       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tamsel\\Test]\n"
                                       "\"Path\"=\"C:\\\\dir\\\\\\\"q\\\"\"\n"
                                       "\"Count\"=dword:0000abcd\n"
                                       "@=\"default\"\n\n");
    // And back through a fresh store.
    plat::RegistryStore other(path);
    auto v = other.query(kKey, "Path");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->type, plat::RegType::String);
    EXPECT_EQ(v->str, "C:\\dir\\\"q\"");
    auto d = other.query(kKey, "Count");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->type, plat::RegType::Dword);
    EXPECT_EQ(d->dword, 0xabcdu);
    EXPECT_EQ(other.query(kKey, "")->str, "default");
}

// The reader accepts a UTF-8 byte order mark, CR LF endings and comments. Dword digits may be in
// either case and fewer than eight, while a dword with non-hex digits is not found at all.
TEST_F(RegistryTest, ReadsAHandWrittenFile) {
    testenv::writeFile(path, "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n\r\n"
                             "; a comment\r\n"
                             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tamsel\\Test]\r\n"
                             "\"Upper\"=dword:FFFFFFFF\r\n"
                             "\"Short\"=dword:7\r\n"
                             "\"Bad\"=dword:xyz\r\n"
                             "@=\"root \\\"value\\\"\"\r\n"
                             "\"Empty\"=\"\"\r\n");
    struct Row {
        const char* name;
        std::optional<uint32_t> dword;
        const char* str;
    };
    const Row rows[] = {
        {"Upper", 0xFFFFFFFFu, nullptr},      {"Short", 7u, nullptr},      {"Bad", std::nullopt, nullptr},
        {"", std::nullopt, "root \"value\""}, {"Empty", std::nullopt, ""},
    };
    // A row with a dword expects a Dword value, a row with a string expects a String value, and a
    // row with neither expects no value.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto v = store.query(kKey, r.name);
        if (r.dword) {
            ASSERT_TRUE(v);
            EXPECT_EQ(v->type, plat::RegType::Dword);
            EXPECT_EQ(v->dword, *r.dword);
        } else if (r.str) {
            ASSERT_TRUE(v);
            EXPECT_EQ(v->type, plat::RegType::String);
            EXPECT_EQ(v->str, r.str);
        } else {
            EXPECT_FALSE(v);
        }
    }
    // The parents of a listed key exist even when the file does not list them.
    EXPECT_TRUE(store.keyExists("HKEY_LOCAL_MACHINE\\SOFTWARE"));
}

// Key paths and value names are matched regardless of case. A write under another spelling keeps
// the spelling already stored in the file.
TEST_F(RegistryTest, KeyAndValueNamesIgnoreCase) {
    ASSERT_TRUE(store.createKey(kKey));
    ASSERT_TRUE(store.setDword(kKey, "BusInterface", 7));
    const std::string other = "hkey_local_machine\\software\\TAMSEL\\test";
    EXPECT_TRUE(store.keyExists(other));
    ASSERT_TRUE(store.query(other, "businterface"));
    EXPECT_EQ(store.query(other, "BUSINTERFACE")->dword, 7u);
    // Overwriting under another spelling replaces the value, keeping one entry.
    ASSERT_TRUE(store.setDword(other, "BUSINTERFACE", 8));
    EXPECT_EQ(store.query(kKey, "BusInterface")->dword, 8u);
    const std::string text = testenv::readFile(path);
    EXPECT_EQ(text.find("BUSINTERFACE"), std::string::npos);
    EXPECT_NE(text.find("\"BusInterface\"=dword:00000008"), std::string::npos);
}

// On a missing key, setString and setDword fail, and so does opening it with the write flag. Only
// createKey or RegKey::create make keys. A key opened without the flag refuses writes but still
// answers queries.
TEST_F(RegistryTest, OpeningAndWritingNeverCreateAKey) {
    EXPECT_FALSE(store.setString(kKey, "x", "y"));
    EXPECT_FALSE(store.setDword(kKey, "x", 1));
    EXPECT_FALSE(plat::RegKey::open(store, kKey, true));
    EXPECT_FALSE(store.keyExists(kKey));

    auto created = plat::RegKey::create(store, kKey);
    ASSERT_TRUE(created);
    EXPECT_TRUE(created->setString("x", "y"));
    auto readOnly = plat::RegKey::open(store, kKey);
    ASSERT_TRUE(readOnly);
    EXPECT_FALSE(readOnly->setString("x", "z"));
    std::string out;
    EXPECT_TRUE(readOnly->queryString("x", out, 16));
    EXPECT_EQ(out, "y");
}

// queryString takes a buffer size that counts the terminating NUL, so 255 characters need 256.
// When it fails the output is left unchanged, and a query of the wrong type fails.
TEST_F(RegistryTest, TypedQueriesAndBufferLimit) {
    auto key = plat::RegKey::create(store, kKey);
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->setString("Text", std::string(255, 'a')));
    ASSERT_TRUE(key->setDword("Number", 263));
    std::string s = "unchanged";
    uint32_t d = 0;
    EXPECT_TRUE(key->queryString("Text", s, 256)); // 255 bytes + NUL fit
    EXPECT_EQ(s.size(), 255u);
    s = "unchanged";
    EXPECT_FALSE(key->queryString("Text", s, 255)); // one byte short
    EXPECT_EQ(s, "unchanged");
    EXPECT_FALSE(key->queryString("Number", s, 256)); // wrong type
    EXPECT_FALSE(key->queryDword("Text", d));
    EXPECT_TRUE(key->queryDword("Number", d));
    EXPECT_EQ(d, 263u);
    EXPECT_FALSE(key->queryDword("Missing", d));
}

// The file is line-based, so strings with CR or LF are refused. A key path must begin with a known
// root.
TEST_F(RegistryTest, RefusesTextsThatCannotBeStored) {
    ASSERT_TRUE(store.createKey(kKey));
    EXPECT_FALSE(store.setString(kKey, "x", "two\nlines"));
    EXPECT_FALSE(store.setString(kKey, "x", "cr\r"));
    EXPECT_FALSE(store.query(kKey, "x"));
    EXPECT_FALSE(store.createKey("NOT_A_ROOT\\x"));
}

// subKeys lists only the direct children, in order. deleteValue ignores case and fails for a value
// that is already gone. deleteKey removes a key along with its subkeys and leaves its siblings
// alone.
TEST_F(RegistryTest, DeletesKeysWithSubkeysAndValues) {
    ASSERT_TRUE(store.createKey(kKey + "\\A\\Deep"));
    ASSERT_TRUE(store.createKey(kKey + "\\B"));
    ASSERT_TRUE(store.setDword(kKey + "\\B", "v", 1));
    auto subs = store.subKeys(kKey);
    ASSERT_EQ(subs.size(), 2u);
    EXPECT_EQ(subs[0], "A");
    EXPECT_EQ(subs[1], "B");
    EXPECT_TRUE(store.deleteValue(kKey + "\\B", "V"));
    EXPECT_FALSE(store.query(kKey + "\\B", "v"));
    EXPECT_FALSE(store.deleteValue(kKey + "\\B", "v"));
    EXPECT_TRUE(store.deleteKey(kKey + "\\a"));
    EXPECT_FALSE(store.keyExists(kKey + "\\A\\Deep"));
    EXPECT_TRUE(store.keyExists(kKey + "\\B"));
    EXPECT_FALSE(store.deleteKey(kKey + "\\Nothing"));
}

// Hex and qword lines, including a hex line continued by a trailing back slash, pass through a
// write unchanged, but query does not return them. Setting the same name replaces the whole entry,
// continuation line included.
TEST_F(RegistryTest, KeepsValueLinesOfOtherTypes) {
    testenv::writeFile(path, "Windows Registry Editor Version 5.00\n\n"
                             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tamsel\\Test]\n"
                             "\"Blob\"=hex:01,02,03,\\\n"
                             "  04,05\n"
                             "\"Q\"=qword:0000000000000001\n");
    ASSERT_TRUE(store.setDword(kKey, "New", 1));
    const std::string text = testenv::readFile(path);
    EXPECT_NE(text.find("\"Blob\"=hex:01,02,03,\\\n  04,05\n"), std::string::npos);
    EXPECT_NE(text.find("\"Q\"=qword:0000000000000001\n"), std::string::npos);
    EXPECT_FALSE(store.query(kKey, "Blob"));
    // Setting such a value replaces it with the new type.
    ASSERT_TRUE(store.setString(kKey, "blob", "text"));
    EXPECT_EQ(store.query(kKey, "Blob")->str, "text");
    EXPECT_EQ(testenv::readFile(path).find("hex:"), std::string::npos);
}

// A continued value (hex data ending in a back slash) on the last line of
// the file, with or without a final line end: values written after it are
// lines of their own, not its continuation, and it stays as it was.
TEST_F(RegistryTest, ValueContinuedOnTheLastLineKeepsLaterWrites) {
    // The file ends with a continued value followed by nothing, by LF or by CR LF. eol is the
    // ending of the other lines, which is LF in the first two cases.
    for (const char* end : {"", "\n", "\r\n"}) {
        SCOPED_TRACE(::testing::PrintToString(std::string(end)));
        const std::string eol = std::string(end) == "\r\n" ? "\r\n" : "\n";
        testenv::writeFile(path, "Windows Registry Editor Version 5.00" + eol + eol +
                                     "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tamsel\\Test]" + eol + "\"A\"=\"x\"" + eol +
                                     "\"Blob\"=hex:01,02,\\" + end);
        // The new value must become a line of its own to read back, and the second write must not
        // be joined to the continuation either.
        ASSERT_TRUE(store.setDword(kKey, "New", 7));
        ASSERT_TRUE(store.query(kKey, "New"));
        EXPECT_EQ(store.query(kKey, "New")->dword, 7u);
        ASSERT_TRUE(store.setString(kKey, "Other", "y"));
        EXPECT_EQ(store.query(kKey, "New")->dword, 7u);
        EXPECT_EQ(store.query(kKey, "Other")->str, "y");
        EXPECT_EQ(store.query(kKey, "A")->str, "x");
        EXPECT_NE(testenv::readFile(path).find("\"Blob\"=hex:01,02,\\" + eol), std::string::npos);
    }
}

// A reader that keeps the old file open still sees the old content after a write. This holds only
// if the write puts a new file in place instead of writing into the old one.
TEST_F(RegistryTest, WritesReplaceTheFileInsteadOfRewritingIt) {
    ASSERT_TRUE(store.createKey(kKey));
    ASSERT_TRUE(store.setString(kKey, "a", "old"));
    const std::string before = testenv::readFile(path);
    // A reader that opened the file before a write keeps a complete old copy.
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(store.setString(kKey, "a", std::string(5000, 'n')));
    // Reading up to 100 bytes past the old size shows that the open file did not grow.
    std::string seen(before.size() + 100, '\0');
    ssize_t n = ::pread(fd, seen.data(), seen.size(), 0);
    ::close(fd);
    ASSERT_GE(n, 0);
    seen.resize(static_cast<size_t>(n));
    EXPECT_EQ(seen, before);
    EXPECT_EQ(store.query(kKey, "a")->str, std::string(5000, 'n'));
    // No temporary file is left behind.
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

// After fork, each process writes 40 names through its own store, and the parent then expects all
// 80, so no write may lose another's. The child exits with _exit and reports its success through
// the exit status.
TEST_F(RegistryTest, TwoProcessesWritingAtOnceLoseNothing) {
    ASSERT_TRUE(store.createKey(kKey));
    constexpr int kPerProcess = 40;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    const char* who = child == 0 ? "child" : "parent";
    plat::RegistryStore mine(path);
    bool ok = true;
    for (int i = 0; i < kPerProcess; ++i)
        ok = mine.setDword(kKey, std::string(who) + std::to_string(i), static_cast<uint32_t>(i)) && ok;
    if (child == 0)
        _exit(ok ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(ok);
    for (const char* p : {"child", "parent"})
        for (int i = 0; i < kPerProcess; ++i) {
            auto v = store.query(kKey, std::string(p) + std::to_string(i));
            ASSERT_TRUE(v) << p << i;
            EXPECT_EQ(v->dword, static_cast<uint32_t>(i));
        }
}

// Every row is written into the same original file, once with LF endings and once with a UTF-8
// byte order mark and CR LF endings. The result must be the original with a single piece of text
// swapped, so comments, the line with blanks around =, the [- section and the blank lines all stay
// where they were.
TEST_F(RegistryTest, EveryWriteKeepsTheLinesItDoesNotUnderstandInPlace) {
    const std::string original = "Windows Registry Editor Version 5.00\n"
                                 "\n"
                                 "; written by hand\n"
                                 "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tamsel\\Test]\n"
                                 "; the bus of this bench\n"
                                 "\"BusInterface\"=dword:00000007\n"
                                 "\"Name\" = \"x\"\n"
                                 "\"Old\"=\"1\"\n"
                                 "  ; indented remark\n"
                                 "\n"
                                 "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Tamsel\\Gone]\n"
                                 "\"Left\"=\"over\"\n"
                                 "\n"
                                 "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tamsel\\Spare]\n"
                                 "\n"
                                 "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tamsel\\Other]\n"
                                 "\"Kept\"=\"yes\"\n"
                                 "; last words\n"
                                 "\n";
    const std::string other = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tamsel\\Other";
    // Each write changes only its own lines: the file afterwards is the
    // original with `from` replaced by `to`.
    struct Row {
        const char* what;
        std::function<bool(plat::RegistryStore&)> write;
        const char* from;
        const char* to;
    };
    const Row rows[] = {
        {"change a value", [&](auto& s) { return s.setDword(kKey, "BusInterface", 8); },
         "\"BusInterface\"=dword:00000007\n", "\"BusInterface\"=dword:00000008\n"},
        {"add a value", [&](auto& s) { return s.setString(kKey, "New", "v"); }, "\"Old\"=\"1\"\n",
         "\"Old\"=\"1\"\n\"New\"=\"v\"\n"},
        {"delete a value", [&](auto& s) { return s.deleteValue(kKey, "old"); }, "\"Old\"=\"1\"\n", ""},
        {"add a key", [&](auto& s) { return s.createKey(kKey + "\\Sub"); }, "; last words\n\n",
         "; last words\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tamsel\\Test\\Sub]\n\n"},
        {"delete a key", [&](auto& s) { return s.deleteKey("HKEY_LOCAL_MACHINE\\SOFTWARE\\Tamsel\\Spare"); },
         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tamsel\\Spare]\n\n", ""},
        {"change another key", [&](auto& s) { return s.setString(other, "Kept", "changed"); }, "\"Kept\"=\"yes\"\n",
         "\"Kept\"=\"changed\"\n"},
    };
    // Both as written on Linux and as a Windows editor saves it (byte order mark, CR LF).
    for (const bool windows : {false, true}) {
        // Puts a CR before each LF to give the CR LF form of a text.
        auto form = [&](std::string text) {
            if (!windows)
                return text;
            std::string out;
            for (char c : text) {
                if (c == '\n')
                    out.push_back('\r');
                out.push_back(c);
            }
            return out;
        };
        const std::string bom = windows ? "\xEF\xBB\xBF" : "";
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.what) + (windows ? " (CR LF)" : ""));
            ASSERT_TRUE(testenv::writeFile(path, bom + form(original)));
            ASSERT_TRUE(row.write(store));
            std::string expected = original;
            // The from text is replaced at its first occurrence, so each row's from must occur,
            // and its first occurrence must be the one the write changes.
            const size_t at = expected.find(row.from);
            ASSERT_NE(at, std::string::npos);
            expected.replace(at, std::string(row.from).size(), row.to);
            EXPECT_EQ(testenv::readFile(path), bom + form(expected));
        }
    }
    // What it does not understand it does not answer for either.
    ASSERT_TRUE(testenv::writeFile(path, original));
    // A value line with blanks around = is not read as a value, and a section beginning with [- is
    // not read as a key.
    EXPECT_FALSE(store.query(kKey, "Name"));
    EXPECT_FALSE(store.keyExists("HKEY_LOCAL_MACHINE\\SOFTWARE\\Tamsel\\Gone"));
    EXPECT_EQ(store.query(kKey, "BusInterface").value_or(plat::RegValue{}).dword, 7u);
}

// A file in UTF-16 of either byte order, with binary bytes, in another format, or with a value
// before any key gets a problem text. Every write is refused, the key is not found, and the file
// is left byte for byte as it was.
TEST_F(RegistryTest, LeavesAFileItCannotParseAsItIs) {
    const std::string exported = utf16le("Windows Registry Editor Version 5.00\r\n\r\n"
                                         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tamsel\\Test]\r\n\"A\"=\"b\"\r\n");
    struct Row {
        const char* what;
        std::string text;
        const char* problem;
    };
    // The big-endian text is built from the little-endian one: a zero is put in front and the last
    // zero dropped, which swaps every byte pair.
    const Row rows[] = {
        {"a registry export of Windows", exported, "UTF-16"},
        {"big-endian UTF-16", "\xFE\xFF" + std::string(1, '\0') + exported.substr(2, exported.size() - 3), "UTF-16"},
        {"binary", std::string("Windows Registry Editor Version 5.00\n\0\x01\x02", 40), "not a registry file"},
        {"another format", "<registry>\n  <key name=\"Test\"/>\n</registry>\n", "not a registry file"},
        {"a value before any key", "\"A\"=\"b\"\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n", "not a registry file"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(testenv::writeFile(path, row.text));
        EXPECT_NE(store.problem().find(row.problem), std::string::npos) << store.problem();
        EXPECT_FALSE(store.createKey(kKey));
        EXPECT_FALSE(store.setString(kKey, "A", "c"));
        EXPECT_FALSE(store.deleteValue(kKey, "A"));
        EXPECT_FALSE(store.deleteKey(kKey));
        EXPECT_FALSE(store.keyExists(kKey));
        EXPECT_EQ(testenv::readFile(path), row.text);
    }
    // Empty files and files of blank lines are empty registries.
    for (const char* text : {"", "\n\n", "\xEF\xBB\xBF\r\n"}) {
        ASSERT_TRUE(testenv::writeFile(path, text));
        EXPECT_EQ(store.problem(), "");
        EXPECT_TRUE(store.createKey(kKey));
        EXPECT_TRUE(store.keyExists(kKey));
    }
}

// With mode 0444 the store reports read-only and refuses writes, even where the process could
// write anyway. The file and its mode stay as they were and reads still work. After chmod 0644 the
// problem clears on the same store.
TEST_F(RegistryTest, RefusesToWriteAReadOnlyFile) {
    ASSERT_TRUE(store.createKey(kKey));
    ASSERT_TRUE(store.setString(kKey, "a", "old"));
    const std::string before = testenv::readFile(path);
    // Mode bits decide, also for root, whom the system would let write anyway.
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    EXPECT_NE(store.problem().find("read-only"), std::string::npos) << store.problem();
    EXPECT_FALSE(store.setString(kKey, "a", "new"));
    EXPECT_FALSE(store.createKey(kKey + "\\Sub"));
    EXPECT_FALSE(store.deleteKey(kKey));
    EXPECT_EQ(testenv::readFile(path), before);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    EXPECT_EQ(store.query(kKey, "a").value_or(plat::RegValue{}).str, "old");
    // Writable again, it is written again.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    EXPECT_EQ(store.problem(), "");
    EXPECT_TRUE(store.setString(kKey, "a", "new"));
    EXPECT_EQ(store.query(kKey, "a").value_or(plat::RegValue{}).str, "new");
}

// A child holds an exclusive flock on path.lock, the writers' lock, while the parent times a write
// that has to give up.
TEST_F(RegistryTest, GivesUpOnALockHeldByAnotherProcess) {
    ASSERT_TRUE(store.createKey(kKey));
    const std::string before = testenv::readFile(path);
    int held[2], release[2];
    ASSERT_EQ(::pipe(held), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Holds the writers' lock until told to let go, 20 s at most.
        ::close(held[0]);
        ::close(release[1]);
        // The child creates the lock file if it is missing, reports through the held pipe, then
        // waits on the release pipe.
        int fd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT, 0644);
        // The child sends y only if it took the lock, and the parent asserts on it before timing
        // the write.
        char c = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
        if (::write(held[1], &c, 1) != 1)
            _exit(1);
        fd_set wait;
        FD_ZERO(&wait);
        FD_SET(release[0], &wait);
        timeval limit{20, 0};
        ::select(release[0] + 1, &wait, nullptr, nullptr, &limit);
        _exit(0);
    }
    ::close(held[1]);
    ::close(release[0]);
    char c = 0;
    ASSERT_EQ(::read(held[0], &c, 1), 1);
    ::close(held[0]);
    ASSERT_EQ(c, 'y');

    using namespace std::chrono;
    // The wait limit, expected to default to 5 s, is lowered to 300 ms. The write must wait at
    // least that long, fail, print the path and "locked" to stderr, and leave the file alone. The
    // previous limit is restored before the checks.
    const auto previous = plat::detail::setLockWaitLimit(milliseconds(300));
    EXPECT_EQ(previous, seconds(5));
    testing::internal::CaptureStderr();
    const auto start = steady_clock::now();
    const bool wrote = store.setString(kKey, "a", "b");
    const auto waited = steady_clock::now() - start;
    const std::string message = testing::internal::GetCapturedStderr();
    plat::detail::setLockWaitLimit(previous);

    EXPECT_FALSE(wrote);
    EXPECT_GE(waited, milliseconds(300));
    EXPECT_LT(waited, seconds(5));
    EXPECT_NE(message.find(path), std::string::npos) << message;
    EXPECT_NE(message.find("locked"), std::string::npos) << message;
    EXPECT_EQ(testenv::readFile(path), before);

    ::close(release[1]);
    // Closing the write end of release ends the child's wait. Once the child is reaped the lock is
    // free, and the same write succeeds.
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The other process gone, the write goes through.
    EXPECT_TRUE(store.setString(kKey, "a", "b"));
    EXPECT_EQ(store.query(kKey, "a").value_or(plat::RegValue{}).str, "b");
}

// The write removes the temporaries named after the file that a dead or unidentified writer left
// behind. Per the rows, a path.tmp name carrying a dead pid or no pid is removed, while one
// carrying pid 1 and path.tmp-notes are kept.
TEST_F(RegistryTest, RemovesTheTemporaryFilesOfDeadWriters) {
    ASSERT_TRUE(store.createKey(kKey));
    // The child is reaped before its pid is used, so the pid names a process that no longer
    // exists.
    pid_t dead = fork();
    ASSERT_GE(dead, 0);
    if (dead == 0)
        _exit(0);
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
    const std::string tmp = path + ".tmp";
    const std::string name = std::filesystem::path(path).filename().string();
    struct Row {
        std::string file;
        bool kept;
    };
    const Row rows[] = {
        {tmp + "Ab3xYz", false},                         // a writer of an older build
        {tmp + std::to_string(dead) + ".Q1w2E3", false}, // a writer that died
        {tmp + "1.R4t5Y6", true},                        // process 1 is alive
        {path + ".tmp-notes", true},                     // not a temporary of ours
    };
    for (const auto& row : rows)
        ASSERT_TRUE(testenv::writeFile(row.file, "half a registry"));
    ASSERT_TRUE(store.setDword(kKey, "v", 1));
    for (const auto& row : rows)
        EXPECT_EQ(std::filesystem::exists(row.file), row.kept) << row.file;
    // Only the registry file, its lock file and the two kept files remain.
    EXPECT_EQ(filesNamedAfter(path),
              (std::vector<std::string>{name, name + ".lock", name + ".tmp-notes", name + ".tmp1.R4t5Y6"}));
}

// IsolatedEnv points TAMSEL_REGISTRY at the test path. With the variable emptied, the default
// falls back to tamsel/registry.reg under the config home.
TEST_F(RegistryTest, DefaultPathFollowsTheEnvironment) {
    EXPECT_EQ(plat::RegistryStore::defaultPath(), path);
    testenv::ScopedEnv unset("TAMSEL_REGISTRY", "");
    EXPECT_EQ(plat::RegistryStore::defaultPath(), env.dir().file("config") + "/tamsel/registry.reg");
}

} // namespace
