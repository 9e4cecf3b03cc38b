// The Ethernet side of PROFINET's discovery: whole frames out and in on
// one interface. RawL2Port is the raw socket (platform/RawEthernet.h);
// tests put a scripted port in its place.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace profinet {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;

inline constexpr uint16_t kEtherTypeProfinet = 0x8892;
inline constexpr uint16_t kEtherTypeVlan = 0x8100;

class L2Port {
public:
    virtual ~L2Port() = default;
    // One frame from its destination address on; false when it did not go.
    virtual bool Send(const Bytes& frame) = 0;
    // The next frame that arrived for this port's EtherType, waiting at
    // most timeoutMs; nothing when none came.
    virtual std::optional<Bytes> Receive(uint32_t timeoutMs) = 0;
    // The interface's own hardware address (the source of every frame).
    virtual Mac Address() const = 0;
};

class RawL2Port final : public L2Port {
public:
    // Opens the interface for PROFINET frames (through the helper when
    // this process lacks the capability); nullptr with the reason in error,
    // and denied set when the capability was missing.
    static std::unique_ptr<RawL2Port> Open(const std::string& interfaceName, std::string& error,
                                           bool* denied = nullptr);
    ~RawL2Port() override;

    bool Send(const Bytes& frame) override;
    std::optional<Bytes> Receive(uint32_t timeoutMs) override;
    Mac Address() const override { return m_mac; }
    const std::string& Name() const { return m_name; }

private:
    RawL2Port(int fd, int ifindex, Mac mac, std::string name);
    int m_fd;
    int m_ifindex;
    Mac m_mac;
    std::string m_name;
};

} // namespace profinet
