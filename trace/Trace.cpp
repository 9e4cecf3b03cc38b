#include "trace/Trace.h"

#include "platform/Text.h"
#include "trace/Error.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

const char* causeName(int cause) {
    static const char* const names[] = {
        "none",         "generic",          "fileNotFound",     "badPath",       "tooManyOpenFiles",
        "accessDenied", "invalidFile",      "removeCurrentDir", "driectoryFull", "badSeek",
        "hardIO",       "sharingViolation", "lockViolation",    "diskFull",      "endOfFile",
    };
    if (cause < 0 || cause >= static_cast<int>(sizeof names / sizeof names[0]))
        return "";
    return names[cause];
}

// The file-exception causes of the system the trace format comes from.
int causeOfErrno(int err) {
    switch (err) {
    case ENOENT: // with O_CREAT only a missing folder gives this
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
        return 3; // badPath
    case EMFILE:
    case ENFILE:
        return 4; // tooManyOpenFiles
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:  // opening a folder for writing is refused as access there
        return 5; // accessDenied
    case EWOULDBLOCK:
        return 11; // sharingViolation
    case ENOSPC:
    case EDQUOT:
        return 13; // diskFull
    default:
        return 1; // generic
    }
}

// The file was written in text mode: each LF byte is stored as CR LF,
// whatever comes before it. Returns the bytes the file grew by.
size_t writeTextMode(FILE* f, const std::string& s) {
    std::string out;
    out.reserve(s.size() + 16);
    for (char c : s) {
        if (c == '\n')
            out.push_back('\r');
        out.push_back(c);
    }
    std::fwrite(out.data(), 1, out.size(), f);
    return out.size();
}

// "Wed Jan 02 02:03:55 1980": the classic 24-character form, with C names
// whatever the user's locale is.
std::string startTime() {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return plat::format("%s %s %02d %02d:%02d:%02d %d", days[tm.tm_wday % 7], months[tm.tm_mon % 12], tm.tm_mday,
                        tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
}

// The process-wide log keeps one clock for life; this lets a test swap
// the time source behind it.
class SwitchableClock final : public plat::Clock {
public:
    uint32_t tickMs() override { return target().tickMs(); }
    void sleepMs(uint32_t ms) override { target().sleepMs(ms); }
    void sleepUs(uint32_t us) override { target().sleepUs(us); }
    bool idleFor(uint32_t ms, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 const Ready& ready) override {
        return target().idleFor(ms, lock, cv, ready);
    }
    bool waitFor(uint32_t ms, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 const Ready& ready) override {
        return target().waitFor(ms, lock, cv, ready);
    }
    void set(plat::Clock* clock) { m_target.store(clock); }

private:
    plat::Clock& target() {
        plat::Clock* c = m_target.load();
        return c ? *c : plat::systemClock();
    }
    std::atomic<plat::Clock*> m_target{nullptr};
};

SwitchableClock& switchableClock() {
    static SwitchableClock* clock = new SwitchableClock;
    return *clock;
}

} // namespace

CTraceLog::CTraceLog(plat::Clock& clock) : m_clock(clock) {}

CTraceLog::~CTraceLog() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_file) {
        m_open.store(false);
        std::fclose(m_file); // also releases the lock held on it
        m_file = nullptr;
        m_lockFd = -1;
    }
}

void CTraceLog::SetTraceLevel(uint8_t level) { m_level.store(level); }

uint8_t CTraceLog::GetTraceLevel() const { return m_level.load(); }

bool CTraceLog::create(const std::string& path, int& cause) {
    cause = 0;
    // Not truncated yet: the file may belong to another process's run.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        cause = causeOfErrno(errno);
        return false;
    }
    // Another process writing this file holds the lock: the sharing
    // violation of the system this comes from.
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        cause = causeOfErrno(errno);
        ::close(fd);
        return false;
    }
    if (ftruncate(fd, 0) != 0) {
        cause = causeOfErrno(errno);
        ::close(fd);
        return false;
    }
    FILE* f = fdopen(fd, "wb");
    if (!f) {
        cause = causeOfErrno(errno);
        ::close(fd);
        return false;
    }
    m_file = f;
    m_lockFd = fd;
    m_filePath = path;
    m_open.store(true);
    m_size = writeTextMode(m_file, "\n******** START TRACE. Startzeit: " + startTime() + "\n\n");
    std::fflush(m_file);
    return true;
}

void CTraceLog::rotate() {
    const std::string kept = m_filePath + ".1";
    std::string failed;
    int cause = 0;
    if (::rename(m_filePath.c_str(), kept.c_str()) != 0) {
        cause = causeOfErrno(errno);
        failed = "Umbenennen in " + kept;
    } else {
        // The lock travels with the renamed file; the fresh one needs its own.
        int fd = ::open(m_filePath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        FILE* f = nullptr;
        if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 && ftruncate(fd, 0) == 0)
            f = fdopen(fd, "wb");
        if (f) {
            std::fclose(m_file);
            m_file = f;
            m_lockFd = fd;
            m_size = 0;
            return;
        }
        cause = causeOfErrno(errno);
        if (fd >= 0)
            ::close(fd);
        // Lines go on in the renamed file: emptied like an unrenamed one.
        failed = "Erstellung von " + m_filePath;
        m_filePath = kept;
    }
    // Keeping the trace bounded wins over keeping its older lines.
    std::fflush(m_file);
    if (ftruncate(fileno(m_file), 0) == 0) {
        std::rewind(m_file);
        m_size = 0;
    }
    if (m_rotationFailed)
        return;
    m_rotationFailed = true;
    const std::string line =
        plat::format("\r\nCTraceLog: %s fehlgeschlagen. Cause = 0x%04x (%s); die Trace-Datei wird geleert",
                     failed.c_str(), static_cast<unsigned>(cause), causeName(cause));
    m_size += writeTextMode(m_file, GetTimestamp() + " : " + line + "\n");
    std::fflush(m_file);
}

void CTraceLog::SetMaxBytes(uint64_t maxBytes) { m_maxBytes.store(maxBytes); }

uint64_t CTraceLog::MaxBytes() const { return m_maxBytes.load(); }

void CTraceLog::OpenTrace(const std::string& path, uint64_t maxBytes) {
    SetMaxBytes(maxBytes);
    std::string message;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_file)
            return;
        int cause = 0;
        if (create(path, cause))
            return;
        message = plat::format("Erstellung der Trace-Datei %s fehlgeschlagen. Cause = 0x%04x (%s)", path.c_str(),
                               static_cast<unsigned>(cause), causeName(cause));
        if (cause == 11) {
            int second = 0;
            if (create(path + "_2", second))
                return;
        }
    }
    // Outside the lock: recording the error writes a trace line itself.
    CError::SetError(1, message, true);
}

bool CTraceLog::IsOpen() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_file != nullptr;
}

std::string CTraceLog::FilePath() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_file ? m_filePath : std::string();
}

void CTraceLog::Trace(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    TraceV(fmt, args);
    va_end(args);
}

void CTraceLog::TraceV(const char* fmt, va_list args) {
    // Without a file (every host-driven run) a line costs no formatting.
    if (!m_open.load())
        return;
    std::string message = plat::vformat(fmt, args);

    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_file || message == m_lastLine)
        return;
    m_size += writeTextMode(m_file, GetTimestamp() + " : " + message + "\n");
    std::fflush(m_file);
    m_lastLine = std::move(message);
    const uint64_t max = m_maxBytes.load();
    if (max != 0 && m_size >= max)
        rotate();
}

uint32_t CTraceLog::GetElapsedMs() { return m_clock.tickMs() - m_origin.load(); }

std::string CTraceLog::GetTimestamp() {
    const uint32_t elapsed = GetElapsedMs();
    return plat::format("%02u:%02u:%03u", elapsed / 60000u, (elapsed / 1000u) % 60u, elapsed % 1000u);
}

uint32_t CTraceLog::GetElapsedSeconds() { return GetElapsedMs() / 1000u; }

void CTraceLog::StartClock() {
    uint32_t expected = 0;
    uint32_t now = m_clock.tickMs();
    // 0 means "not yet taken": a tick of exactly 0 is stored as 1.
    m_origin.compare_exchange_strong(expected, now ? now : 1u);
}

CTraceLog& traceLog() {
    // Never destroyed: the file stays open until the process ends, and late
    // trace lines from worker threads must still find the log.
    static CTraceLog* log = new CTraceLog(switchableClock());
    return *log;
}

void SetTraceClock(plat::Clock* clock) { switchableClock().set(clock); }

void SetTraceLevel(uint8_t level) { traceLog().SetTraceLevel(level); }
uint8_t GetTraceLevel() { return traceLog().GetTraceLevel(); }
void OpenTrace(const std::string& path, uint64_t maxBytes) { traceLog().OpenTrace(path, maxBytes); }

void Trace(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    traceLog().TraceV(fmt, args);
    va_end(args);
}

std::string GetTimestamp() { return traceLog().GetTimestamp(); }
uint32_t GetElapsedSeconds() { return traceLog().GetElapsedSeconds(); }
void StartClock() { traceLog().StartClock(); }

std::string HexDump(const std::string& title, const uint8_t* bytes, size_t count) {
    std::string out = "\r\n" + title + "\r\n";
    out.reserve(out.size() + count * 3 + count / 16 * 2);
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < count; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
        out.push_back(' ');
        if ((i + 1) % 16 == 0)
            out += "\r\n";
    }
    return out;
}

uint16_t Swap16(uint16_t value) { return static_cast<uint16_t>((value >> 8) | (value << 8)); }

uint32_t Swap32(uint32_t value) {
    return (value >> 24) | ((value >> 8) & 0x0000FF00u) | ((value << 8) & 0x00FF0000u) | (value << 24);
}

const char* TraceFileName(uint8_t busInterface) {
    switch (busInterface) {
    case 1:
        return "\\ProfidriveOFFLINE.log";
    case 2:
        return "\\ProfibusDPM1.log";
    case 3:
        return "\\ProfibusDP.log";
    case 4:
        return "\\Profibus_Siemens_DPM2.log";
    case 5:
        return "\\ProfibusDPifak.log";
    case 6:
        return "\\CANopenOFFLINE.log";
    case 7:
        return "\\CANopen_PCAN.log";
    case 8:
        return "\\CANopen_Hilscher.log";
    case 9:
        return "\\PROFIdrive_RS232.log";
    case 10:
        return "\\PROFIdrive_PROFINET.log";
    default:
        return "";
    }
}
