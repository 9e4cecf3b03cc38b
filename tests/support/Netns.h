// Two network namespaces of a test, joined by a veth pair: the tool on
// side A, a simulated PROFINET station on side B. Nothing outside them is
// touched: the pair is made inside A with its far end in B, side A gets
// one address of its own (kAddressA), IPv6 is off in both, and deleting
// the namespaces takes the pair along. Creating them needs root
// (CAP_SYS_ADMIN and CAP_NET_ADMIN); without it the tests skip and say so
// (under CI=true they fail: CI runs as root).
#pragma once
#include <string>
#include <vector>

#include "support/Peer.h"

namespace testenv {

class VethPair {
public:
    static constexpr const char* kInterfaceA = "pna";
    static constexpr const char* kInterfaceB = "pnb";
    static constexpr const char* kAddressA = "10.211.0.1";
    static constexpr int kPrefix = 24;

    VethPair() = default;
    ~VethPair();
    VethPair(const VethPair&) = delete;
    VethPair& operator=(const VethPair&) = delete;

    // Empty when made; else why not.
    std::string create();
    bool made() const { return m_made; }
    const std::string& nsA() const { return m_nsA; }
    const std::string& nsB() const { return m_nsB; }

    // A command line run inside one side.
    std::vector<std::string> inA(const std::vector<std::string>& argv) const;
    std::vector<std::string> inB(const std::vector<std::string>& argv) const;

    // The calling thread, and the threads it starts afterwards, work in A
    // until leave() (or the destructor).
    bool enterA();
    void leave();

private:
    bool m_made = false;
    std::string m_nsA, m_nsB;
    int m_home = -1;
};

// Runs a command to its end, bounded; its exit code (-1: could not run or
// timed out) and its output in *output.
int runCommand(const std::vector<std::string>& argv, std::string* output = nullptr, int timeoutMs = 20000);

} // namespace testenv

// In SetUp or a test: goes on when the pair was made; otherwise skips with
// the reason (fails under CI=true) and returns.
#define REQUIRE_VETH_PAIR(pair)                                                \
    do {                                                                       \
        const std::string whyNot_ = (pair).create();                           \
        if (!whyNot_.empty()) {                                                \
            REQUIRE_PEER(false, "network namespaces unavailable: " + whyNot_); \
        }                                                                      \
    } while (0)
