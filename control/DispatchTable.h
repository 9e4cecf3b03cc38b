// The dispatch interface of the control: every automation method and
// property with its dispatch id, as hosts and type libraries know them.
#pragma once
#include <cstddef>
#include <span>

namespace quillon {

enum class DispKind { Method, Property };

struct DispEntry {
    int dispid;
    const char* name;
    DispKind kind;
};

// The 57 methods and 2 properties of the dispatch interface, in id order
// (the about box has the standard negative id).
std::span<const DispEntry> dispatchTable();
const DispEntry* findDispatch(int dispid);

inline constexpr int DISPID_ABOUTBOX = -552;

// Extension methods beyond the dispatch interface above, from id 100 on:
// StoreParameters and RestoreParameters make the device store its
// parameter set or restore its defaults (the directory's store and restore
// commands, subindex 1). findDispatch finds them as well.
inline constexpr int DISPID_STORE_PARAMETERS = 100;
inline constexpr int DISPID_RESTORE_PARAMETERS = 101;
// Drive operations the directory offers and the pages use, for scripts:
// SetDriveJogging(on, direction), HaltDrive, DriveDoReferencing(position),
// SetDrivePVTargetSpeed(percent; -1 switches to velocity mode),
// FinishDriveTask, ResetDriveTask, and AcknowledgeDriveFault, which
// acknowledges a reported drive fault as the positioning page does after
// asking the user (the worker then sends the fault reset).
inline constexpr int DISPID_SET_DRIVE_JOGGING = 102;
inline constexpr int DISPID_HALT_DRIVE = 103;
inline constexpr int DISPID_DRIVE_DO_REFERENCING = 104;
inline constexpr int DISPID_SET_DRIVE_PV_TARGET_SPEED = 105;
inline constexpr int DISPID_FINISH_DRIVE_TASK = 106;
inline constexpr int DISPID_RESET_DRIVE_TASK = 107;
inline constexpr int DISPID_ACKNOWLEDGE_DRIVE_FAULT = 108;
// The serial link of the next PROFIdrive run over bus interface 9:
// SetSerialInterface(path, bitsPerSecond) sets the device and speed and
// remembers them in the Recent values "ComInterface"/"ComSpeed", as the
// serial settings dialog does.
inline constexpr int DISPID_SET_SERIAL_INTERFACE = 109;
// Firmware download into a PROFIdrive drive, for scripts:
// StartFirmwareDownload(path) loads the image file into P880 and starts the
// transfer (0 started; 1 no PROFIdrive directory in the running state, 2 no
// P880, 3 the file cannot be opened, 4 the image is refused (empty, too
// large, a marker text missing; a message box says which), 5 a transfer
// runs already); AbortFirmwareDownload asks the running transfer to end;
// GetFirmwareBytesTransferred gives the image bytes the drive acknowledged
// (the last transfer's count once it ended), -1 when no transfer was
// started on the directory. The end is announced as OnItemStateChanged(880,
// 0) for success and (880, 1) for failure or abort, with a message box.
inline constexpr int DISPID_START_FIRMWARE_DOWNLOAD = 110;
inline constexpr int DISPID_ABORT_FIRMWARE_DOWNLOAD = 111;
inline constexpr int DISPID_GET_FIRMWARE_BYTES_TRANSFERRED = 112;
// Object directory files, for scripts: LoadOfflineXML(busInterface 1 or 6,
// path) creates the offline directory and loads the file into it (the
// result of the XML reader; -1 when no directory could be created);
// LoadFromXML(path) loads a file into the current directory; SaveXML(path)
// saves it (0 saved); GetNumberOfErrors and GetErrorText(index) read the
// directory's error list; ExportDCF(path) writes a CANopen directory as a
// device configuration file (0 written).
inline constexpr int DISPID_LOAD_OFFLINE_XML = 113;
inline constexpr int DISPID_LOAD_FROM_XML = 114;
inline constexpr int DISPID_SAVE_XML = 115;
inline constexpr int DISPID_GET_NUMBER_OF_ERRORS = 116;
inline constexpr int DISPID_GET_ERROR_TEXT = 117;
inline constexpr int DISPID_EXPORT_DCF = 118;
// DownloadObjectDirectory() transfers the directory's values to the drive
// as the service page does, without its windows: 0 transferred, 1
// transferred with failures (GetNumberOfErrors / GetErrorText name them),
// 2 aborted (the worker ended), -1 without a directory.
inline constexpr int DISPID_DOWNLOAD_OBJECT_DIRECTORY = 119;
// The layer setting services (CiA 305) for a new device, while no
// directory exists: LssFastscan() finds the devices without a node id
// (their number, or a negative result) at the bus's bit rate or, where
// none answers there, at the first other rate where some do;
// LssGetIdentity(index, field) gives field 0 vendor id, 1 product code,
// 2 revision, 3 serial number of the index-th device found (0 beyond);
// LssConfigureNodeId, LssConfigureBitRate (the bit-rate dialog's index,
// converted to the table of CiA 305; 100 kbit/s is refused), LssStore
// and LssInquireNodeId address one device by its identity (vendor,
// product, revision, serial); LssActivateBitRate(switchDelayMs) switches
// every device, and the bus, to the rate last given. Results: 0 done
// (LssInquireNodeId: the node id), 1-255 the device's LSS error code, -1
// a directory owns the bus, -2 no port, -3 no answer, -4 refused before
// sending, -5 no device of that identity.
inline constexpr int DISPID_LSS_FASTSCAN = 120;
inline constexpr int DISPID_LSS_GET_IDENTITY = 121;
inline constexpr int DISPID_LSS_CONFIGURE_NODE_ID = 122;
inline constexpr int DISPID_LSS_CONFIGURE_BIT_RATE = 123;
inline constexpr int DISPID_LSS_STORE = 124;
inline constexpr int DISPID_LSS_ACTIVATE_BIT_RATE = 125;
inline constexpr int DISPID_LSS_INQUIRE_NODE_ID = 126;
// The network interface and name of station of the next PROFIdrive run
// over PROFINET (bus interface 10): SetProfinetInterface(interface,
// station) gives 0 when taken, 1 when there is no Ethernet interface of
// that name, 2 when the name is no valid name of station. An empty name
// takes the one station that answers on the interface.
inline constexpr int DISPID_SET_PROFINET_INTERFACE = 127;
// For the one-shot commands of tamsel-cli: SetCANBitRate(kbit/s) sets the
// bit rate of the next CANopen run (bus interfaces 7 and 8) to one of the
// bit-rate dialog's rates and remembers it as the dialog does (0 taken, 1
// no such rate); SendNmtCommand(node, command) sends an NMT command (1
// start, 2 stop, 128 pre-operational, 129 reset, 130 reset communication)
// to a node, 0 for every node, through the running software master (0
// sent, 1 no CANopen master of its own runs, 2 node or command out of
// range, 3 the master did not send it); SetParamValueBytes(pnu, subindex,
// hex) stores an element's bytes ("0a0bff", storage order) and queues them
// for writing as SetParamValue does for a number, for elements wider than
// 32 bits and texts (0 queued, 1 no such entry or element, 2 no
// hexadecimal bytes, 3 more bytes than the element holds; fewer are
// filled up with zeros); GetSlaveNmtState() the NMT state the CANopen
// slave last reported to the supervision (0 boot-up, 4 stopped, 5
// operational, 127 pre-operational; -1 unknown: no directory, a PROFIdrive
// one, the master card, no supervision, or nothing heard yet).
inline constexpr int DISPID_SET_CAN_BIT_RATE = 128;
inline constexpr int DISPID_SEND_NMT_COMMAND = 129;
inline constexpr int DISPID_SET_PARAM_VALUE_BYTES = 130;
inline constexpr int DISPID_GET_SLAVE_NMT_STATE = 131;
std::span<const DispEntry> extensionTable();

// Events of the event interface, by their dispatch ids 1..5.
struct EventEntry {
    int dispid;
    const char* name;
};
std::span<const EventEntry> eventTable();

} // namespace quillon
