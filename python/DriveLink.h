// A drive reached through a control, as a Python session holds it: the bus
// chosen by the one-shot commands' bus strings, the scan, the node
// chosen, the running state awaited with bounds, then reads, writes, dump
// and load through the values library. Host thread only; failures are
// thrown as CallFailure.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cli/PrivateProfile.h"
#include "cli/values/DataSheet.h"
#include "cli/values/Outcome.h"

namespace cli {
class ControlDevice;
}

namespace pyhost {

class HostControl;

struct LinkOptions {
    std::string can;    // a CAN adapter (values/Bus.h); empty: the profile's
    bool card = false;  // the CANopen master card (bus interface 8)
    std::string serial; // a PROFIdrive drive on this serial device
    uint32_t baud = 0;
    int profibus = 0; // 2 or 3: a PROFIdrive slave on PROFIBUS
    std::optional<int> node;
    std::optional<uint32_t> bitrate; // kbit/s
    std::string eds;                 // the CANopen data sheet; empty: found by the device's name
    int scanMs = 60000;
    int startupMs = 180000;
    int transferMs = 15000;
};

class DriveLink {
public:
    DriveLink(HostControl& control, LinkOptions options);
    ~DriveLink();

    // Starts the bus, finds and chooses the node, waits for the running
    // state.
    void start();

    values::Family family() const { return m_family; }
    int busInterface() const { return m_bus; }
    std::optional<int> node() const { return m_options.node; }

    // The elements an address names, read from the device now: the
    // readings as the one-shot commands' JSON writes them.
    values::Json read(const std::string& address);
    // Writes one element (the value as text, checked against its type
    // before anything is sent); the reading written.
    values::Json write(const std::string& address, const std::string& value);
    // Every element the directory holds.
    values::Json dump();
    // Loads a file (XML, DCF or dump JSON); the report. Throws when any
    // value is no value of its element (nothing sent), or the device
    // stopped answering.
    values::Json load(const std::string& path);

private:
    [[noreturn]] void fail(const values::Failure& failure);
    [[noreturn]] void fail(const std::string& text);
    [[noreturn]] void failTransfer(const values::Failure& failure, uint16_t number);
    void usePrivateProfile();
    std::string libraryFolder() const;
    std::vector<std::string> dataSheetFolders() const;
    void awaitSelection();
    void awaitRunning();
    values::Catalog::Target target(const std::string& address);

    HostControl& m_control;
    LinkOptions m_options;
    int m_bus = 7;
    values::Family m_family = values::Family::CANopen;
    std::optional<values::DataSheet> m_sheet;
    std::unique_ptr<cli::ControlDevice> m_device;
    cli::PrivateProfile m_profile; // the adapter named by can=
};

} // namespace pyhost
