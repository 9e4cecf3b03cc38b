#include "support/Capture.h"

#include <csignal>
#include <sstream>
#include <unistd.h>

#include "support/Netns.h"

namespace testenv {

namespace {

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::string item;
    std::istringstream in(text);
    while (std::getline(in, item, sep))
        out.push_back(item);
    if (!text.empty() && text.back() == sep)
        out.emplace_back();
    return out;
}

std::vector<std::string> tsharkLines(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"tshark"};
    argv.insert(argv.end(), args.begin(), args.end());
    tamsel::hub::ChildProcess child;
    if (!child.start(argv))
        return {};
    std::vector<std::string> lines;
    while (auto line = child.readLine(60000))
        lines.push_back(*line);
    child.wait(10000);
    return lines;
}

} // namespace

bool TsharkPresent() {
    return ::access("/usr/bin/tshark", X_OK) == 0 && ::access("/usr/bin/dumpcap", X_OK) == 0;
}

std::string Capture::start(const VethPair& pair, bool inA, const std::string& interfaceName, const std::string& file) {
    m_file = file;
    tamsel::hub::ChildProcess::Options options;
    options.mergeStderr = true;
    options.termTimeoutMs = 5000;
    const std::vector<std::string> argv{"dumpcap", "-i", interfaceName, "-w", file};
    std::string error;
    if (!m_dumpcap.start(inA ? pair.inA(argv) : pair.inB(argv), options, &error))
        return "dumpcap: " + error;
    // dumpcap says so once it records.
    if (!m_dumpcap.waitFor("Capturing on", 10000)) {
        const std::string out = m_dumpcap.output();
        m_dumpcap.stop();
        return "dumpcap did not start: " + out;
    }
    m_running = true;
    return {};
}

void Capture::stop() {
    if (!m_running)
        return;
    m_running = false;
    // SIGINT lets dumpcap finish its file.
    m_dumpcap.signal(SIGINT);
    m_dumpcap.wait(10000);
    m_dumpcap.stop();
}

std::vector<std::vector<std::string>> TsharkFields(const std::string& file, const std::string& filter,
                                                   const std::vector<std::string>& fields) {
    std::vector<std::string> args{"-r", file, "-T", "fields", "-E", "separator=|", "-E", "aggregator=,"};
    if (!filter.empty()) {
        args.push_back("-Y");
        args.push_back(filter);
    }
    for (const std::string& f : fields) {
        args.push_back("-e");
        args.push_back(f);
    }
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : tsharkLines(args)) {
        // tshark's own remarks (running as root) are not rows.
        if (line.rfind("Running as user", 0) == 0)
            continue;
        std::vector<std::string> row = split(line, '|');
        row.resize(fields.size());
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<std::string> TsharkProblems(const std::string& file, const std::vector<std::string>& allowedStacks) {
    std::vector<std::string> problems;
    const auto rows = TsharkFields(file, "", {"frame.number", "frame.protocols", "_ws.malformed",
                                              "_ws.expert.severity", "_ws.expert.message"});
    if (rows.empty())
        problems.push_back("no frame at all in " + file);
    for (const auto& row : rows) {
        const std::string& stack = row[1];
        bool allowed = false;
        for (const std::string& a : allowedStacks)
            if (stack.rfind(a, 0) == 0)
                allowed = true;
        std::string why;
        if (!allowed)
            why = "not an allowed protocol";
        else if (!row[2].empty() || stack.find("_ws.malformed") != std::string::npos)
            why = "malformed";
        else
            for (const std::string& severity : split(row[3], ','))
                // Expert severities: 0x00800000 error, 0x00600000 warning.
                if (!severity.empty() && std::stoul(severity, nullptr, 0) >= 0x00600000)
                    why = "expert: " + row[4];
        if (!why.empty())
            problems.push_back("frame " + row[0] + ": " + stack + ": " + why);
    }
    return problems;
}


} // namespace testenv
