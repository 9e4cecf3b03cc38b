// Debian's Wireshark tools as the independent judge of what went over a
// test's veth pair: dumpcap records a side's interface, tshark decodes
// the file. A frame is in order when tshark decodes it as one of the
// protocols the test allows, finds it neither malformed nor flawed
// (expert information of warning or error), and shows the fields the
// test expects.
#pragma once
#include <string>
#include <vector>

#include "sim/bus/ChildProcess.h"

namespace testenv {

class VethPair;

bool TsharkPresent();

class Capture {
public:
    ~Capture() { stop(); }
    // Records interface (in the pair's side A when inA, else B) into file;
    // empty when recording, else why not.
    std::string start(const VethPair& pair, bool inA, const std::string& interfaceName, const std::string& file);
    // Ends the recording; the file is complete afterwards.
    void stop();
    const std::string& file() const { return m_file; }

private:
    tamsel::hub::ChildProcess m_dumpcap;
    std::string m_file;
    bool m_running = false;
};

// The fields of every frame that passes the display filter, one row per
// frame, "|" between fields as tshark prints them (repeated fields joined
// by ",").
std::vector<std::vector<std::string>> TsharkFields(const std::string& file, const std::string& filter,
                                                   const std::vector<std::string>& fields);
// Every frame that is not in order: "frame N: protocols ...: why" (and
// one line when the file holds no frame at all). The allowed protocol
// stacks are frame.protocols prefixes ("eth:ethertype:pn_rt:pn_dcp").
std::vector<std::string> TsharkProblems(const std::string& file, const std::vector<std::string>& allowedStacks);

} // namespace testenv
