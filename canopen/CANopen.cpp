// The family's face over its directories: the software master's and the
// master card's directory answer it alike, the card adds its receive
// filter.
#include "canopen/CANopen.h"

#include "canopen/hilscher/CANopenODHilscher.h"
#include "canopen/od/CANopenEntry.h"
#include "canopen/od/CANopenOD.h"

// Keeps the family's DOMAIN limit equal to the directory's buffer size at compile time.
static_assert(canopen::kMaxDomainBytes == CO_DOMAIN_BUFFER_SIZE, "one limit of a DOMAIN transfer");

namespace canopen {

// An entry that is not a CCANopenEntry counts as neither a DOMAIN nor an array.
bool IsDomainObject(const CODEntry& entry) {
    const auto* e = dynamic_cast<const CCANopenEntry*>(&entry);
    return e && e->IsDomain();
}

bool IsArrayObject(const CODEntry& entry) {
    const auto* e = dynamic_cast<const CCANopenEntry*>(&entry);
    return e && e->GetObjectType() == CO_OBJECT_ARRAY;
}

namespace {

// Wraps a CANopen directory. m_card is non-null only when the directory is the card's type, and
// that alone changes NMT and receive-filter behaviour.
class DirectoryFace final : public Directory {
public:
    explicit DirectoryFace(CCANopenOD& od) : m_od(od), m_card(dynamic_cast<CCANopenODHilscher*>(&od)) {}

    void SetBaudrate(uint8_t index) override { m_od.SetBaudrate(index); }
    std::optional<uint32_t> SelectedSlaveDeviceType() override {
        if (auto slave = m_od.FindSlave(m_od.GetSlaveAddress()))
            return slave->deviceType;
        return std::nullopt;
    }

    int WriteObject(CODEntry& entry, std::string* errorText) override {
        auto* e = dynamic_cast<CCANopenEntry*>(&entry);
        if (!e) {
            if (errorText)
                *errorText = "no CANopen object";
            return -1;
        }
        return m_od.CANWriteObject(e, errorText);
    }
    int ReadObject(CODEntry& entry) override {
        auto* e = dynamic_cast<CCANopenEntry*>(&entry);
        return e ? m_od.CANReadObject(e) : -1;
    }
    int StoreParameters(uint8_t subindex) override { return m_od.StoreParameters(subindex); }
    int RestoreParameters(uint8_t subindex) override { return m_od.RestoreParameters(subindex); }
    void SetDomainProgress(DomainProgress progress) override { m_od.SetDomainProgress(std::move(progress)); }

    // With the card no NMT command is sent and 1 is returned; otherwise the result is 0 on success
    // and 2 on failure.
    int SendNmtCommand(uint8_t node, uint8_t command, uint32_t timeoutMs) override {
        if (m_card)
            return 1;
        return m_od.SendNmtCommand(node, command, timeoutMs) ? 0 : 2;
    }
    // -1 with the card, where no NMT state is read.
    int SlaveNmtState() override { return m_card ? -1 : m_od.SlaveNmtState(); }

    bool HasReceiveFilter() override { return m_card != nullptr; }
    // Always false without the card.
    bool ConfigureReceiveFilter(uint16_t identifier) override {
        return m_card && m_card->ConfigureReceiveFilter(identifier);
    }
    // Sets a flag held by CCANopenHilscher as a whole, not by this instance.
    void SetReceiveFilterConfigured() override { CCANopenHilscher::bFilterConfigured.store(true); }
    // Lost covers a lost or a silent node; silent holds only when the node is not also lost, so a
    // silent node answers true to both.
    bool IsSlaveLost() override { return m_od.IsNodeLost() || m_od.IsSlaveSilent(); }
    bool IsSlaveSilent() override { return !m_od.IsNodeLost() && m_od.IsSlaveSilent(); }

private:
    CCANopenOD& m_od;
    CCANopenODHilscher* m_card;
};

} // namespace

// Returns null for a directory that is not CANopen; the face keeps a reference, so od must outlive
// it.
std::unique_ptr<Directory> DirectoryOf(CObjectDirectory& od) {
    auto* co = dynamic_cast<CCANopenOD*>(&od);
    if (!co)
        return nullptr;
    return std::make_unique<DirectoryFace>(*co);
}

} // namespace canopen
