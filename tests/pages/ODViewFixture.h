// A fake directory for the object directory page: a scripted directory
// (no worker unless a test starts one) holding CANopen entries built as
// the EDS reader builds them, and prompts that answer from a queue.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "canopen/od/CANopenEntry.h"
#include "objectdirectory/ScriptedOD.h"
#include "platform/Prompts.h"
#include "settings/Language.h"
#include "support/TestEnv.h"
#include "trace/Error.h"

namespace odviewtest {

struct EntrySpec {
    uint16_t index = 0;
    std::string name;
    std::vector<uint8_t> dataTypes{CO_DT_UNSIGNED32}; // one per subindex
    std::vector<uint32_t> values;                     // one per subindex
    uint8_t objectType = CO_OBJECT_VAR;
    uint8_t cyclic = CYCLIC_NONE;
};

// An entry as the EDS reader and the first read leave it.
inline CCANopenEntry* makeEntry(const EntrySpec& layout) {
    auto* entry = new CCANopenEntry();
    entry->SetNumber(layout.index);
    entry->SetName(layout.name);
    entry->SetObjectType(layout.objectType);
    std::vector<CANopenSubindex> infos;
    for (size_t s = 0; s < layout.dataTypes.size(); ++s) {
        CANopenSubindex info;
        info.dataType = layout.dataTypes[s];
        info.objectType = layout.objectType;
        info.name = layout.dataTypes.size() > 1 ? "Sub" + std::to_string(s) : "";
        infos.push_back(info);
    }
    entry->SetNumberOfElements(layout.dataTypes.size() > 1 ? static_cast<uint16_t>(layout.dataTypes.size()) : 0);
    entry->SetDataType(layout.dataTypes.front());
    entry->SetSubindexInfos(infos);
    entry->PrepareValues();
    for (size_t s = 0; s < layout.values.size(); ++s) {
        const uint32_t v = layout.values[s];
        const uint8_t bytes[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                                  static_cast<uint8_t>(v >> 24)};
        entry->StoreUploadedValue(static_cast<uint8_t>(s), bytes, CCANopenEntry::SizeOfDataType(layout.dataTypes[s]));
    }
    entry->SetCyclic(layout.cyclic);
    return entry;
}

// A value arriving from the bus, as the worker stores it.
inline void arrive(CODEntry* entry, uint8_t subindex, uint32_t value) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    entry->TakeReceivedBytes(subindex, bytes, entry->GetSize(subindex));
    entry->SetValueTexts(entry->BuildValueTexts());
}

class ODViewFixture : public ::testing::Test {
protected:
    void SetUp() override {
        CError::Reset();
        g_language.store(1);
        g_bCyclicExchangeEnabled.store(true);
        CODEntry::SetDescriptionHeaders({});
        CObjectDirectory::SetBusInterface(7);
        plat::setPrompts(&prompts);
    }
    void TearDown() override { plat::setPrompts(nullptr); }

    // A CANopen directory with a drive's words and a few objects.
    static testod::Script script(int32_t family = OD_TYPE_CANOPEN) {
        testod::Script s;
        s.family = family;
        return s;
    }
    void addStandardEntries(testod::CScriptedOD& od) {
        od.AddEntry(makeEntry({0x1000, "Device type", {CO_DT_UNSIGNED32}, {0x00020192}}));
        od.AddEntry(makeEntry({0x1600, "RPDO1 mapping", {CO_DT_UNSIGNED8, CO_DT_UNSIGNED32}, {0, 0x60400010}}));
        od.AddEntry(makeEntry({0x1F50, "Program data", {CO_DT_DOMAIN}, {}}));
        od.AddEntry(
            makeEntry({0x6040, "Controlword", {CO_DT_UNSIGNED16}, {0x000F}, CO_OBJECT_VAR, CYCLIC_WRITE_BY_MASTER}));
        od.AddEntry(
            makeEntry({0x6041, "Statusword", {CO_DT_UNSIGNED16}, {0x0237}, CO_OBJECT_VAR, CYCLIC_READ_BY_MASTER}));
        od.AddEntry(makeEntry(
            {0x6064, "Position actual value", {CO_DT_INTEGER32}, {1000}, CO_OBJECT_VAR, CYCLIC_READ_BY_MASTER}));
        od.AddEntry(makeEntry({0x607A, "Target position", {CO_DT_INTEGER32}, {5}}));
        od.AddEntry(makeEntry(
            {0x6091, "Gear ratio", {CO_DT_UNSIGNED8, CO_DT_UNSIGNED32, CO_DT_UNSIGNED32}, {2, 7, 9}, CO_OBJECT_ARRAY}));
    }

    // The prompts shown, as "TEXT -> answer" lines.
    std::vector<std::string> shown;
    plat::HeadlessPrompts prompts{[this](const std::string& line) { shown.push_back(line); }};
    testenv::IsolatedEnv env;
};

} // namespace odviewtest
