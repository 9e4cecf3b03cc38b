// What went over a test's veth pair, and Debian's tshark as the
// independent judge of it. The recorder is a packet socket of ours on one
// side's interface that writes every frame, both directions, into a pcap
// file; tshark decodes the file. (dumpcap was the recorder first: on this
// kernel its ring sometimes stops handing frames over in the middle of a
// run, so frames were missing from the file under load.) A frame is in
// order when tshark decodes it as one of the protocols the test allows,
// finds it neither malformed nor flawed (expert information of warning or
// error), and shows the fields the test expects.
#pragma once
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace testenv {

class VethPair;

bool TsharkPresent();

class Capture {
public:
    Capture() = default;
    ~Capture() { stop(); }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    // Records interface (in the pair's side A when inA, else B) into file;
    // empty when recording, else why not. Every frame that passes the
    // interface after the return is in the file.
    std::string start(const VethPair& pair, bool inA, const std::string& interfaceName, const std::string& file);
    // Ends the recording; the file holds every frame the test saw go
    // over the interface before the call.
    void stop();
    const std::string& file() const { return m_file; }
    // The count of frames recorded, and any the kernel dropped.
    std::string log() const { return m_log; }

private:
    void record();
    bool takeOne();

    std::string m_file;
    std::string m_log;
    std::FILE* m_out = nullptr;
    int m_fd = -1;
    unsigned m_frames = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The fields of every frame that passes the display filter, one row per
// frame, "|" between fields as tshark prints them (repeated fields joined
// by ","). WireGuard's heuristic is off: it would take DCE/RPC over UDP;
// the heuristics come before the UDP port table, whose entries in the
// ephemeral range would take a client's datagrams.
std::vector<std::vector<std::string>> TsharkFields(const std::string& file, const std::string& filter,
                                                   const std::vector<std::string>& fields);
// The bytes under a field as hex ("0006"), each occurrence in every frame
// that passes the filter: for fields tshark shows as a text of its own
// and so prints no value for (PNIO's ARType).
std::vector<std::string> TsharkRawValues(const std::string& file, const std::string& filter, const std::string& field);
// Every frame that is not in order: "frame N: protocols ...: why" (and
// one line when the file holds no frame at all). The allowed protocol
// stacks are frame.protocols prefixes ("eth:ethertype:pn_rt:pn_dcp").
std::vector<std::string> TsharkProblems(const std::string& file, const std::vector<std::string>& allowedStacks);

} // namespace testenv
