// The process-wide last error: number, text and a sticky fatal flag.
#pragma once
#include <cstdint>
#include <string>

class CError {
public:
    static void SetError(int32_t number, const std::string& text, bool fatal);
    static void Reset();
    static int32_t GetErrNum();
    static bool IsFatal();
    static std::string GetErrText();
    // Increases with every SetError and Reset, so that a polling loop can
    // tell a newly recorded error from one it has already reported.
    static uint32_t GetSerial();
};
