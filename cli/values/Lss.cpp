/*
 * Turns the shell's LSS identity text into the four identity numbers and back, gives the identity
 * as JSON, and maps the integer result of an LSS service to the Failure the shell reports.
 * lssFailure picks the exit code from the tool's negative results. For a device error code it
 * records the code and takes its meaning from deviceErrorText, opening each message with
 * serviceName. parseLssIdentity reads what lssIdentityText writes, so the text form parses back.
 */
#include "cli/values/Lss.h"

#include <cstdio>
#include <utility>

#include "cli/values/Address.h"

namespace values {
namespace {

// The name each failure message begins with; the empty string after the switch is only reached by
// a value outside the enum.
const char* serviceName(LssService s) {
    switch (s) {
    case LssService::Fastscan:
        return "the Fastscan";
    case LssService::ConfigureNodeId:
        return "configure node-ID";
    case LssService::ConfigureBitRate:
        return "configure bit timing";
    case LssService::Store:
        return "store configuration";
    case LssService::Inquire:
        return "inquire node-ID";
    }
    return "";
}

// The error codes a device answers, as the LSS services define them.
std::string deviceErrorText(LssService s, int code) {
    // Code 255 means the same for every service, so it is tested first. A code with no meaning
    // here, such as 1 for Fastscan, falls through to the reserved text.
    if (code == 255)
        return "implementation-specific error";
    if (s == LssService::ConfigureNodeId && code == 1)
        return "node-ID out of range";
    if (s == LssService::ConfigureBitRate && code == 1)
        return "bit timing not supported";
    if (s == LssService::Store && code == 1)
        return "store configuration not supported";
    if (s == LssService::Store && code == 2)
        return "storage media access error";
    return "reserved error code";
}

} // namespace

std::optional<LssIdentity> parseLssIdentity(std::string_view text, std::string* error) {
    LssIdentity id;
    // Pointers into id let the loop fill the four fields in order without a branch per field.
    uint32_t* parts[] = {&id.vendor, &id.product, &id.revision, &id.serial};
    size_t start = 0;
    for (size_t i = 0; i < 4; ++i) {
        const size_t colon = text.find(':', start);
        // Three colons exactly: the last part runs to the end.
        const bool last = i == 3;
        std::optional<uint32_t> n;
        // Each of the first three parts must be followed by a colon, and the fourth by none.
        // "1:2:3" fails at the third part, which has no colon after it, and "1:2:3:4:5" fails at
        // the fourth, which has one.
        if (last == (colon == std::string_view::npos)) {
            const size_t end = last ? text.size() : colon;
            // parseCount is given 0xFFFFFFFF as its upper bound, matching the 32-bit fields.
            n = parseCount(text.substr(start, end - start), 0xFFFFFFFFu);
        }
        if (!n) {
            if (error) {
                // Appended piece by piece: "literal" + string trips a false
                // -Wrestrict of the release build.
                std::string why = "\"";
                why.append(text);
                why += "\" is no LSS identity: four numbers VENDOR:PRODUCT:REVISION:SERIAL (decimal or 0x-hexadecimal)";
                *error = std::move(why);
            }
            return std::nullopt;
        }
        *parts[i] = *n;
        // After the fourth part colon is npos and start wraps around, but the loop ends before
        // start is read again.
        start = colon + 1;
    }
    return id;
}

std::string lssIdentityText(const LssIdentity& id) {
    char b[64];
    // Eight upper-case hex digits with 0x per field give a fixed width that parseLssIdentity reads
    // back as hexadecimal; the 44 characters fit the 64-byte buffer.
    std::snprintf(b, sizeof b, "0x%08X:0x%08X:0x%08X:0x%08X", id.vendor, id.product, id.revision, id.serial);
    return b;
}

Json lssIdentityJson(const LssIdentity& id) {
    Json j;
    j["vendor_id"] = id.vendor;
    j["product_code"] = id.product;
    j["revision_number"] = id.revision;
    j["serial_number"] = id.serial;
    return j;
}

std::optional<Failure> lssFailure(LssService service, int result) {
    // Zero is success for every service. For Inquire, 1-127 or 255 is the node-ID the device
    // answered, not an error.
    if (result == 0 || (service == LssService::Inquire && ((result >= 1 && result <= 127) || result == 255)))
        return std::nullopt;
    // Any positive Fastscan result is taken as done rather than as a device error code.
    if (service == LssService::Fastscan && result > 0)
        return std::nullopt;
    Failure f;
    const std::string name = serviceName(service);
    // Negative results are the tool's own. No port, no answer and no matching identity map to
    // kExitNoDevice, which lets the shell tell them from a refusal.
    switch (result) {
    case -1:
        f.exitCode = kExitRefused;
        f.message = name + ": a directory owns the bus";
        break;
    case -2:
        f.exitCode = kExitNoDevice;
        f.message = name + ": the CAN port cannot be opened";
        break;
    case -3:
        f.exitCode = kExitNoDevice;
        f.message = name + ": the device did not answer";
        break;
    case -4:
        f.exitCode = kExitBadInput;
        f.message = name + ": refused before anything was sent";
        break;
    case -5:
        f.exitCode = kExitNoDevice;
        f.message = name + ": no device of this identity answered at this bit rate (--bitrate KBIT names another)";
        break;
    default:
        f.exitCode = kExitRefused;
        // Inquire answers a node id, never an error code.
        if (result >= 1 && result <= 255 && service != LssService::Inquire) {
            f.message = name + ": the device refused";
            f.lssError = static_cast<uint8_t>(result);
            f.codeText = deviceErrorText(service, result);
        } else {
            f.message = name + ": unknown result " + std::to_string(result);
        }
        break;
    }
    return f;
}

} // namespace values
