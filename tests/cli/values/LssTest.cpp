// What the shell is told of an LSS service: the result codes of the
// control's methods as exit codes and texts, and the identity as text that
// the command line reads back.
#include <gtest/gtest.h>

#include "cli/values/Lss.h"

namespace {

using values::LssService;

// Every row gives a service and a raw result. An exit code of 0 means lssFailure must return
// nothing: for Inquire, 12 and 255 count as done but 128 does not. Negative results are failures
// the tool finds itself, with exit codes 1 to 3. A positive result on ConfigureNodeId,
// ConfigureBitRate or Store is an LSS error from the device and carries that same number.
TEST(LssValues, ResultsBecomeExitCodesAndTexts) {
    struct Row {
        LssService service;
        int result;
        // A 0 here also means the remaining fields of the row are not checked.
        int exitCode; // 0: done
        std::optional<uint8_t> lssError;
        // Only has to appear somewhere in failureText, not match it whole.
        const char* text; // in the failure's text
    };
    const Row rows[] = {
        {LssService::ConfigureNodeId, 0, 0, std::nullopt, ""},
        {LssService::Fastscan, 3, 0, std::nullopt, ""},
        {LssService::Inquire, 12, 0, std::nullopt, ""},
        {LssService::Inquire, 255, 0, std::nullopt, ""}, // a device without a node id
        {LssService::Inquire, 128, 1, std::nullopt, "unknown result 128"},
        {LssService::Store, -1, 1, std::nullopt, "a directory owns the bus"},
        {LssService::Fastscan, -2, 3, std::nullopt, "the CAN port cannot be opened"},
        {LssService::Inquire, -3, 3, std::nullopt, "inquire node-ID: the device did not answer"},
        {LssService::ConfigureBitRate, -4, 2, std::nullopt, "refused before anything was sent"},
        {LssService::Store, -5, 3, std::nullopt, "no device of this identity answered"},
        {LssService::ConfigureNodeId, 1, 1, 1, "(LSS error 1: node-ID out of range)"},
        {LssService::ConfigureBitRate, 1, 1, 1, "(LSS error 1: bit timing not supported)"},
        {LssService::Store, 1, 1, 1, "(LSS error 1: store configuration not supported)"},
        {LssService::Store, 2, 1, 2, "(LSS error 2: storage media access error)"},
        {LssService::Store, 255, 1, 255, "(LSS error 255: implementation-specific error)"},
        {LssService::ConfigureNodeId, 7, 1, 7, "(LSS error 7: reserved error code)"},
    };
    for (const Row& row : rows) {
        // Names the row by its service number and result, so a failing row can be told apart in
        // the loop's output.
        SCOPED_TRACE(std::to_string(static_cast<int>(row.service)) + " " + std::to_string(row.result));
        const auto f = values::lssFailure(row.service, row.result);
        // ASSERT, not EXPECT, because the lines below dereference f.
        ASSERT_EQ(f.has_value(), row.exitCode != 0);
        if (!f)
            continue;
        EXPECT_EQ(f->exitCode, row.exitCode);
        EXPECT_EQ(f->lssError, row.lssError);
        EXPECT_NE(values::failureText(*f).find(row.text), std::string::npos) << values::failureText(*f);
        const values::Json j = values::failureJson(*f);
        // The JSON has a "lss_error" key only when the failure carries an LSS error, never a null
        // placeholder.
        EXPECT_EQ(j.contains("lss_error"), row.lssError.has_value()) << j.dump();
        if (row.lssError) {
            EXPECT_EQ(j["lss_error"], *row.lssError);
        }
    }
}

// The text form must parse back to the same identity, including all zeros, an all-ones first field
// and a field with only its top bit set.
TEST(LssValues, TheIdentityTextReadsBack) {
    const values::LssIdentity ids[] = {{0xA3C, 0x480, 0x20007, 0x42}, {0, 0, 0, 0}, {0xFFFFFFFF, 1, 0x80000000, 7}};
    for (const values::LssIdentity& id : ids) {
        const std::string text = values::lssIdentityText(id);
        SCOPED_TRACE(text);
        std::string error;
        EXPECT_EQ(values::parseLssIdentity(text, &error), std::optional<values::LssIdentity>(id)) << error;
        const values::Json j = values::lssIdentityJson(id);
        EXPECT_EQ(j["vendor_id"], id.vendor);
        EXPECT_EQ(j["serial_number"], id.serial);
    }
    // Four fields in struct order, each written as 0x followed by eight upper-case hex digits,
    // joined by colons.
    EXPECT_EQ(values::lssIdentityText({0xA3C, 0x480, 0x20007, 0x42}), "0x00000A3C:0x00000480:0x00020007:0x00000042");
    // Decimal fields are accepted too, and the error pointer may be null: 2620, 1152, 131079 and
    // 66 are 0xA3C, 0x480, 0x20007 and 0x42.
    EXPECT_EQ(values::parseLssIdentity("2620:1152:131079:66", nullptr),
              std::optional<values::LssIdentity>({0xA3C, 0x480, 0x20007, 0x42}));
}

} // namespace
