#include "pages/ServiceOps.h"

#include "canopen/hilscher/CANopenODHilscher.h"
#include "canopen/od/CANopenEntry.h"
#include "canopen/od/CANopenOD.h"
#include "objectdirectory/ObjectDirectory.h"
#include "profidrive/PROFIdriveEntry.h"
#include "profidrive/PROFIdriveOD.h"

namespace pages {

namespace {

class FamilyOps final : public ServiceOps {
public:
    explicit FamilyOps(CObjectDirectory& od)
        : m_canopen(dynamic_cast<CCANopenOD*>(&od)), m_profidrive(dynamic_cast<CPROFIdriveOD*>(&od)) {}

    int WriteObject(CODEntry& entry, std::string* errorText) override {
        auto* e = dynamic_cast<CCANopenEntry*>(&entry);
        if (!m_canopen || !e) {
            if (errorText)
                *errorText = "no CANopen object";
            return -1;
        }
        return m_canopen->CANWriteObject(e, errorText);
    }
    int ReadObject(CODEntry& entry) override {
        auto* e = dynamic_cast<CCANopenEntry*>(&entry);
        return m_canopen && e ? m_canopen->CANReadObject(e) : -1;
    }
    void StoreParameters(uint8_t subindex) override {
        if (m_canopen)
            m_canopen->StoreParameters(subindex);
    }
    void RestoreParameters(uint8_t subindex) override {
        if (m_canopen)
            m_canopen->RestoreParameters(subindex);
    }
    bool IsDomain(const CODEntry& entry) override {
        const auto* e = dynamic_cast<const CCANopenEntry*>(&entry);
        return e && e->IsDomain();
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
        if (!m_profidrive || !e)
            return -1;
        e->SetSubindex(subindex);
        return m_profidrive->TransferAndWait(e, TRANSFER_WRITE_REQUESTED);
    }
    int StartFirmwareDownload() override {
        return m_profidrive ? static_cast<int>(m_profidrive->StartFirmwareDownload())
                            : static_cast<int>(profidrive::kFirmwareNoDirectory);
    }

    bool HasReceiveFilter() override { return card() != nullptr; }
    bool ConfigureReceiveFilter(uint16_t identifier) override {
        CCANopenODHilscher* od = card();
        return od && od->ConfigureReceiveFilter(identifier);
    }
    void SetReceiveFilterConfigured() override { CCANopenHilscher::bFilterConfigured.store(true); }

private:
    CCANopenODHilscher* card() const { return dynamic_cast<CCANopenODHilscher*>(m_canopen); }

    CCANopenOD* m_canopen;
    CPROFIdriveOD* m_profidrive;
};

} // namespace

std::unique_ptr<ServiceOps> MakeServiceOps(CObjectDirectory& od) { return std::make_unique<FamilyOps>(od); }

} // namespace pages
