#include "control/dialogs/SerialPorts.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace serialports {
namespace {

// "ttyS10" after "ttyS2": compare the digit runs as numbers.
bool naturalLess(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
            size_t ei = i, ej = j;
            while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei])))
                ++ei;
            while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej])))
                ++ej;
            const std::string na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
            const size_t za = na.find_first_not_of('0'), zb = nb.find_first_not_of('0');
            const std::string ta = za == std::string::npos ? "" : na.substr(za);
            const std::string tb = zb == std::string::npos ? "" : nb.substr(zb);
            if (ta.size() != tb.size())
                return ta.size() < tb.size();
            if (ta != tb)
                return ta < tb;
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j])
            return a[i] < b[j];
        ++i;
        ++j;
    }
    return a.size() - i < b.size() - j;
}

void addMatching(const std::filesystem::path& folder, const std::string& prefix, const std::string& shownFolder,
                 std::vector<std::string>& out) {
    std::error_code ec;
    std::vector<std::string> names;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0)
            names.push_back(name);
        else if (prefix.empty())
            names.push_back(name);
    }
    std::sort(names.begin(), names.end(), naturalLess);
    for (const auto& name : names)
        out.push_back(shownFolder + "/" + name);
}

} // namespace

const std::vector<uint32_t>& Speeds() {
    static const std::vector<uint32_t> speeds{9600, 2400, 4800, 19200, 38400, 57600, 115200};
    return speeds;
}

std::vector<std::string> PresentPorts(const std::string& root) {
    const std::filesystem::path base(root);
    std::vector<std::string> ports;
    for (const char* prefix : {"ttyS", "ttyUSB", "ttyACM"})
        addMatching(base / "dev", prefix, "/dev", ports);
    addMatching(base / "dev/serial/by-id", "", "/dev/serial/by-id", ports);
    return ports;
}

std::string PathOfRemembered(const std::string& remembered) {
    if (remembered.size() > 3 && (remembered.compare(0, 3, "COM") == 0 || remembered.compare(0, 3, "com") == 0)) {
        const std::string digits = remembered.substr(3);
        if (!digits.empty() && digits.size() <= 3 && std::all_of(digits.begin(), digits.end(), [](char c) {
                return std::isdigit(static_cast<unsigned char>(c));
            })) {
            const int n = std::stoi(digits);
            if (n >= 1)
                return "/dev/ttyS" + std::to_string(n - 1);
        }
    }
    return remembered;
}

} // namespace serialports
