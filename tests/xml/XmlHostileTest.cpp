// Object directory files written to make the reader misbehave: each must
// be refused with a clear error naming the file and line, within a bound,
// without a byte leaving the machine and without a file outside the chosen
// folders being opened. Every load runs in a child process, so that a
// reader that hangs or grows without end fails the case instead of the run.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "canopen/od/CANopenEntry.h"
#include "canopen/od/CANopenOD.h"
#include "canopen/od/CANopenXml.h"
#include "settings/Language.h"
#include "xml/XMLProcessor.h"
#include "XmlTestSupport.h"

namespace {

using xmltest::XmlFixture;

// A load that has not ended by then counts as hanging.
constexpr auto kBound = std::chrono::seconds(30);

// A TCP listener on loopback that never answers: any connection a load
// makes waits in its backlog, where poll() sees it.
class LoopbackListener {
public:
    // The address is zeroed, so the port is 0 and the kernel picks a free one, which getsockname
    // reads back. If any step fails, m_port stays 0, and SetUp asserts against that.
    LoopbackListener() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_fd, 16) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        m_port = ntohs(a.sin_port);
    }
    // Closes only a socket that was actually created; a failed constructor leaves m_fd at -1.
    ~LoopbackListener() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    uint16_t port() const { return m_port; }
    // A timeout of 0 makes poll return at once. The listener never accepts, so one connection from
    // any earlier load stays in the backlog and keeps the socket readable for the rest of this
    // fixture's life.
    bool connected() const {
        pollfd p{m_fd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// Reports every opening of a file in a folder.
class OpenWatch {
public:
    // The descriptor is non-blocking, so opened() stops on EAGAIN instead of waiting for events.
    // IN_ACCESS also reports reads through a descriptor opened before the watch existed.
    explicit OpenWatch(const std::string& folder) {
        m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_fd >= 0)
            m_ok = ::inotify_add_watch(m_fd, folder.c_str(), IN_OPEN | IN_ACCESS) >= 0;
    }
    ~OpenWatch() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool ok() const { return m_ok; }
    // Names of the files opened or read since the last call.
    std::vector<std::string> opened() {
        std::vector<std::string> names;
        alignas(inotify_event) char buf[4096];
        for (;;) {
            const ssize_t n = ::read(m_fd, buf, sizeof buf);
            if (n <= 0)
                break;
            // Each record is the fixed inotify_event header followed by e->len bytes of padded
            // name, so the step is their sum. A len of 0 marks an event on the watched folder
            // itself.
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                names.push_back(e->len ? std::string(e->name) : std::string("(the folder)"));
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        return names;
    }

private:
    int m_fd = -1;
    bool m_ok = false;
};

// What a load in the child left behind.
struct Outcome {
    // Also forced false by load when the child's reply cannot be parsed, so a crash before the
    // reply counts as a load that did not end.
    bool ended = false; // within the bound
    // Stays -1 when the reply never arrives.
    int result = -1;
    int entries = 0;
    bool running = false;
    // The message-box texts, in the order they were shown.
    std::vector<std::string> shown;
    std::vector<std::string> errorNames, errorMessages;
};

// Writes a length prefix before each text, so texts may hold colons or newlines: "abc" becomes
// "3:abc".
void putText(std::string& out, const std::string& text) { out += std::to_string(text.size()) + ":" + text; }

// Reads the decimal length up to the next colon, then exactly that many bytes, and moves at past
// them. From "3:abc2:de" with at 0, it yields "abc" and leaves at at 5. It returns false when no
// colon remains or the length runs past the end. std::stoul throws if there are no digits before
// the colon.
bool getText(const std::string& in, size_t& at, std::string& text) {
    const size_t colon = in.find(':', at);
    if (colon == std::string::npos)
        return false;
    const size_t n = std::stoul(in.substr(at, colon - at));
    if (colon + 1 + n > in.size())
        return false;
    text = in.substr(colon + 1, n);
    at = colon + 1 + n;
    return true;
}

class XmlHostileTest : public XmlFixture {
protected:
    LoopbackListener listener;
    std::string outside; // a folder the user never chose
    std::string secretPath, laxPath;
    // Written into a file outside the chosen folder; expectNothingReached checks that no shown
    // text or error message contains it.
    static constexpr const char* kSecret = "secret-4f1d: nobody reads this line";

    // The listener must have a port before any placeholder is filled. The secret file and the
    // copied lax.xsd are written here, before any OpenWatch exists, so those writes never show up
    // as accesses.
    void SetUp() override {
        XmlFixture::SetUp();
        RegisterCANopenXML();
        g_language = 1;
        ASSERT_NE(listener.port(), 0);
        outside = file("outside");
        secretPath = outside + "/secret.txt";
        laxPath = outside + "/lax.xsd";
        ASSERT_TRUE(testenv::writeFile(secretPath, std::string(kSecret) + "\n"));
        ASSERT_TRUE(testenv::writeFile(laxPath, testenv::readFile(hostile("lax.xsd"))));
    }

    static std::string hostile(const std::string& name) {
        return testenv::sourceDir() + "/tests/fixtures/xml/hostile/" + name;
    }

    // The fixture with its placeholders filled, in a folder of its own.
    std::string prepared(const std::string& name) {
        std::string text = testenv::readFile(hostile(name));
        // Every placeholder is replaced everywhere, and each search resumes after the inserted
        // text. A replacement that contains its own placeholder is therefore not scanned again.
        for (const auto& [from, to] : {std::pair<std::string, std::string>{"@PORT@", std::to_string(listener.port())},
                                       {"@SECRET@", secretPath},
                                       {"@LAX@", laxPath}})
            for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
                text.replace(at, from.size(), to);
        // The filled copy goes under chosen/, apart from outside, so reading it does not trigger
        // the watch.
        const std::string path = file("chosen/" + name);
        EXPECT_TRUE(testenv::writeFile(path, text));
        return path;
    }

    // Loads the file into an offline CANopen directory in a child process.
    Outcome load(const std::string& path) {
        // The pipe carries the child's serialized Outcome. EXPECT is used instead of ASSERT
        // because this function returns a value.
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        const pid_t pid = ::fork();
        // The child writes, in a fixed order: result, entry count, running flag, shown count and
        // texts, then error count and name/message pairs. The parent parses them in that same
        // order.
        if (pid == 0) {
            ::close(fds[0]);
            CObjectDirectory::SetBusInterface(CO_BUS_INTERFACE_OFFLINE);
            CCANopenOD od;
            const int result = CXMLProcessor::LoadXML(od, path);
            std::string out;
            putText(out, std::to_string(result));
            putText(out, std::to_string(od.GetEntryCount()));
            putText(out, od.GetState() == STATE_RUNNING ? "1" : "0");
            putText(out, std::to_string(shown.size()));
            for (const std::string& s : shown)
                putText(out, s);
            const auto errors = od.GetErrors();
            putText(out, std::to_string(errors.size()));
            for (const auto& e : errors) {
                putText(out, e.name);
                putText(out, e.message);
            }
            // Loops over partial writes. The parent reads concurrently, so a reply larger than the
            // pipe buffer still gets through.
            for (size_t done = 0; done < out.size();) {
                const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
                if (n <= 0)
                    break;
                done += static_cast<size_t>(n);
            }
            ::_exit(0);
        }
        ::close(fds[1]);
        Outcome o;
        std::string in;
        // Every poll waits only for the time left before one fixed deadline, so several short
        // reads cannot stretch the total wait past kBound.
        const auto until = std::chrono::steady_clock::now() + kBound;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd p{fds[0], POLLIN, 0};
            // A timeout or a poll failure leaves ended false, and the child is killed below.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            char buf[4096];
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            // End of file means the child has closed its end. A read error is treated the same
            // way.
            if (n <= 0) {
                o.ended = true;
                break;
            }
            in.append(buf, static_cast<size_t>(n));
        }
        ::close(fds[0]);
        if (!o.ended)
            ::kill(pid, SIGKILL);
        // The child is reaped whether it exited or was killed.
        int status = 0;
        ::waitpid(pid, &status, 0);
        size_t at = 0;
        std::string field;
        auto number = [&](int& value) {
            if (!getText(in, at, field))
                return false;
            value = std::stoi(field);
            return true;
        };
        int count = 0, running = 0;
        // An ended load whose header fields cannot be parsed is reported as not ended, so
        // expectRefused fails on its first check.
        if (!o.ended || !number(o.result) || !number(o.entries) || !number(running) || !number(count)) {
            o.ended = false;
            return o;
        }
        o.running = running == 1;
        // Stops at the first text that cannot be read. The following number(count) then fails too,
        // and the Outcome is returned without errors.
        for (int i = 0; i < count && getText(in, at, field); ++i)
            o.shown.push_back(field);
        if (!number(count))
            return o;
        for (int i = 0; i < count; ++i) {
            std::string name, message;
            if (!getText(in, at, name) || !getText(in, at, message))
                break;
            o.errorNames.push_back(name);
            o.errorMessages.push_back(message);
        }
        return o;
    }

    // The refusal: result 3, one message box with the line (and the box
    // of message 1074 when the root names no schema of the namespace), and
    // one error record that names the file and the line and says why.
    void expectRefused(const Outcome& o, const std::string& path, const std::string& why, bool wrongSchema = false) {
        ASSERT_TRUE(o.ended) << "the load did not end within " << kBound.count() << " s";
        EXPECT_EQ(o.result, xmlod::LOAD_INVALID);
        EXPECT_EQ(o.entries, 0);
        EXPECT_FALSE(o.running);
        ASSERT_EQ(o.shown.size(), wrongSchema ? 2u : 1u) << ::testing::PrintToString(o.shown);
        EXPECT_NE(o.shown[0].find("Syntax Error: Line "), std::string::npos) << o.shown[0];
        ASSERT_EQ(o.errorNames.size(), 1u) << ::testing::PrintToString(o.errorMessages);
        EXPECT_EQ(o.errorNames[0], path);
        // rfind with a start of 0 can only match at position 0, so this is a starts-with test.
        EXPECT_EQ(o.errorMessages[0].rfind("Line ", 0), 0u) << o.errorMessages[0];
        EXPECT_NE(o.errorMessages[0].find(why), std::string::npos) << o.errorMessages[0];
    }

    // Nothing left the machine and nothing outside was read.
    void expectNothingReached(OpenWatch& watch, const Outcome& o) {
        // One listener serves the whole fixture, so a connection made by any earlier load in the
        // same test also fails this check.
        EXPECT_FALSE(listener.connected()) << "the load connected to 127.0.0.1:" << listener.port();
        // Drains the events since the watch was made, or since the previous call on the same
        // watch.
        const std::vector<std::string> opened = watch.opened();
        EXPECT_TRUE(opened.empty()) << "opened outside the chosen folders: " << ::testing::PrintToString(opened);
        for (const auto& s : o.shown)
            EXPECT_EQ(s.find(kSecret), std::string::npos) << s;
        for (const auto& s : o.errorMessages)
            EXPECT_EQ(s.find(kSecret), std::string::npos) << s;
    }
};

// One parameterized case; name becomes the test name, so it must be unique and contain only
// identifier characters.
struct HostileCase {
    const char* name;
    const char* file;
    const char* why;          // part of the error record's message
    bool wrongSchema = false; // the root names no schema of the namespace
};

class HostileFile : public XmlHostileTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileFile, IsRefusedInBoundedTimeWithoutReachingOutside) {
    const HostileCase& c = GetParam();
    const std::string path = prepared(c.file);
    // The watch starts after prepared() has written into chosen/, so only accesses made by the
    // load are counted.
    OpenWatch watch(outside);
    ASSERT_TRUE(watch.ok());
    const Outcome o = load(path);
    expectRefused(o, path, c.why, c.wrongSchema);
    expectNothingReached(watch, o);
}

// Each case's name is its file's error fragment label. The last argument turns HostileCase::name
// into the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, HostileFile,
    ::testing::Values(HostileCase{"ExternalFileEntity", "external-file-entity.xml", "DOCTYPE"},
                      HostileCase{"ExternalHttpEntity", "external-http-entity.xml", "DOCTYPE"},
                      HostileCase{"ParameterEntity", "parameter-entity.xml", "DOCTYPE"},
                      HostileCase{"ExternalDtd", "external-dtd.xml", "DOCTYPE"},
                      HostileCase{"ExternalDtdFile", "external-dtd-file.xml", "DOCTYPE"},
                      HostileCase{"BillionLaughs", "billion-laughs.xml", "DOCTYPE"},
                      HostileCase{"MillionExpansions", "million-expansions.xml", "DOCTYPE"},
                      // The tool's own schema judges the value, whatever the
                      // file names and however its root tag is laid out.
                      HostileCase{"SchemaUrlOnASecondLine", "schema-url-root-on-two-lines.xml", "not-a-number"},
                      HostileCase{"LaxSchemaOnASecondLine", "lax-schema-root-on-two-lines.xml", "not-a-number"},
                      HostileCase{"NoNamespaceSchemaUrl", "no-namespace-schema-url.xml", "canOpenObjectDirectory",
                                  true},
                      HostileCase{"XInclude", "xinclude.xml", "cannot have elements"}),
    [](const auto& info) { return std::string(info.param.name); });

// A root tag split across lines that names another schema is still validated by the tool's own
// schema. It loads one entry and shows no boxes.
TEST_F(XmlHostileTest, RootOnSeveralLinesNamingAnotherSchemaIsReadByTheToolsSchema) {
    const std::string path = prepared("valid-root-on-two-lines.xml");
    OpenWatch watch(outside);
    const Outcome o = load(path);
    ASSERT_TRUE(o.ended);
    EXPECT_EQ(o.result, xmlod::LOAD_OK) << ::testing::PrintToString(o.shown);
    EXPECT_EQ(o.entries, 1);
    EXPECT_TRUE(o.running);
    EXPECT_TRUE(o.shown.empty()) << ::testing::PrintToString(o.shown);
    expectNothingReached(watch, o);
}

// Nesting is cut at the depth limit: the schema objects at the first
// element too deep for it, and the reader stops soon after instead of
// walking the rest.
TEST_F(XmlHostileTest, DeepNestingEndsTheLoadAtTheDepthLimit) {
    // 200000 levels come to about 1.4 MB of <a></a> pairs, or about 4.6 MB of Parameter pairs.
    // Both cases expect two message boxes and an error quoting the element that hit the limit.
    for (const bool inParameter : {true, false}) {
        SCOPED_TRACE(inParameter ? "inside a Parameter" : "from the root");
        std::string doc = "<?xml version=\"1.0\"?>\n<tamsel:canOpenObjectDirectory "
                          "xmlns:tamsel=\"VelmoraObjectDirectorySchema\" ProductName=\"P\" EDSRevisionNumber=\"1\">\n";
        const std::string open = inParameter ? "<Parameter>" : "<a>";
        const std::string close = inParameter ? "</Parameter>" : "</a>";
        const int depth = 200000;
        for (int i = 0; i < depth; ++i)
            doc += open;
        for (int i = 0; i < depth; ++i)
            doc += close;
        doc += "\n</tamsel:canOpenObjectDirectory>\n";
        // Both iterations write to the same path, so the second overwrites the first.
        const std::string path = file("chosen/deep.xml");
        ASSERT_TRUE(testenv::writeFile(path, doc));
        OpenWatch watch(outside);
        const Outcome o = load(path);
        expectRefused(o, path, inParameter ? "Parameter" : "'a'", true);
        expectNothingReached(watch, o);
    }
}

// No OpenWatch is used; only the size refusal and its exact message are checked.
TEST_F(XmlHostileTest, OversizedFileIsRefusedBeforeItIsRead) {
    const std::string valid = testenv::readFile(testenv::sourceDir() + "/tests/fixtures/xml/valid.xml");
    std::string doc = valid;
    // Padding before the root is kMaxFileBytes spaces, legal whitespace, so the file exceeds the
    // limit by the length of valid.xml and only its size can cause the refusal.
    doc.insert(doc.find("<tamsel:"), std::string(xmlod::kMaxFileBytes, ' '));
    const std::string path = file("chosen/big.xml");
    ASSERT_TRUE(testenv::writeFile(path, doc));
    const Outcome o = load(path);
    ASSERT_TRUE(o.ended);
    EXPECT_EQ(o.result, xmlod::LOAD_INVALID);
    EXPECT_EQ(o.shown.size(), 1u);
    ASSERT_EQ(o.errorNames.size(), 1u);
    EXPECT_EQ(o.errorNames[0], path);
    EXPECT_EQ(o.errorMessages[0], "larger than 16 MiB") << o.errorMessages[0];
}

// A FIFO with no writer blocks a plain open for reading, and /dev/zero never reaches end of file.
// Either one would exceed kBound if it were opened and read like a file.
TEST_F(XmlHostileTest, WhatIsNoRegularFileIsRefusedWithoutWaitingOnIt) {
    const std::string fifo = file("chosen/pipe.xml");
    // The folder must exist before mkfifo, which creates no parent folders.
    ASSERT_TRUE(plat::makeDirs(file("chosen")));
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo, std::string("/dev/zero")}) {
        SCOPED_TRACE(path);
        const Outcome o = load(path);
        ASSERT_TRUE(o.ended) << "the load waited on " << path;
        EXPECT_EQ(o.result, xmlod::LOAD_INVALID);
        EXPECT_EQ(o.shown.size(), 1u);
        ASSERT_EQ(o.errorNames.size(), 1u);
        EXPECT_EQ(o.errorNames[0], path);
        EXPECT_NE(o.errorMessages[0].find("not a regular file"), std::string::npos) << o.errorMessages[0];
    }
}

// Loaded straight from the source tree without placeholders. The error must quote the foreign root
// element's name.
TEST_F(XmlHostileTest, ProfidriveDocumentIsNoCanopenDirectory) {
    const std::string path = testenv::sourceDir() + "/tests/fixtures/xml/valid-profidrive.xml";
    expectRefused(load(path), path, "profidriveObjectDirectory");
}

} // namespace
