// Runs the tamsel-canhub program as a child process on a free port, for
// tests and simulators that need a bus of their own. The hub is stopped
// (SIGTERM, then SIGKILL if it does not end) when the object goes.
#pragma once

#include "sim/bus/ChildProcess.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tamsel::hub {

class HubProcess {
public:
    HubProcess() = default;
    HubProcess(const HubProcess&) = delete;
    HubProcess& operator=(const HubProcess&) = delete;

    // Starts `program` with "--port 0" and the extra arguments, and reads the
    // port from its first line of output. False with *error on failure.
    bool start(const std::string& program, const std::vector<std::string>& args = {}, std::string* error = nullptr,
               uint32_t timeoutMs = 10000);
    // SIGTERM and wait; returns the exit status as waitpid gives it, -1 when
    // nothing ran.
    int stop();

    uint16_t port() const { return m_port; }
    pid_t pid() const { return m_child.pid(); }
    // "127.0.0.1:PORT/BUS", the form TAMSEL_CANHUB takes.
    std::string address(const std::string& bus = "can0") const;

private:
    ChildProcess m_child;
    uint16_t m_port = 0;
};

} // namespace tamsel::hub
