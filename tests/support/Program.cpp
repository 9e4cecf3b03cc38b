#include "support/Program.h"

namespace testenv {

bool Program::start(const std::vector<std::string>& args) {
    tamsel::hub::ChildProcess::Options options;
    options.mergeStderr = true;
    options.termTimeoutMs = 5000;
    return m_child.start(args, options);
}

bool Program::waitFor(const std::string& text, int timeoutMs) {
    return m_child.waitFor(text, static_cast<uint32_t>(timeoutMs > 0 ? timeoutMs : 0));
}

int Program::finish(int timeoutMs) {
    waitFor("\x01never\x01", timeoutMs);
    return stop();
}

std::vector<std::string> Program::results(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& l : lines())
        if (l.rfind(name + " -> ", 0) == 0)
            out.push_back(l.substr(name.size() + 4));
    return out;
}

std::string Program::result(const std::string& name, size_t nth) const {
    const auto all = results(name);
    return nth >= 1 && nth <= all.size() ? all[nth - 1] : "<none>";
}

bool Program::printed(const std::string& text) const { return lineOf(text) >= 0; }

int Program::lineOf(const std::string& text) const {
    for (size_t i = 0; i < lines().size(); ++i)
        if (lines()[i].find(text) != std::string::npos)
            return static_cast<int>(i);
    return -1;
}

std::string Program::all(const std::string& skip) const {
    std::string s;
    for (const auto& l : lines())
        if (skip.empty() || l.find(skip) == std::string::npos)
            s += l + "\n";
    return s;
}

} // namespace testenv
