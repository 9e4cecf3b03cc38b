// Fakes for the service page's tests: prompts that record messages and
// answer file choices from a queue, a scripted directory that reports the
// download's start and stop, and family operations that record their calls.
#pragma once
#include <cstdio>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "objectdirectory/ScriptedOD.h"
#include "pages/ServiceOps.h"
#include "platform/Prompts.h"

namespace servicefakes {

using pages::ServiceOps;

// Messages shown and file choices made; the choices answer from a queue.
class RecordingPrompts final : public plat::IPrompts {
public:
    int messageBox(const std::string& text, const std::string& caption, unsigned type) override {
        (void)caption;
        (void)type;
        messages.push_back(text);
        return plat::IDOK;
    }
    std::optional<std::string> chooseFile(const plat::FileChoice& choice) override {
        choices.push_back(choice);
        if (files.empty())
            return std::nullopt;
        std::string path = files.front();
        files.pop_front();
        return path;
    }
    std::vector<std::string> messages;
    std::vector<plat::FileChoice> choices;
    std::deque<std::string> files;
};

// A directory that tells the test when the download starts and stops.
class ServiceOD final : public testod::CScriptedOD {
public:
    ServiceOD(int32_t family, std::vector<std::string>& events) : CScriptedOD(script(family)), m_events(events) {}
    void StartODDownload() override { m_events.push_back("StartODDownload"); }
    void StopODDownload() override { m_events.push_back("StopODDownload"); }
    void AbortFirmwareDownload() override { m_events.push_back("AbortFirmwareDownload"); }
    uint32_t GetFirmwareBytesTransferred() override { return bytesTransferred; }
    uint32_t bytesTransferred = 0;

private:
    static testod::Script script(int32_t family) {
        testod::Script s;
        s.family = family;
        return s;
    }
    std::vector<std::string>& m_events;
};

// The family operations, recorded; writes are served at once.
class FakeOps final : public ServiceOps {
public:
    explicit FakeOps(std::vector<std::string>& events) : m_events(events) {}
    int WriteObject(CODEntry& entry, std::string* errorText) override {
        m_events.push_back("WriteObject " + std::to_string(entry.GetNumber()));
        if (failing.count(entry.GetNumber())) {
            if (errorText)
                *errorText = "SDO abort\r\nObject does not exist";
            return -1;
        }
        return 0;
    }
    int ReadObject(CODEntry& entry) override {
        m_events.push_back("ReadObject " + std::to_string(entry.GetNumber()));
        return 0;
    }
    void StoreParameters(uint8_t subindex) override { m_events.push_back("Store " + std::to_string(subindex)); }
    void RestoreParameters(uint8_t subindex) override { m_events.push_back("Restore " + std::to_string(subindex)); }
    bool IsDomain(const CODEntry& entry) override { return domains.count(entry.GetNumber()) > 0; }
    bool IsWritable(const CODEntry& entry) override { return !readOnly.count(entry.GetNumber()); }
    int WriteElement(CODEntry& entry, uint8_t subindex) override {
        uint8_t bytes[4];
        entry.GetValue(subindex, bytes);
        std::string value(reinterpret_cast<const char*>(bytes),
                          entry.GetSize(subindex) < 4 ? entry.GetSize(subindex) : 4);
        m_events.push_back("WriteElement " + std::to_string(entry.GetNumber()) + ":" + std::to_string(subindex) + " " +
                           value);
        entry.SetTransferState(TRANSFER_IDLE);
        return failing.count(entry.GetNumber()) ? 1 : 0;
    }
    int StartFirmwareDownload() override {
        m_events.push_back("StartFirmwareDownload");
        return firmwareRefusal;
    }
    bool HasReceiveFilter() override { return masterCard; }
    bool ConfigureReceiveFilter(uint16_t identifier) override {
        char id[8];
        std::snprintf(id, sizeof id, "0x%03X", identifier);
        m_events.push_back(std::string("ConfigureReceiveFilter ") + id);
        return !filterRefused;
    }
    void SetReceiveFilterConfigured() override { m_events.push_back("SetReceiveFilterConfigured"); }
    std::set<uint16_t> failing, domains, readOnly;
    int firmwareRefusal = 0;
    bool masterCard = false;    // the directory of bus interface 8
    bool filterRefused = false; // the card does not take the filter

private:
    std::vector<std::string>& m_events;
};

} // namespace servicefakes
