// The CANopen family as the layers above it see it. The pages, the test
// runner, the control and the hosts include this header and
// objectdirectory/, never a header of canopen/'s folders: what they need
// of a CANopen directory beyond CObjectDirectory is here.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class CObjectDirectory;
class CODEntry;

// Registers the directory of the software master and its worker for bus
// interface 7 with ODFactory, together with the EDS reader (the control
// calls it at start-up; calling it again is harmless). With it come the
// directory files: the CANopen reader and writer of the XML processor and
// the offline directory of bus interface 6.
void RegisterCANopenDirectory();

// Registers the directory of the CANopen master card and its worker for
// bus interface 8, with the EDS reader.
void RegisterCANopenCardDirectory();

// Registers the CANopen reader and writer of the XML processor and the
// offline directory of bus interface 6 (whoever serves bus interface 7).
void RegisterCANopenXML();

// Writes the directory as a device configuration file: the data sheet's
// sections of every object with the value read from the device as
// ParameterValue, and [DeviceComissioning] with node id and bit rate.
// 0 written; -1 for a directory of another kind; 3 when the file could not
// be written (the target is then left as it was).
int ExportDCF(CObjectDirectory& od, const std::string& path);

// Store (true) or restore (false) of the parameter set of a directory,
// subindex 1 as the pages pass it. 0 on success; -1 on failure, without
// a directory, or for a directory of another family.
int CANopenStoreOrRestore(CObjectDirectory* od, bool store);

namespace canopen {

// The largest DOMAIN object a transfer keeps (bytes).
inline constexpr uint32_t kMaxDomainBytes = 0x40000;

// What an entry is, told by the entry alone: false for an entry of
// another family. A DOMAIN object (data type 15 at subindex 0):
bool IsDomainObject(const CODEntry& entry);
// An ARRAY object (EDS object type 8):
bool IsArrayObject(const CODEntry& entry);

// What the windows need of a CANopen directory beyond CObjectDirectory.
// One is made for a directory by DirectoryOf and must not outlive it.
class Directory {
public:
    virtual ~Directory() = default;

    // ----- start dialog and page choice -----
    // The bit rate of the coming run, as the index of the bit-rate dialog.
    virtual void SetBaudrate(uint8_t index) = 0;
    // The device type (0x1000) the scan read of the selected slave;
    // nothing when the scan has no record of it.
    virtual std::optional<uint32_t> SelectedSlaveDeviceType() = 0;

    // ----- objects -----
    // Writes every writable subindex of an object to the slave: 0, or -1
    // with the failure in *errorText (a message box when it is null).
    virtual int WriteObject(CODEntry& entry, std::string* errorText) = 0;
    // Reads every subindex of an object from the slave: 0 or -1.
    virtual int ReadObject(CODEntry& entry) = 0;
    // The store (0x1010) and restore (0x1011) commands at a subindex; the
    // outcome is shown in a message box. 0 or -1.
    virtual int StoreParameters(uint8_t subindex) = 0;
    virtual int RestoreParameters(uint8_t subindex) = 0;

    // The progress of a DOMAIN transfer: bytes transferred so far and the
    // total (0 for an upload), every 200 ms of the directory's clock while
    // it runs and once at its end; answering false cancels it. An empty
    // function takes the reports away again.
    using DomainProgress = std::function<bool(uint32_t transferred, uint32_t total)>;
    virtual void SetDomainProgress(DomainProgress progress) = 0;

    // ----- the slave's link -----
    // Whether the slave stopped answering: node guarding or its heartbeat
    // lost it, or the SDO requests to it keep timing out. It answers
    // again once it is back (its boot-up, or an SDO answer).
    virtual bool IsSlaveLost() = 0;
    // Lost for want of SDO answers alone: no part of the directory has said
    // why (guarding and a worker's end leave their text in the status).
    virtual bool IsSlaveSilent() = 0;

    // ----- network management -----
    // Sends an NMT command (1 start, 2 stop, 128 pre-operational, 129
    // reset, 130 reset communication) to a node, 0 for every node, through
    // the software master, waiting at most timeoutMs for the worker: 0
    // sent, 1 the master card sends none of its own, 2 not sent.
    virtual int SendNmtCommand(uint8_t node, uint8_t command, uint32_t timeoutMs) = 0;
    // The NMT state the slave last reported to the software master's
    // guarding or heartbeat supervision (0 boot-up, 4 stopped, 5
    // operational, 127 pre-operational), -1 when it is not supervised or
    // nothing was heard yet. The master card tells no such state: -1.
    virtual int SlaveNmtState() = 0;

    // ----- the master card (bus interface 8) -----
    // Whether the directory runs on the card, whose receive filter must
    // pass the slave's answers on to the control's own SDO client.
    virtual bool HasReceiveFilter() = 0;
    // Makes the card pass the CAN identifier on: true when it took it.
    virtual bool ConfigureReceiveFilter(uint16_t identifier) = 0;
    // From now on the card's SDO transfers run over single frames.
    virtual void SetReceiveFilterConfigured() = 0;
};

// The CANopen side of a directory; nullptr for a directory of another
// family.
std::unique_ptr<Directory> DirectoryOf(CObjectDirectory& od);

// ----- layer setting services (LSS, CanopenLss.cpp) -----
// A new device's node id and bit rate, given over the software master's
// CAN port while no directory uses it (a device without a node id must
// not meet a scan, and a configured node 5 and an unconfigured device
// must not answer as one). One session per process; every call is
// bounded by the services' time-outs and may take seconds (the Fastscan).

// A device's LSS address: its identity object 0x1018:1-4.
struct LssDevice {
    uint32_t vendor = 0, product = 0, revision = 0, serial = 0;
    bool operator==(const LssDevice&) const = default;
};

// Results of the calls below: 0 done; 1-255 the device's own error code;
// or one of these.
inline constexpr int kLssBusInUse = -1; // a directory exists: it owns the port
inline constexpr int kLssNoPort = -2;   // the port library cannot be loaded or the port opened
inline constexpr int kLssNoAnswer = -3; // the device did not answer in time
inline constexpr int kLssRefused = -4;  // refused before anything was sent (a bad argument)
inline constexpr int kLssNotFound = -5; // no device of this identity switched to configuration

// Finds every device without a node id (255) by the Fastscan, each once.
// It looks at the session's bit rate first (at first the remembered one
// of the bit-rate dialog, else 1000 kbit/s) and, where nothing answers
// there, at every other rate in turn, and stays at the first rate where
// devices answer. The number found, or a negative result.
int LssFastscan();
// What the last Fastscan found.
std::vector<LssDevice> LssFoundDevices();
// The bit rate the services use now, as the bit-rate dialog's index (0
// = 10 ... 8 = 1000 kbit/s): where the last Fastscan found its devices,
// or where the last activation switched the bus.
uint8_t LssBitRateIndex();
// Gives the device its node id (1-127, or 255 to take it away); the
// device leaves the configuration state again, and one that had no node
// id starts with the new one at once.
int LssConfigureNodeId(const LssDevice& device, int nodeId);
// Gives the device a bit rate (the bit-rate dialog's index), which it
// takes on LssActivateBitRate or with its next start once stored. 100
// kbit/s (index 3) has no index in the table of CiA 305 and is refused.
int LssConfigureBitRate(const LssDevice& device, int bitRateIndex);
// The device stores its node id and bit rate.
int LssStore(const LssDevice& device);
// Every device switches to the bit rate it was given after
// switchDelayMs and keeps silent as long again; the session follows to
// the rate this session last gave. Refused when it gave none.
int LssActivateBitRate(int switchDelayMs);
// The node id the device runs with (1-127, 255 without one), or a
// negative result.
int LssInquireNodeId(const LssDevice& device);
// The outcome of the last call as a text in the current language,
// e.g. "configure node-ID: error 1 (node-ID out of range)"; "" when it
// was done.
std::string LssLastText();

} // namespace canopen
