#include "platform/Registry.h"

#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace {

const std::string kKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tamsel\\Test";

class RegistryTest : public ::testing::Test {
protected:
    testenv::IsolatedEnv env;
    std::string path = env.registryPath();
    plat::RegistryStore store{path};
};

TEST_F(RegistryTest, MissingFileIsAnEmptyRegistry) {
    EXPECT_FALSE(store.keyExists(kKey));
    EXPECT_FALSE(store.query(kKey, "x").has_value());
    EXPECT_TRUE(store.subKeys("HKEY_LOCAL_MACHINE").empty());
    EXPECT_FALSE(plat::RegKey::open(store, kKey).has_value());
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(RegistryTest, WritesTheExportFormWithEscapes) {
    ASSERT_TRUE(store.createKey(kKey));
    ASSERT_TRUE(store.setString(kKey, "Path", "C:\\dir\\\"q\""));
    ASSERT_TRUE(store.setDword(kKey, "Count", 0xabcd));
    ASSERT_TRUE(store.setString(kKey, "", "default"));
    EXPECT_EQ(testenv::readFile(path),
              "Windows Registry Editor Version 5.00\n\n"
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

TEST_F(RegistryTest, ReadsAHandWrittenFile) {
    testenv::writeFile(path,
                       "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n\r\n"
                       "; a comment\r\n"
                       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tamsel\\Test]\r\n"
                       "\"Upper\"=dword:FFFFFFFF\r\n"
                       "\"Short\"=dword:7\r\n"
                       "\"Bad\"=dword:xyz\r\n"
                       "@=\"root \\\"value\\\"\"\r\n"
                       "\"Empty\"=\"\"\r\n");
    struct Row { const char* name; std::optional<uint32_t> dword; const char* str; };
    const Row rows[] = {
        {"Upper", 0xFFFFFFFFu, nullptr},
        {"Short", 7u, nullptr},
        {"Bad", std::nullopt, nullptr},
        {"", std::nullopt, "root \"value\""},
        {"Empty", std::nullopt, ""},
    };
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

TEST_F(RegistryTest, TypedQueriesAndBufferLimit) {
    auto key = plat::RegKey::create(store, kKey);
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->setString("Text", std::string(255, 'a')));
    ASSERT_TRUE(key->setDword("Number", 263));
    std::string s = "unchanged";
    uint32_t d = 0;
    EXPECT_TRUE(key->queryString("Text", s, 256));      // 255 bytes + NUL fit
    EXPECT_EQ(s.size(), 255u);
    s = "unchanged";
    EXPECT_FALSE(key->queryString("Text", s, 255));     // one byte short
    EXPECT_EQ(s, "unchanged");
    EXPECT_FALSE(key->queryString("Number", s, 256));   // wrong type
    EXPECT_FALSE(key->queryDword("Text", d));
    EXPECT_TRUE(key->queryDword("Number", d));
    EXPECT_EQ(d, 263u);
    EXPECT_FALSE(key->queryDword("Missing", d));
}

TEST_F(RegistryTest, RefusesTextsThatCannotBeStored) {
    ASSERT_TRUE(store.createKey(kKey));
    EXPECT_FALSE(store.setString(kKey, "x", "two\nlines"));
    EXPECT_FALSE(store.setString(kKey, "x", "cr\r"));
    EXPECT_FALSE(store.query(kKey, "x"));
    EXPECT_FALSE(store.createKey("NOT_A_ROOT\\x"));
}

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

TEST_F(RegistryTest, KeepsValueLinesOfOtherTypes) {
    testenv::writeFile(path,
                       "Windows Registry Editor Version 5.00\n\n"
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

TEST_F(RegistryTest, WritesReplaceTheFileInsteadOfRewritingIt) {
    ASSERT_TRUE(store.createKey(kKey));
    ASSERT_TRUE(store.setString(kKey, "a", "old"));
    const std::string before = testenv::readFile(path);
    // A reader that opened the file before a write keeps a complete old copy.
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(store.setString(kKey, "a", std::string(5000, 'n')));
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

TEST_F(RegistryTest, DefaultPathFollowsTheEnvironment) {
    EXPECT_EQ(plat::RegistryStore::defaultPath(), path);
    testenv::ScopedEnv unset("TAMSEL_REGISTRY", "");
    EXPECT_EQ(plat::RegistryStore::defaultPath(), env.dir().file("config") + "/tamsel/registry.reg");
}

} // namespace
