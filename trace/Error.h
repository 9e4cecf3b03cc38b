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
};
