/*
 * Opens an AF_PACKET socket bound to one interface and EtherType. OpenRawEthernet first tries this
 * process; only when that fails for lack of permission does it fork the helper found by
 * NetRawHelperPath. The helper gets the interface and type as arguments and sends a line of text,
 * with or without a descriptor, over a Unix datagram socketpair read by receiveFd. The parent then
 * reaps the child, killing it if it lingers, and turns the outcome into a RawEthernetResult whose
 * error text tells the user what to do.
 */
#include "platform/RawEthernet.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/Text.h"

namespace plat {

namespace {

std::string dirOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string selfDir() {
    char buf[PATH_MAX];
    // readlink does not terminate the text; one byte is kept free for the terminator, and a
    // failure gives ".".
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    buf[n] = '\0';
    return dirOf(buf);
}

bool executable(const std::string& path) {
    struct stat st {};
    // Both a regular file and executable for this process, so a folder named like the helper is
    // skipped.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string deniedText(const std::string& interfaceName, const std::string& helper, const std::string& why) {
    return format("Raw Ethernet on %s needs the capability CAP_NET_RAW, which this program does not hold; the "
                  "helper %s could not open it either (%s). Install the package, or give the helper the "
                  "capability once: sudo setcap cap_net_raw+ep %s",
                  interfaceName.c_str(), helper.c_str(), why.c_str(), helper.c_str());
}

// Receives one descriptor and one line of text over the socket, bounded.
bool receiveFd(int sock, int& fd, std::string& text, int timeoutMs) {
    // The wait is bounded: a timeout or a poll error returns false without reading.
    pollfd p{sock, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0)
        return false;
    char data[512];
    // One byte is kept free so that data[n] can take the terminator.
    iovec iov{data, sizeof data - 1};
    // Room for exactly one descriptor; MSG_CMSG_CLOEXEC marks the received descriptor
    // close-on-exec.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    if (n <= 0)
        return false;
    data[n] = '\0';
    text.assign(data, static_cast<size_t>(n));
    // Trailing newlines and NULs are dropped: "ok\n" gives "ok".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0'))
        text.pop_back();
    fd = -1;
    // Only an SCM_RIGHTS message carrying exactly one int sets fd; a message with text alone
    // leaves fd at -1.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int)))
            std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
    return true;
}

} // namespace

RawEthernetResult OpenRawEthernetHere(const std::string& interfaceName, uint16_t etherType) {
    RawEthernetResult r;
    // IFNAMSIZ counts the terminator, so a name of that length or longer cannot name an interface.
    if (interfaceName.empty() || interfaceName.size() >= IFNAMSIZ) {
        r.error = "no such network interface: \"" + interfaceName + "\"";
        return r;
    }
    const unsigned index = ::if_nametoindex(interfaceName.c_str());
    if (index == 0) {
        r.error = "no such network interface: " + interfaceName;
        return r;
    }
    r.ifindex = static_cast<int>(index);
    // AF_PACKET takes the protocol in network byte order, hence htons here and in the bind
    // address.
    const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(etherType));
    if (fd < 0) {
        // Only EPERM or EACCES mark a refusal; any other error is returned as it is.
        r.denied = errno == EPERM || errno == EACCES;
        r.error = format("raw socket on %s: %s", interfaceName.c_str(), std::strerror(errno));
        return r;
    }
    sockaddr_ll addr{};
    addr.sll_family = AF_PACKET;
    addr.sll_protocol = htons(etherType);
    addr.sll_ifindex = r.ifindex;
    // Binding limits the socket to this interface index and EtherType.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        r.error = format("raw socket on %s: bind: %s", interfaceName.c_str(), std::strerror(errno));
        ::close(fd);
        return r;
    }
    r.fd = fd;
    return r;
}

std::string NetRawHelperPath() {
    if (const char* env = std::getenv("TAMSEL_NETRAW"); env && *env)
        return env;
    const std::string dir = selfDir();
    // For a program in /opt/t/lib this tries /opt/t/lib/tamsel-netraw, then
    // /opt/t/bin/tamsel-netraw.
    for (const std::string& candidate : {dir + "/tamsel-netraw", dirOf(dir) + "/bin/tamsel-netraw"})
        if (executable(candidate))
            return candidate;
    // Returned even when not executable, so that the error text names the place looked at.
    return dir + "/tamsel-netraw";
}

RawEthernetResult OpenRawEthernet(const std::string& interfaceName, uint16_t etherType) {
    RawEthernetResult here = OpenRawEthernetHere(interfaceName, etherType);
    // An unknown interface or another failure is returned at once; the helper is tried only after
    // a refusal.
    if (here.fd >= 0 || !here.denied)
        return here;
    // Without the capability: the helper opens it and hands it over.
    const std::string helper = NetRawHelperPath();
    RawEthernetResult r;
    r.ifindex = here.ifindex;
    r.denied = true;
    if (!executable(helper)) {
        r.error = deniedText(interfaceName, helper, "it is missing");
        return r;
    }
    int pair[2];
    // A datagram pair delivers the helper's text and its descriptor as one message, which
    // receiveFd reads with a single recvmsg.
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) {
        r.error = format("socketpair: %s", std::strerror(errno));
        return r;
    }
    // Example: EtherType 0x88 is passed as "0x0088".
    const std::string type = format("0x%04x", etherType);
    const pid_t child = ::fork();
    if (child == 0) {
        // The helper talks on descriptor 3, and on nothing else.
        ::dup2(pair[1], 3);
        // Standard input and output go to /dev/null; standard error is left as inherited.
        const int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
        }
        ::execl(helper.c_str(), helper.c_str(), interfaceName.c_str(), type.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pair[1]);
    if (child < 0) {
        ::close(pair[0]);
        r.error = format("fork: %s", std::strerror(errno));
        return r;
    }
    int fd = -1;
    std::string text;
    // Waits up to 5000 ms for the answer.
    const bool got = receiveFd(pair[0], fd, text, 5000);
    ::close(pair[0]);
    // The helper ends right after its answer; a stuck one is ended.
    int status = 0;
    // Up to 100 checks 10 ms apart, about one second, reap the helper so that no zombie is left.
    for (int i = 0; i < 100 && ::waitpid(child, &status, WNOHANG) == 0; ++i)
        ::usleep(10000);
    if (::waitpid(child, &status, WNOHANG) == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    if (!got) {
        r.error = deniedText(interfaceName, helper, "it gave no answer");
        return r;
    }
    if (fd < 0) {
        // Without a descriptor, a message containing the strerror texts of EPERM or EACCES counts
        // as a refusal and gets the setcap advice; any other message is passed on as it is.
        r.denied = text.find("Operation not permitted") != std::string::npos ||
                   text.find("Permission denied") != std::string::npos;
        r.error = r.denied ? deniedText(interfaceName, helper, text) : text;
        return r;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Made non-blocking like the sockets OpenRawEthernetHere opens.
    r.fd = fd;
    r.denied = false;
    return r;
}

} // namespace plat
