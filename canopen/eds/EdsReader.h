// The EDS reader: turns the slave's electronic data sheet into a
// description of the device (EdsDevice), and the identity check of the
// sheet against the slave. It knows no object directory: the directory
// fills itself from the description (canopen/od/EdsDirectory.h).
//
// Reading is split in two: ReadEds turns the text into an EdsDevice (pure,
// no prompts, no registry), LoadEdsFile asks for the file and reports
// failures. A failure ends with the fatal last error 4 and the text of the
// failure; a cancelled file choice records nothing.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Prompts.h"

namespace settings {
class Settings;
}

namespace eds {

// One subindex as the sheet describes it.
struct EdsSubindex {
    std::string name;
    uint16_t dataType = 6; // placeholders: UNSIGNED16
    uint8_t objectType = 7;
    uint8_t accessType = 2; // 0 RO, 1 WO, 2 RW, 3 CONST
    uint8_t pdoMapping = 0;
    bool present = true;     // false: placeholder for a gap in the numbering
    std::string defaultText; // DefaultValue as written ("" when none)
};

// The default value of a simple variable.
struct EdsDefault {
    std::string text;       // as written
    bool numeric = true;    // false for VISIBLE_STRING and OCTET_STRING
    uint32_t value = 0;     // the number (0 when missing or not convertible)
    bool converted = false; // the text was a number
};

// One object of the sheet.
struct EdsObject {
    uint16_t index = 0;
    std::string name;       // at most 40 characters
    uint16_t subNumber = 0; // number of subentries, gaps filled; 0 simple variable
    uint8_t objectType = 7;
    // Simple variables only (objects with subentries leave them at 0).
    uint16_t dataType = 0;
    int32_t minimum = 0;
    int32_t maximum = 0;
    EdsDefault defaultValue;
    uint8_t displayFormat = 0; // 4 "string" for a VISIBLE_STRING
    // One per subindex; a simple variable has one.
    std::vector<EdsSubindex> subs;
};

struct EdsDevice {
    std::string productName;
    uint32_t revisionNumber = 0;
    // The listed objects that have a section, then the object sections
    // listed nowhere.
    std::vector<EdsObject> objects;
    // What the reader took differently from the sheet's own lists (also
    // traced): a listed object without its section, left out; a section
    // listed nowhere, read as an object.
    std::vector<std::string> warnings;
};

struct EdsReadOptions {
    uint8_t language = 1;          // 0 German, else English (as g_language)
    std::optional<uint8_t> nodeId; // evaluates "$NODEID" default values
};

// A failure while reading: its text, and whether the place that raised it
// has already shown it in a message box (the load shows it once more).
struct EdsFailure {
    std::string text;
    bool shownWhereRaised = false;
};

struct EdsReadResult {
    std::optional<EdsDevice> device;
    EdsFailure failure; // when there is no device
};

// Reads a sheet held in memory (UTF-8; CRLF or LF).
EdsReadResult ReadEds(std::string_view text, const EdsReadOptions& options);

// Reads a file as Windows text (UTF-8, else Windows-1252). A file that
// cannot be opened or read fails with "PATH: " and the system's text.
struct EdsFileResult {
    std::optional<EdsDevice> device;
    EdsFailure failure;
    bool fileError = false;
};
EdsFileResult ReadEdsFile(const std::string& path, const EdsReadOptions& options);

enum class EdsLoadStatus { Loaded, Cancelled, Failed };

struct EdsLoadResult {
    EdsLoadStatus status = EdsLoadStatus::Failed;
    std::string path; // the chosen file
    std::optional<EdsDevice> device;
    std::string errorText; // recorded with error 4 (without " (FATAL) ")
    int result() const { return status == EdsLoadStatus::Loaded ? 0 : -1; }
};

// The file choice and reading of the directory's loader: asks for the
// file (title given, last path from "EDSFile" as initial file), stores the
// chosen path in "EDSFile", reads it; a failure is shown in message boxes
// and recorded as fatal error 4 "Error reading EDS file: " + text.
EdsLoadResult LoadEdsFile(const std::string& title, const EdsReadOptions& options, plat::IPrompts& prompts,
                          settings::Settings& settings);

// The title the start-up gives the file choice.
std::string EdsFileTitle(const std::string& deviceName, uint32_t revisionNumber, uint8_t language);

// The identity check after loading: the sheet's product name against the
// slave's device name (0x1008, exact), its revision number against the
// slave's (0x1018:3). On a difference the user is asked to continue (Yes,
// No), unless a remembered slave address is in use, which counts as Yes.
// A refusal records the fatal error 21 "Shutdown by user" and answers false.
bool ConfirmEdsIdentity(const std::string& edsName, uint32_t edsRevision, const std::string& slaveName,
                        uint32_t slaveRevision, bool rememberedSlave, uint8_t language, plat::IPrompts& prompts);

} // namespace eds
