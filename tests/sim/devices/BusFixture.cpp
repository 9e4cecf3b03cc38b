/*
 * Provides the BusTest fixture's plumbing. SetUp starts the hub program, and the helpers launch
 * child programs against that hub's can0 address: the simulated drive, and the npm interop script
 * acting as client or device. Each helper waits for its child's ready or done line before handing
 * it back. npmUnavailable checks for node on PATH and for the installed canopen package. Launch
 * failures are reported with EXPECT rather than ASSERT, so a helper still returns its child, or an
 * empty result, and the test carries on.
 */
#include "BusFixture.h"

#include <sys/stat.h>
#include <unistd.h>

namespace simtest {

namespace {
// Any entry that stat can reach counts, a directory as well as a file.
bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string npmDir() { return testenv::sourceDir() + "/tests/npm"; }

// The machine's own node, found on PATH.
std::string nodeProgram() {
    const char* path = std::getenv("PATH");
    // With PATH unset, the search falls back to /usr/bin and then /bin.
    std::string p = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    // Walks PATH one colon-separated entry at a time. For PATH "/opt/x:/usr/bin" it checks
    // /opt/x/node, then /usr/bin/node. An empty entry, as in "a::b" or a trailing colon, is
    // skipped rather than read as the current directory.
    while (start <= p.size()) {
        size_t colon = p.find(':', start);
        std::string dir = p.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!dir.empty() && ::access((dir + "/node").c_str(), X_OK) == 0)
            return dir + "/node";
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    // Empty when no entry holds an executable node; npmUnavailable reads that as node missing.
    return {};
}
} // namespace

// Decimal digits, as the npm results print them: code(0x05040004) gives "84148228".
std::string code(uint32_t c) { return std::to_string(c); }

void expectHas(const std::vector<std::string>& lines, size_t i, std::initializer_list<std::string> parts) {
    // ASSERT_LT in a void helper returns from the helper only, so the calling test still runs its
    // later checks.
    ASSERT_LT(i, lines.size()) << "missing result line " << i;
    for (const std::string& p : parts)
        EXPECT_NE(lines[i].find(p), std::string::npos) << lines[i] << "\nlacks " << p;
}

void BusTest::SetUp() {
    std::string error;
    // Each helper builds its hub address from m_hub, so the hub has to be running first.
    ASSERT_TRUE(m_hub.start(testenv::binDir() + "/tamsel-canhub", {}, &error)) << error;
}

std::unique_ptr<ChildProcess> BusTest::startDrive(int node, std::vector<std::string> extra) {
    std::vector<std::string> argv = {program(), "--canopen", "--node", std::to_string(node), "--hub", hubAddress()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto child = std::make_unique<ChildProcess>();
    std::string error;
    EXPECT_TRUE(child->start(argv, kHeldInput, &error)) << error;
    // Waits up to 20 s for a line containing ": ready"; on time-out the failure is recorded and
    // the child is still returned.
    auto lines = child->readUntil(": ready", 20000);
    EXPECT_TRUE(lines) << "tamsel-simdrive did not get ready";
    return child;
}

std::string BusTest::npmUnavailable() {
    if (nodeProgram().empty())
        return "node is not installed";
    if (!exists(npmDir() + "/node_modules/canopen/package.json"))
        return "the npm package canopen is not installed in tests/npm (scripts/install-npm.sh installs it; "
               "the npm registry may have been unreachable)";
    return {};
}

std::vector<std::string> BusTest::npmClient(const std::string& ops, int clientId) {
    ChildProcess node;
    std::string error;
    EXPECT_TRUE(node.start({nodeProgram(), npmDir() + "/interop.js", "client", "--hub", hubAddress(), "--id",
                            std::to_string(clientId), "--ops", ops},
                           kHeldInput, &error))
        << error;
    auto lines = node.readUntil("done", 60000);
    EXPECT_TRUE(lines) << "the npm client did not finish";
    if (!lines)
        return {};
    // The last line read is the "done" marker; dropping it leaves only the result lines.
    lines->pop_back();
    // The client has to exit with status 0 within 10 s of finishing.
    EXPECT_EQ(node.wait(10000), 0);
    return *lines;
}

std::unique_ptr<ChildProcess> BusTest::npmDevice(int node, int heartbeatMs, std::vector<std::string> extra) {
    auto child = std::make_unique<ChildProcess>();
    std::string error;
    std::vector<std::string> argv = {
        nodeProgram(), npmDir() + "/interop.js",   "device", "--hub", hubAddress(), "--id", std::to_string(node),
        "--heartbeat", std::to_string(heartbeatMs)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    EXPECT_TRUE(child->start(argv, kHeldInput, &error)) << error;
    EXPECT_TRUE(child->readUntil("ready", 30000)) << "the npm device did not get ready";
    return child;
}

std::unique_ptr<tamsel::hub::HubClient> BusTest::joinBus() {
    auto client = std::make_unique<tamsel::hub::HubClient>();
    tamsel::hub::HubAddress address;
    std::string error;
    // Parses the hub's can0 address and connects a bare client. Failures are only expected, so the
    // caller may get a client that is not connected.
    EXPECT_TRUE(tamsel::hub::HubAddress::parse(hubAddress(), address, &error)) << error;
    EXPECT_TRUE(client->connect(address)) << client->lastError();
    return client;
}

} // namespace simtest
