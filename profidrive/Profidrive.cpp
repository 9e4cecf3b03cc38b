// The family's face over its directories: every master's directory
// answers it alike; only the serial link's takes a port.
#include "profidrive/Profidrive.h"

#include <fstream>

#include "platform/BoundedFile.h"
#include "profidrive/od/PROFIdriveEntry.h"
#include "profidrive/od/PROFIdriveOD.h"
#include "profidrive/od/PROFIdriveODrs232.h"

namespace profidrive {

void SetSerialInterface(const std::string& port, uint32_t bitsPerSecond) {
    CPROFIdriveODrs232::SetSerialInterface(port, bitsPerSecond);
}

namespace {

class DirectoryFace final : public Directory {
public:
    explicit DirectoryFace(CPROFIdriveOD& od) : m_od(od) {}

    bool SetSerialPort(const std::string& port, uint32_t bitsPerSecond) override {
        auto* serial = dynamic_cast<CPROFIdriveODrs232*>(&m_od);
        if (!serial)
            return false;
        serial->SetSerialPort(port, bitsPerSecond);
        return true;
    }

    bool IsWritable(const CODEntry& entry) override {
        const auto* e = dynamic_cast<const CPROFIdriveEntry*>(&entry);
        if (!e)
            return true;
        const uint16_t pnu = e->GetNumber();
        return (e->GetID() & (PD_ID_READ_ONLY | PD_ID_RESET_ONLY)) == 0 && pnu != 970 && pnu != 971;
    }
    int WriteElement(CODEntry& entry, uint8_t subindex) override {
        auto* e = dynamic_cast<CPROFIdriveEntry*>(&entry);
        if (!e)
            return -1;
        e->SetSubindex(subindex);
        return m_od.TransferAndWait(e, TRANSFER_WRITE_REQUESTED);
    }

    FirmwareStart StartFirmwareDownload() override { return m_od.StartFirmwareDownload(); }
    FirmwareStart StartFirmwareDownloadFromFile(const std::string& path) override {
        if (m_od.GetState() != STATE_RUNNING)
            return kFirmwareNoDirectory;
        CPROFIdriveEntry* entry = m_od.FindPDEntry(kFirmwarePnu);
        if (!entry)
            return kFirmwareNoParameter;
        if (m_od.Firmware().IsRunning())
            return kFirmwareBusy;
        // A pipe or a device named as the image would be waited on or read
        // for ever: only a regular file is opened.
        if (plat::checkRegularFile(path) != plat::FileReadStatus::Ok)
            return kFirmwareFileUnreadable;
        std::ifstream file(path, std::ios::binary);
        if (!file)
            return kFirmwareFileUnreadable;
        // The entry checks the image and tells the user what is wrong with it.
        if (!entry->ReadValueFromFile(file))
            return kFirmwareImageRefused;
        return m_od.StartFirmwareDownload();
    }
    int32_t FirmwareBytesTransferred() override {
        if (!m_od.Firmware().EverStarted())
            return -1;
        return static_cast<int32_t>(m_od.GetFirmwareBytesTransferred());
    }

private:
    CPROFIdriveOD& m_od;
};

} // namespace

std::unique_ptr<Directory> DirectoryOf(CObjectDirectory& od) {
    auto* pd = dynamic_cast<CPROFIdriveOD*>(&od);
    if (!pd)
        return nullptr;
    return std::make_unique<DirectoryFace>(*pd);
}

} // namespace profidrive
