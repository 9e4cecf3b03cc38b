/*
 * Reads commands appended to a control file and carries them out on a simulated slave and, when
 * there is one, its drive. newLines keeps a byte offset and an unfinished last line between calls,
 * so each call returns only the complete lines added since the previous call. runCommand splits
 * one such line into a word and its arguments, then tries the emergency, fault and object set
 * commands, then the drive's own words, and last the slave's knobs.
 */
#include "sim/model/ControlFile.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "sim/model/CanopenSlave.h"
#include "sim/model/Cia402Drive.h"

namespace simdev {

std::vector<std::string> ControlFile::newLines() {
    std::vector<std::string> out;
    std::ifstream in(m_path, std::ios::binary);
    if (!in)
        return out;
    in.seekg(0, std::ios::end);
    const auto size = static_cast<uint64_t>(in.tellg());
    // A file shorter than the offset has been truncated or replaced, so reading restarts at its
    // beginning and the partial line is dropped.
    if (size < m_offset) { // rewritten: start again
        m_offset = 0;
        m_partial.clear();
    }
    if (size == m_offset)
        return out;
    in.seekg(static_cast<std::streamoff>(m_offset));
    // A runaway writer cannot make one call read without bound.
    std::string chunk(static_cast<size_t>(std::min<uint64_t>(size - m_offset, kMaxChunk)), '\0');
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    // gcount gives the bytes actually read, in case the file shrank between tellg and read.
    chunk.resize(static_cast<size_t>(in.gcount()));
    m_offset += chunk.size();
    m_partial += chunk;
    size_t start = 0, nl;
    while ((nl = m_partial.find('\n', start)) != std::string::npos) {
        std::string line = m_partial.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        out.push_back(line);
        start = nl + 1;
    }
    // Bytes after the last newline wait for the next call; e.g. "emcy 0x1000\nfau" returns one
    // line and keeps "fau".
    m_partial.erase(0, start);
    if (m_partial.size() > kMaxLine)
        m_partial.clear(); // no command is that long
    return out;
}

// Returns true for a blank or # comment line and for each command carried out, otherwise false
// with error set.
bool runCommand(CanopenSlave& slave, Cia402Drive* drive, const std::string& line, uint32_t nowMs, std::string& error) {
    std::istringstream in(line);
    std::string word;
    if (!(in >> word) || word[0] == '#')
        return true;
    std::vector<std::string> args;
    for (std::string a; in >> a;)
        args.push_back(a);

    if (word == "emcy") {
        // Accepts up to seven arguments: code, register and five manufacturer bytes. Bytes not
        // given stay 0, and without a register nullopt is passed.
        if (args.empty() || args.size() > 7) {
            error = "emcy: expected CODE [REGISTER [B0 B1 B2 B3 B4]]";
            return false;
        }
        auto code = parseKnobNumber(args[0]);
        if (!code || *code > 0xFFFF) {
            error = "emcy: bad error code '" + args[0] + "'";
            return false;
        }
        std::optional<uint8_t> reg;
        if (args.size() > 1) {
            auto r = parseKnobNumber(args[1]);
            if (!r || *r > 0xFF) {
                error = "emcy: bad error register '" + args[1] + "'";
                return false;
            }
            reg = static_cast<uint8_t>(*r);
        }
        std::array<uint8_t, 5> msef{};
        for (size_t i = 2; i < args.size(); ++i) {
            auto b = parseKnobNumber(args[i]);
            if (!b || *b > 0xFF) {
                error = "emcy: bad manufacturer byte '" + args[i] + "'";
                return false;
            }
            msef[i - 2] = static_cast<uint8_t>(*b);
        }
        slave.emergency(static_cast<uint16_t>(*code), reg, msef, nowMs);
        return true;
    }
    if (word == "fault") {
        auto code = args.size() == 1 ? parseKnobNumber(args[0]) : std::nullopt;
        // Needs exactly one argument from 1 to 0xFFFF.
        if (!code || *code == 0 || *code > 0xFFFF) {
            error = "fault: expected one error code 0x0001-0xFFFF";
            return false;
        }
        if (!drive) {
            error = "fault: this device has no drive state machine";
            return false;
        }
        drive->fault(static_cast<uint16_t>(*code), nowMs);
        return true;
    }
    if (word == "set") {
        if (args.size() != 2) {
            error = "set: expected INDEX[:SUB] VALUE";
            return false;
        }
        std::string idx = args[0], sub = "0";
        // The sub defaults to 0, so "0x6040" and "0x6040:0" name the same object.
        if (size_t c = idx.find(':'); c != std::string::npos) {
            sub = idx.substr(c + 1);
            idx = idx.substr(0, c);
        }
        auto i = parseKnobNumber(idx);
        auto s = parseKnobNumber(sub);
        if (!i || *i > 0xFFFF || !s || *s > 0xFF) {
            error = "set: bad object '" + args[0] + "'";
            return false;
        }
        SubObject* so = slave.od().find(static_cast<uint16_t>(*i), static_cast<uint8_t>(*s));
        if (!so) {
            error = "set: no object " + args[0];
            return false;
        }
        // Variable-size or unknown-size types take the argument's characters as the value.
        if (dtype::isVariableSize(so->dataType) || dtype::size(so->dataType) == 0) {
            so->value.assign(args[1].begin(), args[1].end());
            return true;
        }
        // Signed values may be given negative.
        const std::string& v = args[1];
        std::optional<uint64_t> n;
        // A leading minus is negated in 64-bit two's complement, so -1 becomes 0xFFFFFFFFFFFFFFFF
        // before it is written in the object's size.
        if (!v.empty() && v[0] == '-') {
            if (auto m = parseKnobNumber(v.substr(1)))
                n = static_cast<uint64_t>(-static_cast<int64_t>(*m));
        } else {
            n = parseKnobNumber(v);
        }
        if (!n) {
            error = "set: bad value '" + v + "'";
            return false;
        }
        so->value = leBytes(*n, dtype::size(so->dataType));
        return true;
    }
    // The drive's words come before the slave knobs, so a word the drive claims never reaches
    // applyKnob.
    if (drive) {
        if (auto done = drive->command(word, args, error))
            return *done;
    }
    // Slave knobs take at most one argument; with none, an empty string is passed.
    if (args.size() > 1) {
        error = word + ": too many words";
        return false;
    }
    return applyKnob(slave.knobs(), word, args.empty() ? std::string() : args[0], error);
}

} // namespace simdev
