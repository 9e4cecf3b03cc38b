// Run-time commands for a simulated device: lines appended to a control
// file are read once each, in order. A file that shrinks (rewritten from
// the start) is read again from its beginning.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace simdev {

class CanopenSlave;
class Cia402Drive;

class ControlFile {
public:
    explicit ControlFile(std::string path) : m_path(std::move(path)) {}
    const std::string& path() const { return m_path; }
    // Complete lines added since the last call (a line still being
    // written, without its newline, waits for the next call).
    std::vector<std::string> newLines();

    static constexpr uint64_t kMaxChunk = 65536;
    static constexpr size_t kMaxLine = 4096;

private:
    std::string m_path;
    uint64_t m_offset = 0;
    std::string m_partial;
};

// One command line, from the control file or a test:
//   any fault knob ("late 200", "silent", "abort 0x6081=0x06090030", "normal" ...)
//   "emcy CODE [REGISTER [B0 B1 B2 B3 B4]]"   send an emergency message
//   "set INDEX[:SUB] VALUE"                    set a value as the device itself
//                                              (no access check; PDOs notice)
//   "fault CODE"                               the drive (when there is one) goes
//                                              to fault with that emergency code
//   "mode-change slow|refuse|normal", "transition MS"   drive knobs (Cia402Drive::command)
// Empty lines and lines starting with '#' do nothing. False with a message
// for anything not understood.
bool runCommand(CanopenSlave& slave, Cia402Drive* drive, const std::string& line, uint32_t nowMs, std::string& error);

} // namespace simdev
