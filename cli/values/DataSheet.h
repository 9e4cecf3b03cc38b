// A CANopen data sheet (EDS or DCF, the INI form of CiA 306) read for the
// shell: the device's identity and a catalog of its objects. The tool's
// own reader builds the directory; this one only tells the shell names,
// types and limits before a bus is opened, so that a bad address or value
// is refused without sending anything.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/values/Catalog.h"

namespace values {

// The sections of an INI text: names and keys in lower case, values with
// their blanks trimmed; a later key of the same name wins.
using IniSections = std::map<std::string, std::map<std::string, std::string>>;
IniSections parseIni(const std::string& text);

struct DataSheet {
    std::string path;
    std::string productName;
    std::string vendorName;
    std::optional<uint32_t> vendorNumber;
    std::optional<uint32_t> productNumber;
    std::optional<uint32_t> revisionNumber;
    std::optional<uint32_t> deviceType; // DefaultValue of 0x1000
    Catalog catalog{Family::CANopen};
    // Per element, the ParameterValue of a DCF (absent in an EDS); key
    // index << 8 | subindex.
    std::map<uint32_t, std::string> parameterValues;
};

// Reads a data sheet file; nothing (with the reason) when it cannot be
// read or lists no object.
std::optional<DataSheet> readDataSheet(const std::string& path, std::string* error);
std::optional<DataSheet> parseDataSheet(const std::string& text, const std::string& path, std::string* error);

// The .eds files of the folders, sorted by path.
std::vector<std::string> dataSheetsIn(const std::vector<std::string>& folders);

// The data sheet in the folders for a device: its product name equal to
// the device name and, when both are known, its revision equal; else the
// only one with that name. Nothing when none (or several) fit.
std::optional<std::string> findDataSheet(const std::vector<std::string>& folders, const std::string& deviceName,
                                         std::optional<uint32_t> revision);

// A number of a data sheet: decimal, 0x-hexadecimal or 0-octal; nothing
// for "$NODEID+..." and other forms.
std::optional<uint64_t> dataSheetNumber(const std::string& text);

} // namespace values
