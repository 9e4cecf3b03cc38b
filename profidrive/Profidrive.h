// The PROFIdrive family as the layers above it see it. The pages, the
// test runner, the control and the hosts include this header and
// objectdirectory/, never a header of profidrive/'s folders: what they
// need of a PROFIdrive directory beyond CObjectDirectory is here.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CObjectDirectory;
class CODEntry;

// Registers the PROFIdrive directory classes this build carries with the
// directory factory (bus interfaces 2, 3, 4, 5, 9 and 10), each unless that
// bus interface is registered already. 4 and 5 are for the start dialog:
// the automation Start still refuses them.
void RegisterPROFIdriveDirectories();

// Registers the PROFIdrive family with the XML processor and the offline
// directory of bus interface 1. Calling it again is harmless.
void RegisterPROFIdriveXML();

namespace profidrive {

// The drive's position parameters hold millimetres times this.
inline constexpr int32_t kPositionUnitsPerMillimetre = 10000;

// The firmware parameter: its value is the image a download sends.
inline constexpr uint16_t kFirmwarePnu = 880;

// Why a firmware download did not start (the numbers the automation
// extension returns).
enum FirmwareStart : int16_t {
    kFirmwareStarted = 0,
    kFirmwareNoDirectory = 1,    // no PROFIdrive directory in the running state
    kFirmwareNoParameter = 2,    // the drive has no P880
    kFirmwareFileUnreadable = 3, // the file could not be opened
    kFirmwareImageRefused = 4,   // empty, too large, or not a firmware image
    kFirmwareBusy = 5,           // a transfer runs already
};

// The port and speed of the next run over the serial link (bus interface
// 9), for the whole process.
void SetSerialInterface(const std::string& port, uint32_t bitsPerSecond);

// Why SetProfinetInterface refused (the numbers the automation extension
// returns).
enum ProfinetChoice : int16_t {
    kProfinetChosen = 0,
    kProfinetNoInterface = 1, // no Ethernet interface of that name
    kProfinetBadStation = 2,  // not a valid name of station
};
// The network interface and name of station of the next run over
// PROFINET (bus interface 10), for the whole process. An empty name takes
// the one station that answers on the interface.
ProfinetChoice SetProfinetInterface(const std::string& networkInterface, const std::string& stationName);

// A PROFINET station as its DCP answer describes it, in texts to show.
struct ProfinetStation {
    std::string name;   // name of station; empty when it has none
    std::string mac;    // "aa:bb:cc:dd:ee:ff"
    std::string ip;     // "a.b.c.d"; empty when it has none
    std::string device; // the vendor's text, vendor and device id, role
};
// The network interfaces a PROFINET run can take (Ethernet, not loopback).
std::vector<std::string> ProfinetInterfaces();
// Every station that answers DCP Identify All on the interface, within its
// response window; error says why none could be asked (no interface, no
// capability for the raw socket).
std::vector<ProfinetStation> ScanProfinetStations(const std::string& networkInterface, std::string& error);
// Gives the station of that MAC an IP address, mask and gateway (texts
// "a.b.c.d"; an empty gateway is none), kept for good or until its next
// power-on; false with the reason in error.
bool SetProfinetStationIp(const std::string& networkInterface, const std::string& mac, const std::string& ip,
                          const std::string& mask, const std::string& gateway, bool permanent, std::string& error);

// What the windows and the control need of a PROFIdrive directory beyond
// CObjectDirectory. One is made for a directory by DirectoryOf and must
// not outlive it.
class Directory {
public:
    virtual ~Directory() = default;

    // Port and speed of this directory's run, before its worker starts:
    // false (and nothing done) when the directory does not run over the
    // serial link.
    virtual bool SetSerialPort(const std::string& port, uint32_t bitsPerSecond) = 0;
    // Network interface and name of station of this directory's run, before
    // its worker starts: false (and nothing done) when the directory does
    // not run over PROFINET.
    virtual bool SetProfinetStation(const std::string& networkInterface, const std::string& stationName) = 0;

    // Whether a parameter takes writes at all: not read-only, not
    // reset-only, and not the parameter set commands 970 and 971.
    virtual bool IsWritable(const CODEntry& entry) = 0;
    // Writes one element of a parameter and waits (bounded) until the
    // worker served it: 0 done, 1 refused, -1 not served.
    virtual int WriteElement(CODEntry& entry, uint8_t subindex) = 0;

    // Starts the download of the image that is the value of P880.
    virtual FirmwareStart StartFirmwareDownload() = 0;
    // Takes a file as the value of P880 (the entry checks it and tells
    // the user what is wrong with it) and starts its download; refused
    // unless the directory is running and no transfer runs.
    virtual FirmwareStart StartFirmwareDownloadFromFile(const std::string& path) = 0;
    // Image bytes the drive acknowledged so far; -1 when no download was
    // ever started in this directory.
    virtual int32_t FirmwareBytesTransferred() = 0;
};

// The PROFIdrive side of a directory; nullptr for a directory of another
// family.
std::unique_ptr<Directory> DirectoryOf(CObjectDirectory& od);

} // namespace profidrive
