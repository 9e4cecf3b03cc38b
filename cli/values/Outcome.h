// How a one-shot ends: the exit codes the shell sees and the failure it is
// told about, in text and as JSON.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/values/DataType.h"

namespace values {

// JSON as the shell writes it: members in the order they are set, so that
// "command" comes first and a value's "address" before its "value".
using Json = nlohmann::ordered_json;

enum ExitCode : int {
    kExitDone = 0,
    kExitRefused = 1,      // the device refused or failed (an abort, an error number)
    kExitBadInput = 2,     // usage or bad input; nothing was sent
    kExitNoDevice = 3,     // no bus, or no device answers
    kExitInterrupted = 130 // SIGINT (128 + the signal for others)
};

struct Failure {
    int exitCode = kExitRefused;
    std::string message; // what failed and where
    std::optional<uint32_t> sdoAbortCode;
    std::optional<uint16_t> profidriveError;
    std::optional<uint8_t> lssError; // the error code an LSS device answered
    std::string codeText;            // the abort code's or error number's own text
};

// The failure a directory's status text tells after a transfer went
// wrong: "... ErrorCode 0x%08x (TEXT)" of an SDO failure, "... Error
// Value=0x%04x  TEXT" of a negative PROFIdrive answer. An SDO time-out
// (0x05040000) means the device does not answer.
Failure failureFromStatus(Family family, const std::string& statusText, const std::string& what);

// {"exit_code": ..., "message": ..., "sdo_abort_code": ..., ...}
Json failureJson(const Failure& failure);
// "tamsel-cli: MESSAGE (SDO abort 0x06010002: TEXT)" without the prefix.
std::string failureText(const Failure& failure);

// Line breaks and runs of blanks of a tool text as one blank.
std::string oneLine(const std::string& text);

} // namespace values
