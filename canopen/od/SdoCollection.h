// A batch of SDO requests to one slave, worked through one after another
// by the CANopen worker: create, add requests, Start, ProcessRequests once
// per loop pass until it answers done (3) or failed (4), delete.
//
// Uploaded values go into the entries of the current directory (g_pOD)
// when it has entries; otherwise they stay in the request buffers for the
// caller (bus scan, identity reads). Failures that only say that an object
// or subindex does not exist are tolerated for the objects where an EDS
// commonly describes more than a slave has.
//
// Threads: only the directory's worker thread uses a collection.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class CODEntry;

inline constexpr uint8_t SDO_DIR_DOWNLOAD = 1;
inline constexpr uint8_t SDO_DIR_UPLOAD = 2;

inline constexpr uint8_t SDO_COLLECTION_COLLECTING = 1;
inline constexpr uint8_t SDO_COLLECTION_RUNNING = 2;
inline constexpr uint8_t SDO_COLLECTION_DONE = 3;
inline constexpr uint8_t SDO_COLLECTION_FAILED = 4;

// The result of a synchronous transfer that failed on the card's side,
// not by an abort of the slave.
inline constexpr uint32_t SDO_CARD_ERROR = 227;

struct CSDORequest {
    uint8_t direction = SDO_DIR_UPLOAD;
    uint16_t index = 0;
    uint8_t subindex = 0;
    uint32_t length = 0;       // bytes to download, or the upload buffer size (a longer value grows it)
    std::vector<uint8_t> data; // max(4, length) bytes
    uint16_t timeoutMs = 0;    // TimeoutFor(index), set when the request is added
    uint32_t resultCode = 0;
    uint32_t received = 0;         // bytes of a completed upload
    bool endsEntryWrite = false;   // a download of an entry's write request
    bool answersEntryRead = false; // an upload of an entry's read request
    uint32_t writeSerial = 0;      // the entry's write count when its bytes (or its read) were taken
    bool mappingProbe = false;     // a look past the described subindices of a PDO mapping object
    bool succeeded = false;        // the transfer ended without an abort
};

class CSDOCollection {
public:
    // For the slave with this node id. When the SDO client cannot be set
    // up for it, error 13 (fatal) is recorded and IsUsable() is false.
    explicit CSDOCollection(uint8_t slave);
    ~CSDOCollection();
    CSDOCollection(const CSDOCollection&) = delete;
    CSDOCollection& operator=(const CSDOCollection&) = delete;

    bool IsUsable() const { return m_usable; }

    // A request whose buffer starts with the four bytes of value.
    void addSDORequest(uint8_t direction, uint16_t index, uint8_t subindex, uint32_t length, uint32_t value);
    // A request whose buffer takes a copy of length bytes of data (when given).
    void addSDORequest(const uint8_t* data, uint32_t length, uint8_t direction, uint16_t index, uint8_t subindex);
    // Marks the last request as the download of an entry's write request
    // whose bytes were taken at this write count (CODEntry::GetWriteSerial):
    // its end clears the request only when no newer value came meanwhile.
    void markLastAsEntryWrite(uint32_t writeSerial);
    // Marks the last request as the upload of an entry's read request taken
    // at this write count: its result is not stored over a value set since.
    void markLastAsEntryRead(uint32_t writeSerial);
    // Marks the last request as a probe of a PDO mapping object beyond the
    // subindices its description names. The probes of one object end at
    // the first that the slave answers with 0x06090011 (no such subindex)
    // beyond the number of mapped objects its subindex 0 reported in this
    // collection: a slave numbers its mapped objects from 1 without gaps,
    // so nothing further out is there. Without a reported number every
    // probe is made.
    void markLastAsMappingProbe();
    // A slave that answered the scan and then misses one time-out is slow,
    // not absent: its requests are sent again like those of a directory
    // that has entries (without this, only those are).
    void retryTimeoutsOfAFoundSlave() { m_retryFoundSlave = true; }

    void Start();
    // One step; 2 running, 3 done, 4 failed.
    uint8_t ProcessRequests();

    uint8_t GetState() const { return m_state; }
    size_t GetRequestCount() const { return m_requests.size(); }
    const CSDORequest& GetRequest(size_t k) const { return *m_requests[k]; }
    // Number of the request being worked on (or that failed).
    uint16_t GetCurrentRequest() const { return m_current; }

    // The slave of the previous collection (255: none); the SDO client is
    // set up again only when the slave changes. Every new CANopen
    // directory sets it back to 255.
    static uint8_t GetLastSlave();
    static void ResetLastSlave();

    // A bus interface whose master does each transfer in one call (a
    // master card): given the slave and the request, it returns 0 (an
    // upload's bytes in data, their number in received), an SDO abort
    // code, or a card error (stored as code 0). While one is set, a
    // collection of any bus interface but the software master's runs its
    // requests through it, one per step.
    using SynchronousTransfer = std::function<uint32_t(uint8_t slave, CSDORequest& request)>;
    static void SetSynchronousTransfer(SynchronousTransfer transfer);

    // SDO block transfer (software master only): a DOMAIN value goes by
    // block transfer while it is on (Options "BlockTransfer", default on)
    // and its slave did not refuse it in this run; an upload no longer
    // than the client's switch threshold then comes the plain way at the
    // server's choice. A slave that aborts a block initiate with
    // 0x05040001 has no block transfer: the request goes again at once
    // the plain way, and so do all its transfers until a new directory
    // forgets the refusal.
    // An upload of another type goes by block transfer too once the value
    // the directory knows is longer than this: from 10 segments on a block
    // upload takes 16 frames and 3 turn-arounds where a segmented one takes
    // 22 and 11, and a text of the default room (50 bytes) stays plain.
    static constexpr uint32_t kBlockUploadAbove = 63;
    static void SetBlockTransfer(bool on);
    static bool BlockTransfer();
    static bool RefusesBlock(uint8_t slave);
    static void ForgetBlockRefusals();

    // The SDO time-out (ms) of every transfer the software master's
    // directory makes, the one place that decides it: each request takes
    // it when it is added and loads it into the stack's client when it
    // starts (the client's own default never applies), and the fast scan
    // waits as long as a poll of 0x1000. Store and restore wait for the
    // slave's flash. The master card's mailbox keeps its own times
    // (CCANopenHilscher: 50 ms through the mailbox, 500 ms a frame in
    // transparent mode). The environment variable TAMSEL_SDO_TIMEOUT_MS
    // can only lengthen it: the test world sets it for runs whose drive is
    // a simulation on a machine too busy to answer within 50 ms.
    static uint16_t TimeoutFor(uint16_t index);
    // The lengthening (ms, 0 for none) that a text of TAMSEL_SDO_TIMEOUT_MS
    // asks for: a whole number up to 60000, anything else is none.
    static uint16_t LongerTimeout(const char* text);
    // The process's lengthening: the environment's, read at the first
    // use; a run within one process (a test's own) sets its own.
    static uint16_t LongerTimeout();
    static void SetLongerTimeout(uint16_t ms);

    // An upload of a directory with entries that timed out is sent again
    // this many times before it counts as failed: one late answer on a
    // busy bus must not end the reading of a whole directory. (The bus
    // scan, without entries, takes silence as the answer at once.) A
    // download that timed out fails at once.
    static constexpr uint8_t kTimeoutRetries = 2;

private:
    uint8_t startCurrent();
    void succeedCurrent();
    static void endTransfer(CODEntry& e, const CSDORequest& r);
    // True when the failure is tolerated and the collection goes on.
    bool failCurrent();
    uint8_t finishIfLast(int traceLevel);
    // After a tolerated failure of the current request: the probes of the
    // same object that need not be made any more, passed over.
    void skipNeedlessProbes(uint32_t abortCode);
    bool retryAfterTimeout();
    bool wantsBlock(const CSDORequest& r) const;
    // The block initiate of the current request was refused: noted for the
    // slave, and true when the request is to go again the plain way.
    bool fallBackFromBlock();
    // Whether the current request failed for want of an answer.
    bool timedOut() const;
    // Tells the running directory whether its slave answered.
    void noteOutcome(bool timedOut) const;

    std::vector<std::unique_ptr<CSDORequest>> m_requests;
    uint8_t m_state = SDO_COLLECTION_COLLECTING;
    uint8_t m_completion = 0; // 0 not started, 1 in progress, 2 succeeded, 3 failed
    uint16_t m_current = 0;
    uint8_t m_slave = 0;
    bool m_usable = true;
    uint8_t m_retries = 0; // of the current request
    bool m_retryFoundSlave = false;
    bool m_block = false; // the current request went by block transfer
};
