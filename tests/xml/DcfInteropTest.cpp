// The device configuration file judged by a reader nobody here wrote: the
// npm package canopen loads what ExportDCF wrote, and every object, name
// and value it finds is the one we meant, however odd its text.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "canopen/od/CANopenEntry.h"
#include "canopen/od/CANopenOD.h"
#include "canopen/od/CANopenXml.h"
#include "settings/Language.h"
#include "sim/bus/ChildProcess.h"
#include "support/Peer.h"
#include "XmlTestSupport.h"

namespace {

using tamsel::hub::ChildProcess;

std::string npmDir() { return testenv::sourceDir() + "/tests/npm"; }

// A JSON string of a text without control characters.
std::string json(const std::string& text) {
    // Quotes the text and puts a backslash before each " and \, so a"b becomes "a\"b". Names and
    // values in the reader's output are compared in this form.
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

struct Object {
    std::string dataType, accessType, name, value;
};

class DcfInteropTest : public xmltest::XmlFixture {
protected:
    std::string node;

    void SetUp() override {
        XmlFixture::SetUp();
        RegisterCANopenXML();
        g_language = 1;
        node = testenv::programOnPath("node");
        struct stat st {};
        // The test needs node on the path and the canopen package under tests/npm. REQUIRE_PEER
        // checks both before the test body.
        REQUIRE_PEER(!node.empty(), "node is not installed");
        REQUIRE_PEER(::stat((npmDir() + "/node_modules/canopen/package.json").c_str(), &st) == 0,
                     "the npm package canopen is not installed in tests/npm (scripts/install-npm.sh)");
    }

    // What the package read: the product name and the objects by
    // "INDEX:SUB" ("INDEX:-" for an object itself).
    bool read(const std::string& path, std::string& product, std::map<std::string, Object>& objects,
              std::string& output) {
        ChildProcess reader;
        ChildProcess::Options options;
        options.mergeStderr = true;
        // Runs dcfread.js on the file with stderr merged into the same output, so a failing run
        // shows its message.
        if (!reader.start({node, npmDir() + "/dcfread.js", path}, options))
            return false;
        // Reads lines until readLine returns false, waiting up to 60 s for each. Only the
        // collected output is used afterwards.
        while (reader.readLine(60000)) {
        }
        const int status = reader.wait(60000);
        output = reader.output();
        // A reader that did not exit normally with status 0 fails the read, while output still
        // holds what it printed.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return false;
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);) {
            std::vector<std::string> f;
            std::istringstream fields(line);
            for (std::string x; std::getline(fields, x, '\t');)
                f.push_back(x);
            // Fields are tab-separated: "product" and the name, or "object", index, sub-index,
            // data type, access type, name and value. Lines of any other shape are skipped, and a
            // repeated key keeps the last object.
            if (f.size() == 2 && f[0] == "product")
                product = f[1];
            else if (f.size() == 7 && f[0] == "object")
                objects[f[1] + ":" + f[2]] = Object{f[3], f[4], f[5], f[6]};
        }
        return true;
    }
};

std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Returns the n little-endian bytes of v: le(1000, 4) gives E8 03 00 00.
std::vector<uint8_t> le(uint32_t v, size_t n) {
    std::vector<uint8_t> b;
    for (size_t i = 0; i < n; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
}

void add(CObjectDirectory& od, uint16_t index, const std::string& name, uint8_t objectType,
         const std::vector<std::tuple<uint8_t, std::vector<uint8_t>, std::string>>& subs) {
    // subs must not be empty, since subs[0] gives the entry's data type. A VAR has 0 elements, and
    // other object types have one per sub.
    auto entry = std::make_unique<CCANopenEntry>();
    entry->SetNumber(index);
    entry->SetName(name);
    entry->SetObjectType(objectType);
    entry->SetNumberOfElements(objectType == CO_OBJECT_VAR ? 0 : static_cast<uint16_t>(subs.size()));
    entry->SetDataType(std::get<0>(subs[0]));
    std::vector<CANopenSubindex> infos;
    for (const auto& [type, value, subName] : subs) {
        CANopenSubindex info;
        info.dataType = type;
        info.name = subName;
        if (type == CO_DT_OCTET_STRING)
            info.room = static_cast<uint32_t>(value.size());
        infos.push_back(info);
    }
    entry->SetSubindexInfos(infos);
    std::vector<uint8_t> all;
    for (size_t i = 0; i < subs.size(); ++i) {
        std::vector<uint8_t> v = std::get<1>(subs[i]);
        // Each value is padded with zeros or cut to the size the entry gives that sub-index, then
        // all values are joined in order.
        v.resize(entry->GetSize(static_cast<uint8_t>(i)), 0);
        all.insert(all.end(), v.begin(), v.end());
    }
    entry->SetValueBytes(all);
    // release hands the raw pointer to AddEntry, and the unique_ptr no longer deletes it.
    od.AddEntry(entry.release());
}

TEST_F(DcfInteropTest, NpmCanopenReadsBackEveryObjectAndValueWeWrote) {
    CObjectDirectory::SetBusInterface(CO_BUS_INTERFACE_OFFLINE);
    CCANopenOD od;
    // Texts a line-oriented file could take for its own syntax, but only
    // at the start of a line or as the first "=".
    od.SetEdsProductName("VPD-480 [Größe 2] = A");
    add(od, 0x1000, "Device type", CO_OBJECT_VAR, {{CO_DT_UNSIGNED32, le(0x00020192, 4), ""}});
    add(od, 0x1008, "Manufacturer device name", CO_OBJECT_VAR,
        {{CO_DT_VISIBLE_STRING, bytes("VPD-480 [Größe 2] = A"), ""}});
    add(od, 0x2000, "Octets", CO_OBJECT_VAR, {{CO_DT_OCTET_STRING, {0x0A, 0x0B, 0xFF, 0x00}, ""}});
    add(od, 0x2001, "Labelled record", CO_OBJECT_RECORD,
        {{CO_DT_UNSIGNED8, {3}, "Highest sub-index supported"},
         {CO_DT_VISIBLE_STRING, bytes("[2000] a=b"), "Label [1]"},
         {CO_DT_INTEGER16, le(static_cast<uint16_t>(-1234), 2), "Offset = signed"},
         {CO_DT_OCTET_STRING, std::vector<uint8_t>(120, 0xA5), "Long octets"}});
    add(od, 0x6083, "Profile acceleration", CO_OBJECT_VAR, {{CO_DT_UNSIGNED32, le(1000, 4), ""}});
    const std::string path = file("od.dcf");
    // A result other than 0 fails the test and prints shown.
    ASSERT_EQ(ExportDCF(od, path), 0) << ::testing::PrintToString(shown);

    std::string product, output;
    std::map<std::string, Object> objects;
    ASSERT_TRUE(read(path, product, objects, output)) << output;
    EXPECT_EQ(product, json("VPD-480 [Größe 2] = A"));
    struct Expected {
        const char* key;
        const char* dataType;
        std::string name, value;
    };
    const std::string longOctets = [] {
        std::string t;
        for (int i = 0; i < 120; ++i)
            t += "A5";
        return t;
    }();
    // Data types come back as numbers, and the record itself as "-" with no value. Unsigned values
    // come back in hex (1000 is 0x3E8), the INTEGER16 bytes of -1234 as -1234, and octet strings
    // as uppercase hex pairs, 240 characters for 120 bytes.
    const Expected expected[] = {
        {"1000:-", "7", "Device type", "0x20192"},
        {"1008:-", "9", "Manufacturer device name", "VPD-480 [Größe 2] = A"},
        {"2000:-", "10", "Octets", "0A0BFF00"},
        {"2001:-", "-", "Labelled record", ""},
        {"2001:0", "5", "Highest sub-index supported", "0x3"},
        {"2001:1", "9", "Label [1]", "[2000] a=b"},
        {"2001:2", "3", "Offset = signed", "-1234"},
        {"2001:3", "10", "Long octets", longOctets},
        {"6083:-", "7", "Profile acceleration", "0x3E8"},
    };
    // The reader must find exactly these nine objects and no others.
    EXPECT_EQ(objects.size(), std::size(expected)) << output;
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.key);
        auto it = objects.find(e.key);
        ASSERT_NE(it, objects.end()) << output;
        EXPECT_EQ(it->second.dataType, e.dataType);
        EXPECT_EQ(it->second.name, json(e.name));
        // An empty expected value means the reader reported null, as it does for the record
        // object.
        EXPECT_EQ(it->second.value, e.value.empty() ? "null" : json(e.value));
    }
}

} // namespace
