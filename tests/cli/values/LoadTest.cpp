// Dump and load over a device held in memory: what a file's values become
// (written, skipped with a reason, refused before sending), that a dump
// loads back as the same bytes, and how a load goes on past a device's
// refusal but stops when the device no longer answers.
#include <gtest/gtest.h>

#include <map>

#include "cli/values/DataSheet.h"
#include "cli/values/Device.h"
#include "cli/values/Load.h"
#include "support/TestEnv.h"

namespace {

using values::Bytes;

// A data sheet with LF line endings whose objects cover each case a load meets: read-only 0x1000,
// the error history 0x1003, constant 0x1008, the record 0x1400, a DOMAIN at 0x2000, the control
// word 0x6040, a signed 0x607A, and the limited 0x6083.
constexpr const char* kSheet = "[DeviceInfo]\n"
                               "ProductName=Small drive\n"
                               "[1000]\nParameterName=Device type\nObjectType=0x7\nDataType=0x0007\nAccessType=ro\n"
                               "[1003]\nParameterName=Pre-defined error field\nObjectType=0x8\nSubNumber=2\n"
                               "[1003sub0]\nParameterName=Number of errors\nDataType=0x0005\nAccessType=rw\n"
                               "[1003sub1]\nParameterName=Standard error field\nDataType=0x0007\nAccessType=ro\n"
                               "[1008]\nParameterName=Device name\nObjectType=0x7\nDataType=0x0009\nAccessType=const\n"
                               "[1400]\nParameterName=RPDO1 parameter\nObjectType=0x9\nSubNumber=2\n"
                               "[1400sub0]\nParameterName=Highest sub-index\nDataType=0x0005\nAccessType=ro\n"
                               "[1400sub1]\nParameterName=COB-ID\nDataType=0x0007\nAccessType=rw\n"
                               "[2000]\nParameterName=Trace data\nObjectType=0x7\nDataType=0x000F\nAccessType=rw\n"
                               "[6040]\nParameterName=Controlword\nObjectType=0x7\nDataType=0x0006\nAccessType=rw\n"
                               "[607A]\nParameterName=Target position\nObjectType=0x7\nDataType=0x0004\nAccessType=rw\n"
                               "[6083]\nParameterName=Profile acceleration\nObjectType=0x7\nDataType=0x0007\n"
                               "AccessType=rw\nLowLimit=1\nHighLimit=200000\n"
                               "[6084]\nParameterName=Profile deceleration\nObjectType=0x7\nDataType=0x0007\n"
                               "AccessType=rw\n";

// A device that holds its values in memory and answers writes as told.
class MemoryDevice : public values::Device {
public:
    // Every element of every catalog object starts as zero bytes of its type's size, or three
    // bytes for a type of size 0, so text object 0x1008 starts as three zeros. entries lists each
    // object's index with its element count.
    explicit MemoryDevice(values::Catalog catalog) : m_catalog(std::move(catalog)) {
        for (const values::Object& o : m_catalog.objects()) {
            m_entries.emplace_back(o.number, static_cast<uint16_t>(o.elements.size()));
            for (const values::Element& e : o.elements)
                m_values[key(o.number, e.sub)] = Bytes(e.type.size ? e.type.size : 3, 0);
        }
    }
    values::Family family() const override { return values::Family::CANopen; }
    const values::Catalog& catalog() override { return m_catalog; }
    std::vector<std::pair<uint16_t, uint16_t>> entries() override { return m_entries; }
    // An address the catalog lacks gives no value.
    std::optional<Bytes> held(uint16_t number, uint8_t sub) override {
        auto it = m_values.find(key(number, sub));
        return it == m_values.end() ? std::nullopt : std::optional<Bytes>(it->second);
    }
    // A read never fails: it returns the held value, or none, with no failure.
    ReadResult read(uint16_t number, uint8_t sub) override { return {held(number, sub), std::nullopt}; }
    // Every write is recorded before its answer is looked up, so a refused write still appears in
    // writes. A prepared answer leaves the held value unchanged.
    std::optional<values::Failure> write(uint16_t number, uint8_t sub, const Bytes& bytes) override {
        writes.push_back(key(number, sub));
        if (auto it = answers.find(key(number, sub)); it != answers.end())
            return it->second;
        m_values[key(number, sub)] = bytes;
        return std::nullopt;
    }
    void set(uint16_t number, uint8_t sub, Bytes bytes) { m_values[key(number, sub)] = std::move(bytes); }
    // Packs the index above an 8-bit subindex, so key(0x1400, 1) is 0x140001 and keys sort by
    // index, then by subindex.
    static uint32_t key(uint16_t number, uint8_t sub) { return static_cast<uint32_t>(number) << 8 | sub; }

    std::map<uint32_t, values::Failure> answers; // a failure instead of taking the value
    std::vector<uint32_t> writes;                // every write asked for, in order

private:
    values::Catalog m_catalog;
    std::vector<std::pair<uint16_t, uint16_t>> m_entries;
    std::map<uint32_t, Bytes> m_values;
};

class Load : public ::testing::Test {
protected:
    // Each test gets a catalog parsed fresh from kSheet.
    void SetUp() override {
        std::string error;
        auto sheet = values::parseDataSheet(kSheet, "small.eds", &error);
        ASSERT_TRUE(sheet) << error;
        catalog = sheet->catalog;
    }
    // Writes the text to a file in the test's own folder and reads it back as a load file for node
    // 5, which $NODEID expressions use. EXPECT stands where ASSERT cannot, in a function that
    // returns a value, and a failed read gives a default LoadFile.
    values::LoadFile fileOf(const std::string& name, const std::string& text, std::optional<uint8_t> node = 5) {
        const std::string path = folder.file(name);
        EXPECT_TRUE(testenv::writeFile(path, text));
        std::string error;
        auto file = values::readLoadFile(path, node, &error);
        EXPECT_TRUE(file) << error;
        return file ? *file : values::LoadFile{};
    }
    // Maps each entry's address to its reason; a later entry for the same address replaces an
    // earlier one.
    static std::map<std::string, std::string> reasons(const std::vector<values::Skipped>& list) {
        std::map<std::string, std::string> out;
        for (const values::Skipped& s : list)
            out[s.address] = s.reason;
        return out;
    }
    values::Catalog catalog;
    testenv::TempDir folder; // the test's own: tests run side by side
};

// The file is the sheet with ParameterValue sections appended. With node 5, $NODEID+0x200 is
// 0x205, written as 05 02 00 00. 0x3039 is 12345, and -1000 as INTEGER32 is 0xFFFFFC18. Every
// other value is skipped with its reason, and none is invalid. A written address leaves off :0 for
// a simple object, while a skipped one carries it.
TEST_F(Load, ADeviceConfigurationFileIsPlannedElementByElement) {
    const values::LoadFile file = fileOf("drive.dcf", std::string(kSheet) + "[1400sub1]\nParameterValue=$NODEID+0x200\n"
                                                                            "[6083]\nParameterValue=0x3039\n"
                                                                            "[607A]\nParameterValue=-1000\n"
                                                                            "[1000]\nParameterValue=0x192\n"
                                                                            "[1008]\nParameterValue=Other\n"
                                                                            "[1003sub0]\nParameterValue=0\n"
                                                                            "[6040]\nParameterValue=0x0F\n"
                                                                            "[2000]\nParameterValue=0a0b\n");
    EXPECT_EQ(file.format, "dcf");
    const values::LoadPlan plan = values::planLoad(catalog, file);
    std::map<std::string, Bytes> writes;
    for (const values::Reading& r : plan.writes)
        writes[r.address()] = r.bytes;
    EXPECT_EQ(writes, (std::map<std::string, Bytes>{{"0x1400:1", {0x05, 0x02, 0x00, 0x00}},
                                                    {"0x6083", {0x39, 0x30, 0x00, 0x00}},
                                                    {"0x607A", {0x18, 0xFC, 0xFF, 0xFF}}}));
    EXPECT_EQ(reasons(plan.skipped), (std::map<std::string, std::string>{
                                         {"0x1000:0", "read-only"},
                                         {"0x1008:0", "constant"},
                                         {"0x1003:0", "the error history is not loaded"},
                                         {"0x6040:0", "the control word is not loaded"},
                                         {"0x2000:0", "a DOMAIN is not loaded"},
                                     }));
    EXPECT_TRUE(plan.invalid.empty());
}

// planLoad checks every value against its element without any device. 200001 fits the type but
// exceeds HighLimit, "fast" is no number, and the valid 0x607A=5 is not listed.
TEST_F(Load, AValueOutsideItsElementIsFoundBeforeAnythingIsSent) {
    const values::LoadFile file = fileOf("bad.dcf", std::string(kSheet) + "[6083]\nParameterValue=200001\n"
                                                                          "[6084]\nParameterValue=fast\n"
                                                                          "[607A]\nParameterValue=5\n");
    const values::LoadPlan plan = values::planLoad(catalog, file);
    const auto invalid = reasons(plan.invalid);
    ASSERT_EQ(invalid.size(), 2u);
    EXPECT_NE(invalid.at("0x6083:0").find("outside the limits 1 to 200000"), std::string::npos);
    EXPECT_NE(invalid.at("0x6084:0").find("is no number"), std::string::npos);
}

// Values set on one device are dumped into a dump JSON document, written to a file, loaded into a
// second device, and compared element by element. C3 50 at 0x6083 is 50000, inside its limits.
TEST_F(Load, ADumpLoadsBackAsTheSameBytes) {
    MemoryDevice device(catalog);
    device.set(0x6083, 0, {0x50, 0xC3, 0x00, 0x00});
    device.set(0x607A, 0, {0x18, 0xFC, 0xFF, 0xFF});
    device.set(0x1008, 0, {'V', 'P', 'D'});
    values::Json doc;
    doc["command"] = "dump";
    doc["family"] = "CANopen";
    doc["values"] = values::Json::array();
    for (const values::Reading& r : values::dump(device))
        doc["values"].push_back(values::readingJson(r));
    const values::LoadFile file = fileOf("dump.json", doc.dump(2));
    EXPECT_EQ(file.format, "json");
    EXPECT_EQ(file.family, std::optional<values::Family>(values::Family::CANopen));

    MemoryDevice other(catalog);
    // runLoad sends the plan to the second device, which answers every write without a failure.
    const values::LoadReport report = values::runLoad(other, values::planLoad(catalog, file));
    EXPECT_TRUE(report.refused.empty());
    EXPECT_FALSE(report.stopped);
    for (const auto& [number, sub] : {std::pair<uint16_t, uint8_t>{0x6083, 0}, {0x607A, 0}, {0x1400, 1}})
        EXPECT_EQ(other.held(number, sub), device.held(number, sub)) << std::hex << number;
    // What cannot be written stays as it was.
    EXPECT_EQ(other.held(0x1008, 0), Bytes(3, 0));
}

// Index order sends 0x1400:1, listed last in the file, first. 0x607A's device refusal goes into
// refused and the load goes on. 0x6083's kExitBadInput failure counts as skipped, with the address
// prefix dropped from its message. 0x6084's kExitNoDevice stops the load. So only 0x1400:1 is
// written.
TEST_F(Load, ARefusalIsRecordedAndTheLoadGoesOnUntilTheDeviceIsGone) {
    // A device configuration file's values go out in index order.
    const values::LoadFile file = fileOf("drive.dcf", std::string(kSheet) + "[6083]\nParameterValue=100\n"
                                                                            "[6084]\nParameterValue=200\n"
                                                                            "[607A]\nParameterValue=300\n"
                                                                            "[1400sub1]\nParameterValue=0x205\n");
    const values::LoadPlan plan = values::planLoad(catalog, file);
    ASSERT_EQ(plan.writes.size(), 4u);
    MemoryDevice device(catalog);
    values::Failure refused;
    refused.exitCode = values::kExitRefused;
    refused.sdoAbortCode = 0x06090030;
    values::Failure own; // refused by the tool, never sent
    own.exitCode = values::kExitBadInput;
    own.message = "0x6083:0: the device sends it as process data; it cannot be written";
    values::Failure gone;
    gone.exitCode = values::kExitNoDevice;
    device.answers = {{MemoryDevice::key(0x607A, 0), refused},
                      {MemoryDevice::key(0x6083, 0), own},
                      {MemoryDevice::key(0x6084, 0), gone}};
    const values::LoadReport report = values::runLoad(device, plan);
    ASSERT_EQ(report.written.size(), 1u);
    EXPECT_EQ(report.written[0].address(), "0x1400:1");
    ASSERT_EQ(report.refused.size(), 1u);
    EXPECT_EQ(report.refused[0].first.address(), "0x607A");
    EXPECT_EQ(report.refused[0].second.sdoAbortCode, std::optional<uint32_t>(0x06090030));
    EXPECT_EQ(reasons(report.skipped), (std::map<std::string, std::string>{
                                           {"0x6083", "the device sends it as process data; it cannot be written"}}));
    ASSERT_TRUE(report.stopped);
    EXPECT_EQ(report.stopped->exitCode, values::kExitNoDevice);
    // All four writes were asked for, the last being the one that found the device gone.
    EXPECT_EQ(device.writes, (std::vector<uint32_t>{MemoryDevice::key(0x1400, 1), MemoryDevice::key(0x607A, 0),
                                                    MemoryDevice::key(0x6083, 0), MemoryDevice::key(0x6084, 0)}));
}

// Each row is a file readLoadFile refuses, with a fragment of its error: a data sheet with no
// ParameterValue, JSON not shaped like a dump, and a dump value lacking its object. A path that
// does not exist is refused as unreadable.
TEST_F(Load, FilesOfNoKnownFormAreRefused) {
    struct Row {
        const char* name;
        const char* text;
        const char* reason;
    };
    const Row rows[] = {
        {"plain.eds", kSheet, "holds no ParameterValue"},
        {"other.json", "{\"devices\": []}", "no JSON document of tamsel-cli dump"},
        {"broken.json", "{\"values\": [{\"value\": 1}]}", "a value without \"object\" and \"value\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = folder.file(row.name);
        ASSERT_TRUE(testenv::writeFile(path, row.text));
        std::string error;
        EXPECT_FALSE(values::readLoadFile(path, 5, &error));
        EXPECT_NE(error.find(row.reason), std::string::npos) << error;
    }
    std::string error;
    EXPECT_FALSE(values::readLoadFile(folder.file("no-such-file.dcf"), 5, &error));
    EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
}

} // namespace
