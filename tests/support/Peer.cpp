#include "support/Peer.h"

#include <cstdlib>
#include <strings.h>
#include <unistd.h>

namespace testenv {

PeerVerdict peerVerdict(bool present, const char* ciValue) {
    if (present)
        return PeerVerdict::Run;
    bool ci = ciValue && (::strcasecmp(ciValue, "true") == 0 || std::string(ciValue) == "1");
    return ci ? PeerVerdict::Fail : PeerVerdict::Skip;
}

PeerVerdict peerVerdict(bool present) { return peerVerdict(present, std::getenv("CI")); }

std::string programOnPath(const std::string& name) {
    const char* env = std::getenv("PATH");
    const std::string path = env ? env : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= path.size()) {
        const size_t colon = path.find(':', start);
        const std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0)
            return dir + "/" + name;
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    return {};
}

} // namespace testenv
