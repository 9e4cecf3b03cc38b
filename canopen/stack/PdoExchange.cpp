// Process data between the object directory and the process images.
#include <algorithm>
#include <cstdio>
#include <string>

#include "canopen/stack/CanopenMaster.h"
#include "objectdirectory/ODEntry.h"
#include "objectdirectory/ObjectDirectory.h"
#include "trace/Trace.h"

namespace canopen {

namespace {

// Bytes of a record that fit the 64-byte image; a record reaching past
// it is cut rather than written beyond the image.
size_t fitting(const PdoMapRecord& r) {
    size_t n = r.bits / 8u;
    if (r.position >= 64)
        return 0;
    return std::min<size_t>(n, 64u - r.position);
}

void dump(const char* heading, const std::array<uint8_t, 64>& image) {
    std::string text = "\r\n";
    text += heading;
    text += "\r\n";
    for (int i = 0; i < 32; ++i) {
        char b[8];
        std::snprintf(b, sizeof b, "%02x ", image[static_cast<size_t>(i)]);
        text += b;
        if (i % 16 == 15)
            text += "\r\n";
    }
    Trace("%s", text.c_str());
}

} // namespace

void CanopenMaster::DoPZDUpdate(CObjectDirectory& od, bool force) {
    // An object mapped into several PDOs (the controlword often is) goes
    // into every one of its places: its write request is cleared only
    // after all of them, below, or the other PDOs would keep sending
    // the old value.
    // Each entry's write count is noted before its value is taken, so that
    // a value stored meanwhile keeps its request for the next exchange.
    std::vector<std::pair<CODEntry*, uint32_t>> notified;
    for (const auto& r : m_tpdoList) {
        CODEntry* e = od.FindEntry(r.index);
        if (!e || (!force && e->GetTransferState() != TRANSFER_WRITE_REQUESTED))
            continue;
        const uint32_t serial = e->GetWriteSerial();
        uint32_t value = e->GetValue(r.subindex);
        if (std::find_if(notified.begin(), notified.end(), [e](const auto& n) { return n.first == e; }) ==
            notified.end()) {
            notified.emplace_back(e, serial);
            od.NotifyEntryStateChanged(e, r.subindex, ITEM_STATE_UPDATED);
        }
        if (GetTraceLevel() >= 2)
            Trace("\r\nCCANopenPCAN::DoPZDUpdate(): WRITE_UPDATE: Obj 0x%04x, value=%08x", r.index, value);
        size_t n = fitting(r);
        for (size_t i = 0; i < n && i < 4; ++i)
            m_outImage[r.position + i] = static_cast<uint8_t>(value >> (8 * i));
    }
    for (const auto& [e, serial] : notified)
        if (e->GetTransferState() == TRANSFER_WRITE_REQUESTED)
            e->CompleteWrite(serial);
    if (GetTraceLevel() >= 3) {
        if (!m_rpdoList.empty())
            dump("abOutData:", m_inImage);
        if (!m_tpdoList.empty())
            dump("abInData:", m_outImage);
    }
    for (const auto& r : m_rpdoList) {
        CODEntry* e = od.FindEntry(r.index);
        if (!e || e->GetTransferState() == TRANSFER_WRITE_REQUESTED)
            continue;
        // The element's bytes are replaced in place, in one step under the
        // entry's lock (a host write to another subindex meanwhile is
        // neither undone nor cleared); no write request, so the value read
        // from the slave is not sent back to it.
        const size_t n = std::min<size_t>(fitting(r), e->GetSize(r.subindex));
        const uint8_t* received = n ? m_inImage.data() + r.position : m_inImage.data();
        // The views hear of a new value or an answered read, not of every
        // image that repeats the last one (a PDO comes every few ms).
        if (e->TakeReceivedBytes(r.subindex, received, n) != CODEntry::Received::Updated)
            continue;
        od.NotifyEntryStateChanged(e, r.subindex, ITEM_STATE_UPDATED);
    }
}

} // namespace canopen
