// A raw Ethernet socket on one interface for one EtherType (PROFINET's
// discovery runs below IP). Opening one needs the capability
// CAP_NET_RAW: a process that has it opens the socket itself; one that
// has not asks the small helper program tamsel-netraw, which holds the
// capability alone and hands the opened socket over a Unix socket. So the
// tool, its hosts and the interpreters that run them never need it.
#pragma once
#include <cstdint>
#include <string>

namespace plat {

struct RawEthernetResult {
    int fd = -1;         // the socket (the caller owns it), -1 when refused
    int ifindex = 0;     // the interface's index
    std::string error;   // why not, for the user: what to do about it
    bool denied = false; // refused for want of the capability
};

// An AF_PACKET socket bound to the interface and EtherType, non-blocking.
RawEthernetResult OpenRawEthernet(const std::string& interfaceName, uint16_t etherType);

// The same, but only by this process itself (the helper's own way, and
// a test's view of what the process may do).
RawEthernetResult OpenRawEthernetHere(const std::string& interfaceName, uint16_t etherType);

// Where the helper program is: $TAMSEL_NETRAW, else tamsel-netraw beside
// the running program, else in a bin/ beside the program's folder.
std::string NetRawHelperPath();

} // namespace plat
