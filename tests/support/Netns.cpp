#include "support/Netns.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include "sim/bus/ChildProcess.h"

namespace testenv {

int runCommand(const std::vector<std::string>& argv, std::string* output, int timeoutMs) {
    tamsel::hub::ChildProcess child;
    tamsel::hub::ChildProcess::Options options;
    options.mergeStderr = true;
    std::string error;
    if (!child.start(argv, options, &error)) {
        if (output)
            *output = error;
        return -1;
    }
    while (child.readLine(static_cast<uint32_t>(timeoutMs))) {
    }
    const int status = child.wait(static_cast<uint32_t>(timeoutMs));
    if (output)
        *output = child.output();
    if (status == -1) {
        child.stop();
        return -1;
    }
    return tamsel::hub::ChildProcess::exitCode(status);
}

namespace {

int counter = 0;

std::string firstLine(const std::string& text) {
    const size_t nl = text.find('\n');
    return nl == std::string::npos ? text : text.substr(0, nl);
}

} // namespace

std::string VethPair::create() {
    if (m_made)
        return {};
    if (::geteuid() != 0)
        return "creating network namespaces needs root (CAP_SYS_ADMIN, CAP_NET_ADMIN)";
    const std::string base = "tamsel-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    m_nsA = base + "a";
    m_nsB = base + "b";
    std::string out;
    if (runCommand({"ip", "netns", "add", m_nsA}, &out) != 0)
        return "ip netns add: " + firstLine(out);
    m_made = true; // from here on the destructor cleans up
    if (runCommand({"ip", "netns", "add", m_nsB}, &out) != 0)
        return "ip netns add: " + firstLine(out);
    const std::string noIpv6 = "echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6; "
                               "echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6; true";
    const std::vector<std::vector<std::string>> steps = {
        inA({"sh", "-c", noIpv6}),
        inB({"sh", "-c", noIpv6}),
        {"ip", "-n", m_nsA, "link", "add", kInterfaceA, "type", "veth", "peer", "name", kInterfaceB, "netns", m_nsB},
        {"ip", "-n", m_nsA, "addr", "add", std::string(kAddressA) + "/" + std::to_string(kPrefix), "dev", kInterfaceA},
        {"ip", "-n", m_nsA, "link", "set", kInterfaceA, "up"},
        {"ip", "-n", m_nsB, "link", "set", kInterfaceB, "up"},
        {"ip", "-n", m_nsA, "link", "set", "lo", "up"},
    };
    for (const auto& step : steps)
        if (runCommand(step, &out) != 0)
            return step[0] + " " + step[1] + " " + step[2] + " ...: " + firstLine(out);
    return {};
}

VethPair::~VethPair() {
    leave();
    if (!m_made)
        return;
    runCommand({"ip", "netns", "del", m_nsA});
    runCommand({"ip", "netns", "del", m_nsB});
}

std::vector<std::string> VethPair::inA(const std::vector<std::string>& argv) const {
    std::vector<std::string> out{"ip", "netns", "exec", m_nsA};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

std::vector<std::string> VethPair::inB(const std::vector<std::string>& argv) const {
    std::vector<std::string> out{"ip", "netns", "exec", m_nsB};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

bool VethPair::enterA() {
    if (!m_made)
        return false;
    if (m_home < 0)
        m_home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int ns = ::open(("/var/run/netns/" + m_nsA).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0)
        return false;
    const bool ok = ::setns(ns, CLONE_NEWNET) == 0;
    ::close(ns);
    return ok;
}

void VethPair::leave() {
    if (m_home < 0)
        return;
    ::setns(m_home, CLONE_NEWNET);
    ::close(m_home);
    m_home = -1;
}

} // namespace testenv
