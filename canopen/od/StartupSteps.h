// The start-up steps the CANopen workers share: the software master's
// worker and the master card's worker scan, read identities, choose the
// slave and read its values in the same way, each with its own transport.
// Each step takes the directory and the collection it works on; texts,
// trace lines and the order of requests are the same for both workers.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "canopen/od/CANopenOD.h"
#include "canopen/od/SdoCollection.h"
#include "settings/Settings.h"

class CANopenStartupSteps {
public:
    // The buffer every plain upload is given.
    static constexpr uint32_t kUploadBuffer = 50;

    static std::string Upper(std::string s);
    // The first four bytes of a transfer, little-endian.
    static uint32_t Le32(const CSDORequest& r);
    // The bytes received, up to the first NUL.
    static std::string AsText(const CSDORequest& r);

    // The guarding failure, reported once: reported is set with it.
    static void ReportNodeLost(CCANopenOD& od, bool& reported);

    // Whether a slave address is remembered from an earlier run.
    static bool HasRememberedSlave(const settings::Remembered& remembered);
    // The remembered slave stands for a scan: it becomes the only slave
    // found and the slave selection follows.
    static void SelectRememberedSlave(CCANopenOD& od, const settings::Remembered& remembered,
                                      std::vector<uint8_t>& found);

    // "Bus Scan. Loop ..." as status text and trace line; the scan's
    // progress counts the node ids of both passes.
    static void ShowPolling(CCANopenOD& od, int pass, uint8_t node, size_t found);
    // The node ids a scan asks: two passes over 1..127.
    static constexpr uint32_t kScanSteps = 2 * 127;
    // Whether the user asked to stop the scan; the slaves found so far are
    // then offered as after a whole scan.
    static bool ScanCancelRequested(CCANopenOD& od);
    // The scan's count ends; a cancelled one says so in the status and trace.
    static void EndScanProgress(CCANopenOD& od, bool cancelled, size_t found);
    // The fatal error and status text of a scan that found no slave.
    static void ReportNoSlaveFound(CCANopenOD& od);

    // Device type, name and the four identity values, then Start.
    static void StartIdentityReads(CSDOCollection& c);
    // Records the identity read of node from a collection that ended with
    // state; false (and the fatal error) when not even the device type
    // came back.
    static bool RecordIdentity(CCANopenOD& od, const CSDOCollection& c, uint8_t state, uint8_t node);
    // Every identity is read: the user is asked to choose.
    static void IdentitiesRead(CCANopenOD& od, const std::vector<uint8_t>& found);

    // A data sheet that could not be loaded: the user's cancellation
    // unless the reader recorded its own failure.
    static void ReportEdsNotLoaded();

    // Uploads of every readable subindex of the entries; with probeMappings
    // the PDO mapping objects are probed up to subindex 64 as well.
    static void AddValueReads(CCANopenOD& od, CSDOCollection& c, bool probeMappings);
    // The device-specific set-up of a KPLX slave.
    static void AddKplxRequests(CSDOCollection& c);
    // Starts the value reads and enters the state that waits for them.
    static void StartValueReads(CCANopenOD& od, CSDOCollection& c);
    // The fatal error of value reads that did not all succeed: the cause
    // recorded, or a text of its own.
    static void ReportValueReadsFailed();
    // Every entry's transfer state back to idle.
    static void ClearTransferStates(CCANopenOD& od);
    // The status text and state of normal operation.
    static void EnterRunning(CCANopenOD& od);
};
