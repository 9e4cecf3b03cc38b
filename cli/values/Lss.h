// The layer setting services as the command line names them: a device's
// LSS address (its identity object 0x1018:1-4) as text and JSON, and what
// a service's result means to the shell.
//
// Results of the control's LSS methods: 0 done, 1-255 the error code the
// device answered, or the tool's own -1 (a directory owns the bus), -2
// (no CAN port), -3 (no answer), -4 (refused before sending), -5 (no
// device of that identity).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/values/Outcome.h"

namespace values {

struct LssIdentity {
    uint32_t vendor = 0, product = 0, revision = 0, serial = 0;
    bool operator==(const LssIdentity&) const = default;
};

// VENDOR:PRODUCT:REVISION:SERIAL, each decimal or 0x-hexadecimal.
std::optional<LssIdentity> parseLssIdentity(std::string_view text, std::string* error);
// "0x00000A3C:0x00000480:0x00020007:0x00000042", which parses back.
std::string lssIdentityText(const LssIdentity& identity);
// {"vendor_id", "product_code", "revision_number", "serial_number"}
Json lssIdentityJson(const LssIdentity& identity);

enum class LssService { Fastscan, ConfigureNodeId, ConfigureBitRate, Store, Inquire };

// What a result other than 0 (for Inquire: other than a node id 1-127
// or 255) tells the shell; nothing when the service was done.
std::optional<Failure> lssFailure(LssService service, int result);

} // namespace values
