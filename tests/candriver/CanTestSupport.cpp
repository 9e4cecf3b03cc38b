#include "CanTestSupport.h"

#include "platform/Paths.h"
#include "platform/Profile.h"

#include <dirent.h>
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

namespace cantest {

int RecordingPrompts::messageBox(const std::string& text, const std::string& caption, unsigned type) {
    boxes.push_back({text, caption, type});
    return (type & plat::MB_TYPEMASK) == plat::MB_YESNO ? plat::IDYES : plat::IDOK;
}

size_t RecordingPrompts::count(const std::string& fragment) const {
    size_t n = 0;
    for (const auto& b : boxes)
        if (b.text.find(fragment) != std::string::npos)
            ++n;
    return n;
}

GtalApi GtalApi::linked() {
    return GtalApi{
        &gtalSetInterface, &gtalTestDriver,          &gtalBoardInit,   &gtalShutDown,       &gtalDriverType,
        &gtalDriverName,   &gtalInterfaceTypeName,   &gtalGetVersion,  &gtalLock,           &gtalLockPort,
        &gtalUnlock,       &gtalSetAcceptanceFilter, &gtalMeasureInit, &gtalMeasureInitBtr, &gtalMeasureStart,
        &gtalMeasureStop,  &gtalSendMessage,         &gtalGetMessage,  &gtalError,          &talBoardInit,
        &talMeasureInit};
}

bool GtalApi::bind(void* h, GtalApi& api) {
    auto b = [h](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(h, name));
        return fn != nullptr;
    };
    return b(api.setInterface, "gtalSetInterface") && b(api.testDriver, "gtalTestDriver") &&
           b(api.boardInit, "gtalBoardInit") && b(api.shutDown, "gtalShutDown") &&
           b(api.driverType, "gtalDriverType") && b(api.driverName, "gtalDriverName") &&
           b(api.interfaceTypeName, "gtalInterfaceTypeName") && b(api.getVersion, "gtalGetVersion") &&
           b(api.lock, "gtalLock") && b(api.lockPort, "gtalLockPort") && b(api.unlock, "gtalUnlock") &&
           b(api.setAcceptanceFilter, "gtalSetAcceptanceFilter") && b(api.measureInit, "gtalMeasureInit") &&
           b(api.measureInitBtr, "gtalMeasureInitBtr") && b(api.measureStart, "gtalMeasureStart") &&
           b(api.measureStop, "gtalMeasureStop") && b(api.sendMessage, "gtalSendMessage") &&
           b(api.getMessage, "gtalGetMessage") && b(api.error, "gtalError") && b(api.talBoardInitFn, "talBoardInit") &&
           b(api.talMeasureInitFn, "talMeasureInit");
}

LoadedLib::LoadedLib(const std::string& path, bool keep) : m_keep(keep) {
    m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_handle)
        m_error = dlerror();
}

LoadedLib::~LoadedLib() {
    if (m_handle && !m_keep)
        dlclose(m_handle);
}

void CanTest::SetUp() {
    plat::setPrompts(&m_prompts);
    plat::makeDirs(plat::windowsDir());
}

void CanTest::TearDown() {
    // What a test left initialised is shut down before the hub goes: the
    // current back-end, and any other whose latch a gtalSetInterface left
    // standing (it unloads nothing, so the latch would answer the next
    // test's initialisation for this test's library). With no library
    // named, only a latched back-end initialises.
    gtalShutDown();
    gtalSetInterface("", "", 0);
    for (int i = 0; i < 16 && gtalBoardInit(); ++i)
        gtalShutDown();
    plat::setPrompts(nullptr);
    m_hub.stop();
}

std::string CanTest::iniPath() const { return plat::ProfileFile::inWindowsDir("DUZUVA.INI"); }

void CanTest::writeIni(const std::string& section, const std::string& key, const std::string& value) {
    ASSERT_TRUE(plat::ProfileFile(iniPath()).writeString(section, key, value));
}

std::string CanTest::readIni(const std::string& section, const std::string& key) const {
    return plat::ProfileFile(iniPath()).getString(section, key, "<none>");
}

bool CanTest::startHub() {
    std::string error;
    if (!m_hub.start(testenv::binDir() + "/tamsel-canhub", {}, &error)) {
        ADD_FAILURE() << "hub: " << error;
        return false;
    }
    m_hubEnv.emplace("TAMSEL_CANHUB", m_hub.address());
    return true;
}

std::unique_ptr<tamsel::hub::HubClient> CanTest::peer(uint32_t bitRate) {
    auto c = std::make_unique<tamsel::hub::HubClient>();
    tamsel::hub::HubAddress a;
    EXPECT_TRUE(tamsel::hub::HubAddress::parse(m_hub.address(), a));
    EXPECT_TRUE(c->connect(a, 5000)) << c->lastError();
    if (bitRate) {
        EXPECT_TRUE(c->setBitrate(bitRate));
    }
    return c;
}

std::string CanTest::copyOf(const std::string& path, const std::string& newName) {
    std::string target = m_env.dir().file(newName);
    std::filesystem::copy_file(path, target, std::filesystem::copy_options::overwrite_existing);
    return target;
}

bool eventually(const std::function<bool()>& done, int boundMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (std::chrono::steady_clock::now() < end) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

namespace {
// The names of this process's threads.
std::vector<std::string> threadNames() {
    std::vector<std::string> names;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(testenv::readFile(std::string("/proc/self/task/") + e->d_name + "/comm"));
        closedir(d);
    }
    return names;
}
} // namespace

size_t threadCount() { return threadNames().size(); }

size_t threadsNamed(const std::string& prefix) {
    size_t n = 0;
    for (const std::string& name : threadNames())
        n += name.rfind(prefix, 0) == 0;
    return n;
}

Flood::Flood(tamsel::hub::HubClient& sender, std::function<CanMessage(uint32_t)> frameOf)
    : m_thread([this, &sender, frameOf = std::move(frameOf)] {
          uint32_t i = 0;
          while (!m_stop) {
              sender.send(frameOf(i++));
              std::this_thread::sleep_for(std::chrono::microseconds(100));
          }
      }) {}

void Flood::stop() {
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

bool receiveWithin(const std::function<int32_t(CanMessage*)>& get, CanMessage& out, int boundMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (std::chrono::steady_clock::now() < end) {
        if (get(&out))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

CanMessage frame(uint32_t id, std::vector<uint8_t> data, bool rtr, uint16_t dlc) {
    CanMessage m{};
    m.id = id;
    m.rtr = rtr ? 1 : 0;
    m.dlc = dlc == 0xFFFF ? static_cast<uint16_t>(data.size()) : dlc;
    if (!data.empty())
        std::memcpy(m.data, data.data(), std::min<size_t>(data.size(), 8));
    return m;
}

bool sameFrame(const CanMessage& a, const CanMessage& b) {
    if (a.id != b.id || a.rtr != b.rtr || (a.dlc & 0xFF) != (b.dlc & 0xFF))
        return false;
    return a.rtr || std::memcmp(a.data, b.data, std::min<size_t>(a.dlc & 0xFF, 8)) == 0;
}

std::string describe(const CanMessage& m) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "id=%08x rtr=%u dlc=%u data=%02x%02x%02x%02x%02x%02x%02x%02x", m.id, m.rtr, m.dlc,
                  m.data[0], m.data[1], m.data[2], m.data[3], m.data[4], m.data[5], m.data[6], m.data[7]);
    return buf;
}

} // namespace cantest
