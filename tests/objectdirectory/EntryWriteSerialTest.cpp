// The hand-over of writes between the window side and the worker: a value
// stored while an earlier one is on its way keeps its write request.
#include <gtest/gtest.h>

#include "ScriptedOD.h"
#include "objectdirectory/ODEntry.h"

using namespace testod;

namespace {

TEST(EntryWriteSerial, CompleteWriteClearsOnlyTheWriteItWasNotedFor) {
    CScriptedEntry e(0x2000, "value", {ElementSpec{4, false}}, DATA_TYPE_UNSIGNED32, {0});

    const uint8_t first[4] = {1, 0, 0, 0};
    e.SetValue(0, first, true, true);
    ASSERT_EQ(e.GetTransferState(), TRANSFER_WRITE_REQUESTED);
    const uint32_t noted = e.GetWriteSerial();

    // Nothing new came: the write ends.
    EXPECT_TRUE(e.CompleteWrite(noted));
    EXPECT_EQ(e.GetTransferState(), TRANSFER_IDLE);

    // A newer value arrives while the noted one is on its way.
    e.SetValue(0, first, true, true);
    const uint32_t again = e.GetWriteSerial();
    const uint8_t second[4] = {2, 0, 0, 0};
    e.SetValue(0, second, true, true);
    EXPECT_FALSE(e.CompleteWrite(again));
    EXPECT_EQ(e.GetTransferState(), TRANSFER_WRITE_REQUESTED);
    EXPECT_EQ(e.GetValue(0), 2u);
    EXPECT_TRUE(e.CompleteWrite(e.GetWriteSerial()));
    EXPECT_EQ(e.GetTransferState(), TRANSFER_IDLE);
}

TEST(EntryWriteSerial, DirectWriteRequestsCountToo) {
    CScriptedEntry e(0x2001, "value", {ElementSpec{2, false}}, DATA_TYPE_UNSIGNED32, {0});
    const uint32_t before = e.GetWriteSerial();
    e.SetTransferState(TRANSFER_WRITE_REQUESTED);
    EXPECT_NE(e.GetWriteSerial(), before);
    e.SetTransferState(TRANSFER_READ_REQUESTED);
    EXPECT_TRUE(e.CompleteWrite(before)); // no write pending: nothing kept
    EXPECT_EQ(e.GetTransferState(), TRANSFER_IDLE);
}

} // namespace
