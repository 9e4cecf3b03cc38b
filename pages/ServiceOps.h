// What the service page needs of a bus family beyond the directory
// interface: writing a whole CANopen object, the partial store and restore
// commands, single PROFIdrive parameter writes and the firmware download.
// The page takes them through this interface so that its logic runs
// against any directory, the fakes of the tests included.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

class CObjectDirectory;
class CODEntry;

namespace pages {

class ServiceOps {
public:
    virtual ~ServiceOps() = default;
    // Writes every writable subindex of a CANopen object to the slave: 0,
    // or -1 with the failure in *errorText (a message box when it is null).
    virtual int WriteObject(CODEntry& entry, std::string* errorText) = 0;
    // Reads every subindex of a CANopen object from the slave: 0 or -1.
    virtual int ReadObject(CODEntry& entry) = 0;
    // The CANopen store (0x1010) and restore (0x1011) commands at a subindex.
    virtual void StoreParameters(uint8_t subindex) = 0;
    virtual void RestoreParameters(uint8_t subindex) = 0;
    // A CANopen DOMAIN object (data type 15 at subindex 0).
    virtual bool IsDomain(const CODEntry& entry) = 0;
    // Whether a PROFIdrive parameter takes writes at all: not read-only,
    // not reset-only, and not the parameter set commands 970 and 971.
    virtual bool IsWritable(const CODEntry& entry) = 0;
    // Writes one element of a PROFIdrive parameter and waits (bounded)
    // until the worker served it: 0 done, 1 refused, -1 not served.
    virtual int WriteElement(CODEntry& entry, uint8_t subindex) = 0;
    // Starts the firmware download from the value of parameter 880: 0
    // started, else the number of the refusal.
    virtual int StartFirmwareDownload() = 0;
    // The CANopen master card (bus interface 8) has a receive filter: the
    // control's own SDO client needs the slave's answers passed on to it.
    virtual bool HasReceiveFilter() = 0;
    // Makes the card pass the CAN identifier on: true when it took it.
    virtual bool ConfigureReceiveFilter(uint16_t identifier) = 0;
    // From now on the card's SDO transfers run over single frames.
    virtual void SetReceiveFilterConfigured() = 0;
};

// The operations of the directory's own family.
std::unique_ptr<ServiceOps> MakeServiceOps(CObjectDirectory& od);

} // namespace pages
