// Loading a directory file into a device: the file read into values per
// element, a plan that says what will be written and what is skipped (and
// why), every value checked before the first is sent, then the writes.
//
// Files: the tool's XML directory files, device configuration files (DCF:
// the data sheet form with ParameterValue), and the JSON of `dump`.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/values/Device.h"

namespace values {

struct Assignment {
    uint16_t number = 0;
    uint8_t sub = 0;
    std::string text;         // the value as the file writes it
    std::optional<Json> json; // the value of a JSON file
};

struct LoadFile {
    std::string path;
    std::string format;           // "xml", "dcf", "json"
    std::optional<Family> family; // when the file tells
    std::vector<Assignment> assignments;
};

// Reads a file; nodeId resolves "$NODEID" in a DCF. Nothing (with the
// reason) when the file cannot be read or is of no known form.
std::optional<LoadFile> readLoadFile(const std::string& path, std::optional<uint8_t> nodeId, std::string* error);

struct Skipped {
    std::string address;
    std::string reason;
};

struct LoadPlan {
    std::vector<Reading> writes;  // in file order, with the bytes to write
    std::vector<Skipped> skipped; // not written, and why
    std::vector<Skipped> invalid; // values that are no values of their element
};

// What loading the file into a device of this catalog does. Objects the
// tool never loads from a file (the error history, the store and restore
// commands, the control word, firmware and the parameter set commands),
// read-only and constant elements, DOMAINs and elements the device does
// not have are skipped.
LoadPlan planLoad(const Catalog& catalog, const LoadFile& file);

struct LoadReport {
    std::vector<Reading> written;
    std::vector<Skipped> skipped;
    std::vector<std::pair<Reading, Failure>> refused;
    // Set when the device stopped answering: the rest was not sent.
    std::optional<Failure> stopped;
};

// Writes the plan's values one by one; a refusal is recorded and the load
// goes on, a device that no longer answers ends it.
LoadReport runLoad(Device& device, const LoadPlan& plan);

Json skippedJson(const Skipped& skipped);

} // namespace values
