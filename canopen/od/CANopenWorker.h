// The worker of a CANopen directory, one for both masters: the pass loop,
// the end of the scan, the identity reads, the choice of the slave and its
// data sheet, the reading of every value and, in the running state, the
// window side's reads and writes through SDO request collections.
//
// What a master does on its bus, a subclass supplies through the hooks
// below: the software master's worker (CANopenStartup.cpp) and the master
// card's (canopen/hilscher/CANopenODHilscher.cpp) start their master, scan,
// set up and exchange the process data, supervise the slave and wait
// between passes each in their own way.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "canopen/od/CANopenOD.h"
#include "canopen/od/SdoCollection.h"

namespace plat {
class Clock;
}

class CANopenWorker {
public:
    CANopenWorker(const CANopenWorker&) = delete;
    CANopenWorker& operator=(const CANopenWorker&) = delete;
    virtual ~CANopenWorker() = default;

    // Runs pass after pass until the stop request or a fatal error: 1.
    unsigned run();

protected:
    explicit CANopenWorker(CCANopenOD& od);

    // ----- what the master does -----

    // Hooks the master installs for the loop's time and takes back at its end.
    virtual void attach() {}
    virtual void detach() {}
    // Reports and steps at the start of every pass.
    virtual void beginPass() = 0;
    // State 0: brings the master up.
    virtual void startMaster() = 0;
    // State 1: the master coming up; a master that is up once started has
    // nothing to wait for.
    virtual void waitForMaster() {}
    // State 2: the scan; it ends with scanFinished().
    virtual void busScan() = 0;
    // State 5: what the registry keeps of the chosen slave, the title of the
    // data sheet's file choice, and the identity check of the loaded sheet
    // against the slave (false: refused, with its fatal error).
    virtual void rememberSlave(const CANopenSlave& slave) = 0;
    virtual std::string edsFileTitle(const CANopenSlave& slave) = 0;
    virtual bool confirmIdentity(const CANopenSlave& slave) = 0;
    // State 12: said before the collection is made; then the requests
    // before the value reads start (the value reads among them).
    virtual void announceValueReads() {}
    virtual void addValueReads(CSDOCollection& c) = 0;
    // State 13, every value read: the process data, the supervision and
    // the slave brought up, the running state entered, the collection done
    // with.
    virtual void valuesRead() = 0;
    // State 16: the period of the process data; the supervision of the
    // slave at the start of each pass (false: nothing more in this pass);
    // one exchange of the process data (false: the slave is lost, the
    // running collection is dropped).
    virtual uint32_t runningStepMs() const = 0;
    virtual bool superviseSlave() { return true; }
    virtual bool exchangeProcessData() = 0;
    // A write request whose bytes the model cannot give (unknown size).
    virtual void unknownSize(CCANopenEntry& entry, uint8_t subindex) = 0;
    // The trace line of a DOMAIN transfer (bytes: those of a download), and
    // the buffer a DOMAIN upload is given (0: none of its own, the upload
    // of a plain value).
    virtual void traceDomain(uint8_t direction, uint16_t index, size_t bytes) = 0;
    virtual uint32_t domainUploadBuffer() const = 0;
    // Between two passes.
    virtual void waitForWork() = 0;

    // ----- for the masters -----

    // A collection for the slave; null when the SDO client cannot be set
    // up for it (the collection recorded the fatal error 13).
    static std::unique_ptr<CSDOCollection> newCollection(uint8_t slave);
    bool isFound(uint8_t node) const;
    // The scan's end: the fatal error without a slave, else the identity
    // reads of the slaves found.
    void scanFinished();
    // The answer of the software master to unknownSize: a value whose size
    // the model does not know is never sent as a guess.
    void refuseUnknownSize(CCANopenEntry& entry, uint8_t subindex);

    CCANopenOD& m_od;
    plat::Clock& m_clock;
    std::unique_ptr<CSDOCollection> m_collection;
    std::vector<uint8_t> m_found;
    // The user stopped the scan; scanFinished says so.
    bool m_scanCancelled = false;
    size_t m_identIndex = 0;
    uint32_t m_lastRun = 0;
    bool m_nodeLostReported = false;

private:
    void stateAction();
    void readIdentities();
    void slaveSelected();
    void setupParamQuery();
    void gettingParamValues();
    void running();
    void collectRequests(bool cyclic);
};
