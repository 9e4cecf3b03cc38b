// A log of every CAN frame the master hands to its port or reads from it,
// in the text form of the Linux can-utils' "candump -L", which python-can
// and the can-utils themselves read back:
//
//   (1700000000.123456) can0 123#11223344
//   (1700000000.123789) can0 701#R
//
// Time stamps are the wall-clock time the frame was handed over or read.
#pragma once
#include <cstdio>
#include <string>

#include "candriver/CanMessage.h"

namespace canopen {

class BusLog {
public:
    BusLog() = default;
    ~BusLog();
    BusLog(const BusLog&) = delete;
    BusLog& operator=(const BusLog&) = delete;

    // Creates (or empties) the file; false when it cannot be written.
    bool open(const std::string& path, std::string channel = "can0");
    bool isOpen() const { return m_file != nullptr; }
    void close();

    // One line; nothing when the log is not open.
    void write(const CanMessage& message);

    // The line of one frame at this time (seconds since the epoch, and
    // microseconds), without its line feed.
    static std::string line(const CanMessage& message, long long seconds, long microseconds,
                            const std::string& channel = "can0");

    // The log of a trace file: its name with ".candump.log" in place of
    // a final ".log" (appended when it has none).
    static std::string pathBeside(const std::string& tracePath);

private:
    std::FILE* m_file = nullptr;
    std::string m_channel;
};

} // namespace canopen
