// The forms CiA 306 allows, read by both sides: the tool's data sheet
// reader and the simulated drive's own loader must see the same objects
// and subindices in each, or the tool asks the drive for things it lacks.
// Then every data sheet and configuration file of the tree, on both.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <set>

#include "canopen/eds/EdsReader.h"
#include "sim/model/EdsLoader.h"

namespace {

namespace fs = std::filesystem;

std::string fixture(const std::string& name) { return std::string(EDS_FIXTURE_DIR) + "/" + name; }

eds::EdsReadOptions options() {
    eds::EdsReadOptions o;
    o.language = 1;
    o.nodeId = 5;
    return o;
}

const eds::EdsObject* findObject(const eds::EdsDevice& device, uint16_t index) {
    for (const eds::EdsObject& o : device.objects)
        if (o.index == index)
            return &o;
    return nullptr;
}

std::set<uint16_t> readerIndices(const eds::EdsDevice& device) {
    std::set<uint16_t> out;
    for (const eds::EdsObject& o : device.objects)
        out.insert(o.index);
    return out;
}

std::set<uint16_t> simIndices(const simdev::LoadedEds& loaded) {
    std::set<uint16_t> out;
    for (const auto& [index, object] : loaded.od.objects())
        out.insert(index);
    return out;
}

// The reader's access code of the drive's access (rww and rwr are
// read-write to the tool).
uint8_t accessCode(simdev::Access a) {
    switch (a) {
    case simdev::Access::ReadOnly:
        return 0;
    case simdev::Access::WriteOnly:
        return 1;
    case simdev::Access::Const:
        return 3;
    default:
        return 2;
    }
}

bool hasWarning(const simdev::LoadedEds& loaded, const std::string& part) {
    return std::any_of(loaded.warnings.begin(), loaded.warnings.end(),
                       [&](const std::string& w) { return w.find(part) != std::string::npos; });
}

// Every subindex the reader finds present, the drive has with the same
// data type, access and mappability, and the drive has no other.
void expectSameSubindices(const eds::EdsObject& o, const simdev::LoadedEds& loaded) {
    SCOPED_TRACE(::testing::Message() << "object 0x" << std::hex << o.index);
    const simdev::Object* object = loaded.od.object(o.index);
    ASSERT_NE(object, nullptr);
    std::set<int> present;
    for (size_t s = 0; s < o.subs.size(); ++s) {
        const eds::EdsSubindex& sub = o.subs[s];
        if (!sub.present)
            continue;
        present.insert(static_cast<int>(s));
        const simdev::SubObject* theirs = loaded.od.find(o.index, static_cast<uint8_t>(s));
        ASSERT_NE(theirs, nullptr) << "subindex " << s;
        EXPECT_EQ(theirs->dataType, sub.dataType) << "subindex " << s;
        EXPECT_EQ(accessCode(theirs->access), sub.accessType) << "subindex " << s;
        EXPECT_EQ(theirs->pdoMappable, sub.pdoMapping != 0) << "subindex " << s;
    }
    std::set<int> theirs;
    for (const auto& [s, sub] : object->subs)
        theirs.insert(s);
    EXPECT_EQ(theirs, present);
}

// ----- one row per form -----

struct FormCase {
    const char* file;
    const char* readerFailure; // nullptr: the reader loads it
    std::function<void(const eds::EdsDevice&)> reader;
    std::function<void(const simdev::LoadedEds&)> sim;
};

std::vector<FormCase> forms() {
    return {
        // ObjectType left out: a variable; with SubNumber a record.
        {"cia306_object_type_omitted.eds", nullptr,
         [](const eds::EdsDevice& d) {
             const eds::EdsObject* name = findObject(d, 0x1008);
             ASSERT_NE(name, nullptr);
             EXPECT_EQ(name->objectType, 7);
             EXPECT_EQ(name->subNumber, 0);
             EXPECT_EQ(name->dataType, 9);
             const eds::EdsObject* rpdo = findObject(d, 0x1400);
             ASSERT_NE(rpdo, nullptr);
             EXPECT_EQ(rpdo->objectType, 9);
             ASSERT_EQ(rpdo->subNumber, 3);
             for (const eds::EdsSubindex& s : rpdo->subs)
                 EXPECT_EQ(s.objectType, 7);
         },
         [](const simdev::LoadedEds& l) {
             ASSERT_NE(l.od.object(0x1008), nullptr);
             EXPECT_EQ(l.od.object(0x1008)->objectType, 7);
             ASSERT_NE(l.od.object(0x1400), nullptr);
             EXPECT_EQ(l.od.object(0x1400)->objectType, 9);
             EXPECT_EQ(l.od.object(0x1400)->subs.size(), 3u);
         }},
        // PDOMapping left out: not mappable.
        {"cia306_pdo_mapping_omitted.eds", nullptr,
         [](const eds::EdsDevice& d) {
             ASSERT_NE(findObject(d, 0x6040), nullptr);
             EXPECT_EQ(findObject(d, 0x6040)->subs[0].pdoMapping, 0);
             ASSERT_NE(findObject(d, 0x1801), nullptr);
             for (const eds::EdsSubindex& s : findObject(d, 0x1801)->subs)
                 EXPECT_EQ(s.pdoMapping, 0);
             EXPECT_EQ(findObject(d, 0x1001)->subs[0].pdoMapping, 1); // given: kept
         },
         [](const simdev::LoadedEds& l) {
             ASSERT_NE(l.od.find(0x6040, 0), nullptr);
             EXPECT_FALSE(l.od.find(0x6040, 0)->pdoMappable);
             ASSERT_NE(l.od.find(0x1801, 1), nullptr);
             EXPECT_FALSE(l.od.find(0x1801, 1)->pdoMappable);
             EXPECT_TRUE(l.od.find(0x1001, 0)->pdoMappable);
         }},
        // Counts that disagree with the entries: the entries count, both
        // ways, with a warning.
        {"cia306_list_count_disagrees.eds", nullptr,
         [](const eds::EdsDevice& d) {
             EXPECT_EQ(readerIndices(d), (std::set<uint16_t>{0x1000, 0x1001, 0x1018, 0x1008, 0x6041}));
         },
         [](const simdev::LoadedEds& l) {
             EXPECT_TRUE(hasWarning(l, "[mandatoryobjects]: SupportedObjects=4 but 3 entries"));
             EXPECT_TRUE(hasWarning(l, "[optionalobjects]: SupportedObjects=1 but 2 entries"));
             EXPECT_NE(l.od.object(0x6041), nullptr);
         }},
        // A list that cannot be read at all keeps its message; the drive,
        // which builds on its sections, notes it.
        {"bad_cia306_list_unreadable.eds", "exception: SupportedObjects=many", nullptr,
         [](const simdev::LoadedEds& l) {
             EXPECT_TRUE(hasWarning(l, "[optionalobjects]: SupportedObjects unreadable"));
         }},
        // Compact arrays: sub-index 0 the number, then the elements with
        // the object's keys; names from [xxxxName], else name and number.
        {"cia306_compact_sub_obj.eds", nullptr,
         [](const eds::EdsDevice& d) {
             const eds::EdsObject* sensor = findObject(d, 0x2000);
             ASSERT_NE(sensor, nullptr);
             EXPECT_EQ(sensor->objectType, 8);
             ASSERT_EQ(sensor->subNumber, 4);
             EXPECT_EQ(sensor->subs[1].name, "Left sensor");
             EXPECT_EQ(sensor->subs[2].name, "Sensor2");
             EXPECT_EQ(sensor->subs[3].name, "Right sensor");
             ASSERT_NE(findObject(d, 0x2001), nullptr);
             EXPECT_EQ(findObject(d, 0x2001)->subNumber, 3);
         },
         [](const simdev::LoadedEds& l) {
             ASSERT_NE(l.od.find(0x2000, 0), nullptr);
             EXPECT_EQ(l.od.find(0x2000, 0)->value, simdev::Bytes{3});
             EXPECT_EQ(l.od.find(0x2000, 1)->name, "Left sensor");
             EXPECT_EQ(l.od.find(0x2000, 2)->name, "Sensor2");
             EXPECT_EQ(l.od.find(0x2000, 3)->value, (simdev::Bytes{7, 0}));
             ASSERT_NE(l.od.find(0x2001, 2), nullptr);
             EXPECT_EQ(l.od.find(0x2001, 2)->value, (simdev::Bytes{0x10, 0, 0, 0}));
             EXPECT_FALSE(hasWarning(l, "CompactSubObj"));
         }},
        // Data sheets from the field whose object lists and sections are
        // apart: a listed object without its section is left out, and a
        // section listed nowhere is an object, on both sides, each noted.
        {"field_listed_without_section.eds", nullptr,
         [](const eds::EdsDevice& d) {
             EXPECT_EQ(findObject(d, 0x6505), nullptr);
             EXPECT_NE(findObject(d, 0x6083), nullptr);
             EXPECT_EQ(d.warnings.size(), 1u);
         },
         [](const simdev::LoadedEds& l) {
             EXPECT_EQ(l.od.object(0x6505), nullptr);
             EXPECT_TRUE(hasWarning(l, "[optionalobjects]: 0x6505 listed but has no section, left out"));
         }},
        {"field_sections_listed_nowhere.eds", nullptr,
         [](const eds::EdsDevice& d) {
             EXPECT_EQ(findObject(d, 0x2000), nullptr);
             for (uint16_t index = 0x2001; index <= 0x200F; ++index)
                 EXPECT_NE(findObject(d, index), nullptr) << std::hex << index;
         },
         [](const simdev::LoadedEds& l) {
             EXPECT_TRUE(hasWarning(l, "[manufacturerobjects]: 0x2000 listed but has no section, left out"));
             EXPECT_TRUE(hasWarning(l, "[2001]: listed in no object list, read as an object"));
             EXPECT_TRUE(hasWarning(l, "[200f]: listed in no object list, read as an object"));
             ASSERT_NE(l.od.find(0x2005, 0), nullptr);
             EXPECT_EQ(l.od.find(0x2005, 0)->value, (simdev::Bytes{5, 0}));
         }},
        // The same in a configuration file: its values are the drive's.
        {"cia306_compact_sub_obj.dcf", nullptr,
         [](const eds::EdsDevice& d) {
             ASSERT_NE(findObject(d, 0x2001), nullptr);
             EXPECT_EQ(findObject(d, 0x2001)->subNumber, 3);
         },
         [](const simdev::LoadedEds& l) {
             ASSERT_NE(l.od.find(0x2001, 2), nullptr);
             EXPECT_EQ(l.od.find(0x2001, 1)->value, (simdev::Bytes{0x11, 0, 0, 0}));
             EXPECT_EQ(l.od.find(0x2001, 2)->value, (simdev::Bytes{0x12, 0, 0, 0}));
             EXPECT_EQ(l.od.find(0x2001, 2)->defaultValue, (simdev::Bytes{0x10, 0, 0, 0}));
         }},
    };
}

class Cia306FormTest : public ::testing::TestWithParam<FormCase> {};

TEST_P(Cia306FormTest, ReaderAndSimulatedDriveReadItAlike) {
    const FormCase& row = GetParam();
    const auto read = eds::ReadEdsFile(fixture(row.file), options());
    std::string error;
    const auto loaded = simdev::loadEdsFile(fixture(row.file), 5, error);
    ASSERT_TRUE(loaded) << error;
    row.sim(*loaded);
    if (row.readerFailure) {
        EXPECT_FALSE(read.device);
        EXPECT_EQ(read.failure.text, row.readerFailure);
        return;
    }
    ASSERT_TRUE(read.device) << read.failure.text;
    row.reader(*read.device);
    EXPECT_EQ(readerIndices(*read.device), simIndices(*loaded));
    for (const eds::EdsObject& o : read.device->objects)
        expectSameSubindices(o, *loaded);
}

INSTANTIATE_TEST_SUITE_P(Forms, Cia306FormTest, ::testing::ValuesIn(forms()), [](const auto& info) {
    std::string name;
    for (const char* c = info.param.file; *c; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
});

// ----- every sheet of the tree -----

// Negative fixtures are named bad_*; the one fragment from the field has
// no device information at all, which CiA 306 requires.
bool meantToFail(const std::string& name) {
    return name.rfind("bad_", 0) == 0 || name == "node-canopen-test_sample.eds";
}

std::vector<fs::path> sheetsOfTheTree() {
    std::vector<fs::path> out;
    const fs::path root(TAMSEL_TREE_DIR);
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().filename().string();
        if (it->is_directory() && (name == "build" || name == "node_modules" || name[0] == '.')) {
            it.disable_recursion_pending();
            continue;
        }
        std::string ext = it->path().extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
        if (it->is_regular_file() && (ext == ".eds" || ext == ".dcf"))
            out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(Cia306FormsTest, EveryDataSheetOfTheTreeLoadsOnBothSides) {
    const auto sheets = sheetsOfTheTree();
    EXPECT_GT(sheets.size(), 30u);
    for (const fs::path& path : sheets) {
        SCOPED_TRACE(path.string());
        const std::string name = path.filename().string();
        const auto read = eds::ReadEdsFile(path.string(), options());
        if (meantToFail(name)) {
            EXPECT_FALSE(read.device);
            continue;
        }
        ASSERT_TRUE(read.device) << read.failure.text;
        std::string error;
        const auto loaded = simdev::loadEdsFile(path.string(), 5, error);
        ASSERT_TRUE(loaded) << error;
        // Whatever the tool will ask for, the drive built from the same
        // sheet has.
        for (const eds::EdsObject& o : read.device->objects) {
            const simdev::Object* object = loaded->od.object(o.index);
            ASSERT_NE(object, nullptr) << std::hex << o.index;
            for (size_t s = 0; s < o.subs.size(); ++s) {
                if (o.subs[s].present) {
                    EXPECT_NE(loaded->od.find(o.index, static_cast<uint8_t>(s)), nullptr)
                        << std::hex << o.index << " sub " << std::dec << s;
                }
            }
        }
    }
}

} // namespace
