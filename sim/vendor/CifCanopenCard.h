// The CANopen master firmware of a simulated CIF board: the board sits on
// the virtual CAN bus (TAMSEL_CANHUB) as the master and does on the bus
// what its mailbox messages ask: SDO transfers (the scan's uploads of
// 0x1000 among them), the node parameter set of one slave, and, once the
// bus parameters follow it, NMT start, node guarding, SYNC and the PDOs of
// that set, with a diagnostics record of what it saw. The card is its own
// small master over the hub's client library.
//
// Messages (rx, tx, ln, nr, a, f, b, e, data): a request carries its
// command in b; its answer keeps b and nr, swaps rx and tx, and has its
// status in f (0 done, 3 SDO abort with the code in d8-d11, 17 no answer
// from the node, 54 unknown command, 55 a bad parameter set).
//
// Threads: a receive thread of the card takes the bus's frames and runs
// its timers; requests come from the library's callers. Answers go to the
// sink the library gives, from either thread, never under the card's lock.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>

namespace simcif {

struct CardMessage {
    uint8_t rx, tx, ln, nr, a, f, b, e;
    uint8_t data[288];
};

class CanopenCard {
public:
    using Sink = std::function<void(const CardMessage&)>;
    // sdoTimeoutMs: how long a node has to answer one SDO frame;
    // database: the card starts with a configuration database.
    CanopenCard(Sink sink, uint32_t sdoTimeoutMs, bool database);
    ~CanopenCard();
    CanopenCard(const CanopenCard&) = delete;
    CanopenCard& operator=(const CanopenCard&) = delete;

    // Takes one mailbox request; its answer (if any) goes to the sink.
    void request(const CardMessage& message);
    // Cold start: the network stops, the node and its set are forgotten;
    // the first one joins the bus.
    void coldStart();
    // The host stops the network communication (no SYNC, guarding, PDOs).
    void stopNetwork();
    bool hasDatabase() const;
    // The process images, laid out by the node parameter set.
    void exchange(const uint8_t* out, size_t outLength, uint8_t* in, size_t inLength);
    // A write into the card's memory (the connection table at 0x2F0).
    void writeMemory(uint16_t offset, const uint8_t* bytes, size_t count);

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

} // namespace simcif
