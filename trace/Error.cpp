#include "trace/Error.h"

#include "trace/Trace.h"

#include <mutex>

namespace {

struct Record {
    std::mutex mutex;
    int32_t number = 0;
    std::string text = "NO ERROR";
    bool fatal = false;
    uint32_t serial = 0;
};

Record& record() {
    // Never destroyed: worker threads may record an error while statics are torn down.
    static Record* r = new Record;
    return *r;
}

} // namespace

void CError::SetError(int32_t number, const std::string& text, bool fatal) {
    Record& r = record();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.number = number;
        if (fatal)
            r.fatal = true; // sticky until Reset
        r.text = r.fatal ? text + " (FATAL) " : text;
        ++r.serial;
    }
    // The text is an argument, never the format: it may hold a percent sign.
    Trace("CError::SetError(): errNum=%d, errText=%s\r\n", static_cast<int>(number), text.c_str());
}

void CError::Reset() {
    Record& r = record();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.number = 0;
    r.text = "NO ERROR";
    r.fatal = false;
    ++r.serial;
}

int32_t CError::GetErrNum() {
    Record& r = record();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.number;
}

bool CError::IsFatal() {
    Record& r = record();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.fatal;
}

std::string CError::GetErrText() {
    Record& r = record();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.text;
}

uint32_t CError::GetSerial() {
    Record& r = record();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.serial;
}
