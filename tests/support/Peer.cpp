#include "support/Peer.h"

#include <cstdlib>
#include <strings.h>

namespace testenv {

PeerVerdict peerVerdict(bool present, const char* ciValue) {
    if (present)
        return PeerVerdict::Run;
    bool ci = ciValue && (::strcasecmp(ciValue, "true") == 0 || std::string(ciValue) == "1");
    return ci ? PeerVerdict::Fail : PeerVerdict::Skip;
}

PeerVerdict peerVerdict(bool present) { return peerVerdict(present, std::getenv("CI")); }

} // namespace testenv
