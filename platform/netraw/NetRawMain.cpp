// tamsel-netraw IFACE ETHERTYPE: the one program of the tree that holds
// CAP_NET_RAW (a file capability the package sets). It opens a raw
// Ethernet socket on the interface for PROFINET's EtherType, hands it to
// its caller over the Unix socket on descriptor 3 (SCM_RIGHTS) with the
// line "ok", or sends the reason instead, and ends. It takes no other
// EtherType, so the capability serves PROFINET's discovery and nothing
// else; it reads no file and runs nothing.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/RawEthernet.h"

namespace {

constexpr int kChannel = 3;
constexpr unsigned long kProfinetEtherType = 0x8892;

int answer(const std::string& text, int fd) {
    iovec iov{const_cast<char*>(text.data()), text.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    }
    return ::sendmsg(kChannel, &msg, MSG_NOSIGNAL) < 0 ? 1 : (fd >= 0 ? 0 : 1);
}

} // namespace

int main(int argc, char** argv) {
    struct stat st {};
    if (::fstat(kChannel, &st) != 0 || !S_ISSOCK(st.st_mode)) {
        const char* text = "tamsel-netraw: run by the tool, which hands it a Unix socket as descriptor 3\n";
        (void)!::write(2, text, std::strlen(text));
        return 2;
    }
    if (argc != 3)
        return answer("tamsel-netraw: expected an interface and an EtherType", -1);
    char* end = nullptr;
    errno = 0;
    const unsigned long type = std::strtoul(argv[2], &end, 0);
    if (errno != 0 || !end || *end != '\0' || type != kProfinetEtherType)
        return answer(std::string("tamsel-netraw: only the PROFINET EtherType 0x8892 is served, not ") + argv[2], -1);
    const plat::RawEthernetResult r = plat::OpenRawEthernetHere(argv[1], static_cast<uint16_t>(type));
    if (r.fd < 0)
        return answer("tamsel-netraw: " + r.error, -1);
    return answer("ok", r.fd);
}
