/*
 * Runs the drive's end of the serial line. receive feeds bytes to a FrameDecoder, and onFrame
 * checks each body. A repeated request is answered from the stored response; a new one goes to the
 * drive. answer then builds the ACK and response frames, bends them by the knobs and queues them
 * with a due time. takeDue hands the writes out by due time, then queue order, and LinePacer
 * spreads bytes over the time the line would take. applyLinkKnob and runCommand turn command words
 * into knob, value and firmware-refusal changes.
 */
#include "sim/model/PdLink.h"

#include <algorithm>
#include <cstdio>

#include "sim/model/FaultKnobs.h"

namespace simpd {

const Bytes kGarbage = {0xFF, 0x00, 0x55, 0x16, 0x7E, 0x10};

namespace {
std::string hex32(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "#%08x", v);
    return b;
}

// "", "on" -> always; "off" -> 0; N -> N.
bool count(const std::string& name, const std::string& arg, uint32_t& out, std::string& error) {
    // kAlways means every exchange, so a number must stay below it; 'off' gives 0 and '3' gives 3.
    if (arg.empty() || arg == "on") {
        out = LinkKnobs::kAlways;
        return true;
    }
    if (arg == "off") {
        out = 0;
        return true;
    }
    auto n = simdev::parseKnobNumber(arg);
    if (!n || *n >= LinkKnobs::kAlways) {
        error = name + ": expected on, off or a count, got '" + arg + "'";
        return false;
    }
    out = static_cast<uint32_t>(*n);
    return true;
}
} // namespace

bool applyLinkKnob(LinkKnobs& k, const std::string& name, const std::vector<std::string>& args, std::string& error) {
    const std::string arg = args.empty() ? std::string() : args[0];
    auto tooMany = [&](size_t max) {
        if (args.size() <= max)
            return false;
        error = name + ": too many words";
        return true;
    };
    struct Counted {
        const char* name;
        uint32_t LinkKnobs::*field;
    };
    // Each counted knob names its LinkKnobs field by member pointer, so all seven share one parser
    // and take at most one word.
    static const Counted counted[] = {
        {"drop-ack", &LinkKnobs::dropAck},   {"drop-response", &LinkKnobs::dropResponse},
        {"bad-crc", &LinkKnobs::badCrc},     {"plus", &LinkKnobs::plus},
        {"one-write", &LinkKnobs::oneWrite}, {"wrong-ack", &LinkKnobs::wrongAck},
        {"garbage", &LinkKnobs::garbage},
    };
    for (const Counted& c : counted) {
        if (name == c.name)
            return !tooMany(1) && count(name, arg, k.*c.field, error);
    }
    if (name == "normal") {
        if (tooMany(0))
            return false;
        k = LinkKnobs{};
        return true;
    }
    if (name == "silent") {
        if (tooMany(1))
            return false;
        if (arg.empty() || arg == "on" || arg == "off") {
            k.silent = arg != "off";
            return true;
        }
        error = "silent: expected on or off, got '" + arg + "'";
        return false;
    }
    if (name == "late") {
        if (tooMany(2))
            return false;
        if (arg == "off") {
            k.late = 0;
            return true;
        }
        // The first word is the delay (default 4500 ms, at most 600000), the second the count
        // (default every exchange): 'late 200 2' delays the next two responses by 200 ms.
        uint32_t ms = 4500;
        if (!arg.empty()) {
            auto v = simdev::parseKnobNumber(arg);
            if (!v || *v > 600000) {
                error = "late: expected milliseconds (0-600000), got '" + arg + "'";
                return false;
            }
            ms = static_cast<uint32_t>(*v);
        }
        uint32_t n = LinkKnobs::kAlways;
        if (args.size() > 1 && !count(name, args[1], n, error))
            return false;
        k.lateMs = ms;
        k.late = n;
        return true;
    }
    error = "unknown knob '" + name + "'";
    return false;
}

// Uses up one exchange of a count: 0 gives false, kAlways gives true unchanged, and any other
// count gives true and drops by one, so 2 answers true, true, then false.
bool PdLink::take(uint32_t& c) {
    if (c == 0)
        return false;
    if (c != LinkKnobs::kAlways)
        --c;
    return true;
}

void PdLink::receive(const uint8_t* data, size_t length, uint64_t nowUs) {
    m_decoder.feed(data, length);
    while (auto e = m_decoder.next()) {
        if (e->kind == FrameDecoder::Event::Plus) {
            // The other side hangs up: a later request starts afresh.
            ++m_stats.disconnects;
            // With the last request forgotten, the same request after a reconnect goes to the
            // drive again instead of getting the stored response.
            m_lastRequest.reset();
            m_awaitingAck.reset();
            m_log.push_back("rx +++ (the other side disconnects)");
            continue;
        }
        onFrame(e->body, nowUs);
    }
}

void PdLink::onFrame(const Bytes& raw, uint64_t nowUs) {
    // Counted apart from CRC errors, although parseBody would refuse a body this short as well.
    if (raw.size() < 6) {
        ++m_stats.tooShort;
        m_log.push_back("rx frame too short (" + std::to_string(raw.size()) + " bytes), dropped");
        return;
    }
    auto body = parseBody(raw);
    if (!body) {
        ++m_stats.crcErrors;
        m_log.push_back("rx frame with a wrong CRC, dropped");
        return;
    }
    // An ACK counts only if it names the response still waiting for one; a second ACK for the same
    // response finds nothing waiting and counts as unexpected.
    if (body->isAck) {
        if (m_awaitingAck && body->number == *m_awaitingAck) {
            ++m_stats.acksReceived;
            m_awaitingAck.reset();
            m_log.push_back("rx ACK " + hex32(body->number));
        } else {
            ++m_stats.acksUnexpected;
            m_log.push_back("rx ACK " + hex32(body->number) + " for no response waiting for it");
        }
        return;
    }
    // A repetition needs both the same number and the same payload; the stored body, its link
    // number included, goes out again without the drive seeing the request.
    if (m_lastRequest && *m_lastRequest == body->number && m_lastPayload == body->payload) {
        // The other side did not get the response: the same one again.
        ++m_stats.repetitions;
        m_log.push_back("rx request " + hex32(body->number) + " again: response repeated");
        answer(body->number, m_lastResponseBody, nowUs);
        return;
    }
    ++m_stats.requests;
    m_lastRequest = body->number;
    m_lastPayload = body->payload;
    const Bytes response = m_drive.handle(body->payload);
    // The link numbers its responses itself, one up per new request, apart from the request's
    // number.
    m_lastResponseBody = dataBody(m_nextNumber++, response);
    m_log.push_back("rx request " + hex32(body->number) + ", " + std::to_string(body->payload.size()) +
                    " bytes; response " + std::to_string(response.size()) + " bytes");
    answer(body->number, m_lastResponseBody, nowUs);
}

void PdLink::answer(uint32_t requestNumber, const Bytes& responseBody, uint64_t nowUs) {
    if (m_knobs.silent)
        return;
    // Decided once per exchange, so the garbage goes before both the ACK and the response frame.
    const bool garbage = take(m_knobs.garbage);
    auto frame = [&](const Bytes& body) {
        Bytes out = garbage ? kGarbage : Bytes{};
        Bytes f = encodeFrame(body);
        out.insert(out.end(), f.begin(), f.end());
        return out;
    };
    Bytes ack;
    // wrongAck is used up only when an ACK is sent; it then names the request number plus one.
    if (!take(m_knobs.dropAck))
        ack = frame(ackBody(take(m_knobs.wrongAck) ? requestNumber + 1 : requestNumber));
    else
        m_log.push_back("knob: ACK dropped");
    Bytes response;
    bool late = false;
    // The knobs are tried in this order, so one that fires keeps the later ones from using up
    // their counts: a dropped response leaves plus, badCrc and late untouched.
    if (take(m_knobs.dropResponse)) {
        m_log.push_back("knob: response dropped");
    } else if (take(m_knobs.plus)) {
        response = {'+', '+', '+'};
        m_log.push_back("knob: +++ instead of the response");
    } else {
        Bytes body = responseBody;
        // The CRC is spoiled on a copy, so a later repetition starts from the correct body; the
        // XOR hits the last byte, the CRC's high byte.
        if (take(m_knobs.badCrc)) {
            body[body.size() - 1] ^= 0x5A;
            m_log.push_back("knob: response with a wrong CRC");
        }
        response = frame(body);
        // Set only when a response frame leaves; with dropResponse or plus the previous value
        // stays. The number is the body's first four bytes, low first, which badCrc does not
        // touch.
        m_awaitingAck =
            static_cast<uint32_t>(body[0] | body[1] << 8 | body[2] << 16 | static_cast<uint32_t>(body[3]) << 24);
        late = take(m_knobs.late);
    }
    // With nowUs 1000 and lateMs 4500 the response is due at 4501000.
    const uint64_t responseDue = late ? nowUs + uint64_t{m_knobs.lateMs} * 1000 : nowUs;
    if (late)
        m_log.push_back("knob: response " + std::to_string(m_knobs.lateMs) + " ms late");
    // Joining needs both frames and no delay; the && stops early, so the oneWrite count is used up
    // only when a joined write actually happens.
    if (!late && !ack.empty() && !response.empty() && take(m_knobs.oneWrite)) {
        ack.insert(ack.end(), response.begin(), response.end());
        queue(std::move(ack), nowUs, true);
        return;
    }
    // Queued before the response, so with equal due times the queue order keeps the ACK ahead.
    if (!ack.empty())
        queue(std::move(ack), nowUs, false);
    if (!response.empty())
        queue(std::move(response), responseDue, false);
}

void PdLink::queue(Bytes bytes, uint64_t dueUs, bool whole) {
    m_out.push_back({dueUs, m_order++, {std::move(bytes), whole}});
}

std::vector<PdLink::Write> PdLink::takeDue(uint64_t nowUs) {
    // Ordering by due time lets writes due sooner pass a late response; among equal due times the
    // queue order decides.
    std::stable_sort(m_out.begin(), m_out.end(), [](const Pending& a, const Pending& b) {
        return a.dueUs != b.dueUs ? a.dueUs < b.dueUs : a.order < b.order;
    });
    std::vector<Write> out;
    size_t n = 0;
    // Stops at the first write not yet due; everything before it is handed out and erased.
    while (n < m_out.size() && m_out[n].dueUs <= nowUs)
        out.push_back(std::move(m_out[n++].write));
    m_out.erase(m_out.begin(), m_out.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
}

std::optional<uint64_t> PdLink::nextDueUs() const {
    if (m_out.empty())
        return std::nullopt;
    // The list is sorted only inside takeDue, so the minimum is searched.
    uint64_t t = m_out.front().dueUs;
    for (const Pending& p : m_out)
        t = std::min(t, p.dueUs);
    return t;
}

std::vector<std::string> PdLink::takeLog() {
    std::vector<std::string> out;
    // The link's lines come first, then the drive's, so the two are not interleaved by time.
    out.swap(m_log);
    for (std::string& line : m_drive.takeLog())
        out.push_back(std::move(line));
    return out;
}

// A byte is 10 bit times: at 9600 bit/s, 10'000'000'000 / 9600 gives 1041666 ns per byte; 0 bit/s
// gives 0, so bytes are through at once.
LinePacer::LinePacer(uint32_t bitsPerSecond) : m_byteNs(bitsPerSecond ? 10'000'000'000ull / bitsPerSecond : 0) {}

void LinePacer::push(const Bytes& bytes, uint64_t nowNs, bool whole) {
    if (bytes.empty())
        return;
    // Each whole push gets a new group number from 1 up; 0 marks bytes that may leave one by one.
    const uint64_t group = whole ? ++m_groups : 0;
    // Bytes start once both now and the end of earlier bytes are reached. With the line free at 0,
    // now 1000 and 100 ns per byte, three bytes end at 1100, 1200 and 1300, and the line is free
    // again at 1300.
    uint64_t t = std::max(m_lineFreeNs, nowNs);
    for (size_t i = 0; i < bytes.size(); ++i) {
        t += m_byteNs;
        m_items.push_back({t, bytes[i], group, i + 1 == bytes.size()});
    }
    m_lineFreeNs = t;
}

std::vector<Bytes> LinePacer::take(uint64_t nowNs) {
    std::vector<Bytes> out;
    Bytes loose;
    // Loose bytes that are through gather into one chunk. A group stops the loop until its last
    // byte is through, and loose bytes before it leave first, so the order is kept.
    while (!m_items.empty()) {
        const Item& front = m_items.front();
        if (front.group == 0) {
            if (front.doneNs > nowNs)
                break;
            loose.push_back(front.byte);
            m_items.pop_front();
            continue;
        }
        // A whole group goes when its last byte is through.
        auto last = std::find_if(m_items.begin(), m_items.end(), [&](const Item& i) { return i.last; });
        if (last->doneNs > nowNs)
            break;
        if (!loose.empty())
            out.push_back(std::move(loose));
        loose.clear();
        Bytes group;
        const auto end = last + 1;
        for (auto it = m_items.begin(); it != end; ++it)
            group.push_back(it->byte);
        m_items.erase(m_items.begin(), end);
        out.push_back(std::move(group));
    }
    if (!loose.empty())
        out.push_back(std::move(loose));
    return out;
}

std::optional<uint64_t> LinePacer::nextNs() const {
    if (m_items.empty())
        return std::nullopt;
    if (m_items.front().group == 0)
        return m_items.front().doneNs;
    // A group at the front is due when its last byte is through, the time take would release it.
    auto last = std::find_if(m_items.begin(), m_items.end(), [](const Item& i) { return i.last; });
    return last->doneNs;
}

} // namespace simpd

#include <optional>
#include <sstream>
#include <utility>

namespace simpd {

namespace {

// "PNU[:SUB]" naming an element the drive has, else nothing.
std::optional<std::pair<uint16_t, uint16_t>> element(PdDrive& drive, const std::string& text) {
    // A missing ':SUB' means subindex 0; '12:3' names subindex 3, accepted only if that parameter
    // has more than 3 elements.
    std::string pnu = text, sub = "0";
    if (size_t c = pnu.find(':'); c != std::string::npos) {
        sub = pnu.substr(c + 1);
        pnu = pnu.substr(0, c);
    }
    auto p = simdev::parseKnobNumber(pnu);
    auto s = simdev::parseKnobNumber(sub);
    const Parameter* param = p && *p <= 0xFFFF ? drive.find(static_cast<uint16_t>(*p)) : nullptr;
    if (!param || !s || *s >= param->count())
        return std::nullopt;
    return std::make_pair(param->pnu, static_cast<uint16_t>(*s));
}

} // namespace

bool runCommand(PdDrive& drive, PdLink& link, const std::string& line, std::string& error, std::string* reply) {
    std::istringstream in(line);
    std::string word;
    if (!(in >> word) || word[0] == '#')
        return true;
    std::vector<std::string> args;
    for (std::string a; in >> a;)
        args.push_back(a);
    if (word == "get") {
        const auto at = args.size() == 1 ? element(drive, args[0]) : std::nullopt;
        if (!at) {
            error = args.size() == 1 ? "get: no parameter element " + args[0] : "get: expected PNU[:SUB]";
            return false;
        }
        char text[16];
        std::snprintf(text, sizeof text, "0x%08X", drive.value(at->first, at->second).value_or(0));
        if (reply)
            *reply = text;
        return true;
    }
    if (word == "set") {
        if (args.size() != 2) {
            error = "set: expected PNU[:SUB] VALUE";
            return false;
        }
        const auto at = element(drive, args[0]);
        if (!at) {
            error = "set: no parameter element " + args[0];
            return false;
        }
        const std::string& v = args[1];
        std::optional<uint64_t> n;
        // A leading '-' takes magnitudes up to 0x80000000 and stores the two's complement, so '-5'
        // sets 0xFFFFFFFB; without it, values up to 0xFFFFFFFF are taken.
        if (!v.empty() && v[0] == '-') {
            if (auto m = simdev::parseKnobNumber(v.substr(1)); m && *m <= 0x80000000u)
                n = static_cast<uint64_t>(-static_cast<int64_t>(*m));
        } else {
            n = simdev::parseKnobNumber(v);
            if (n && *n > 0xFFFFFFFFu)
                n.reset();
        }
        if (!n) {
            error = "set: bad value '" + v + "'";
            return false;
        }
        drive.set(at->first, at->second, static_cast<uint32_t>(*n));
        return true;
    }
    if (word == "firmware-reject") {
        auto code = args.empty() ? std::nullopt : simdev::parseKnobNumber(args[0]);
        // The count defaults to 1 and may be at most 1000000; only the codes 101 and 102 are
        // accepted.
        auto n = args.size() > 1 ? simdev::parseKnobNumber(args[1]) : std::optional<uint64_t>(1);
        if (args.empty() || args.size() > 2 || !code || (*code != 101 && *code != 102) || !n || *n > 1000000) {
            error = "firmware-reject: expected 101 or 102 and a count";
            return false;
        }
        drive.rejectFirmware(static_cast<uint16_t>(*code), static_cast<unsigned>(*n));
        return true;
    }
    if (word == "firmware-reject-trailer") {
        auto code = args.empty() ? std::nullopt : simdev::parseKnobNumber(args[0]);
        auto n = args.size() > 1 ? simdev::parseKnobNumber(args[1]) : std::optional<uint64_t>(1);
        if (args.empty() || args.size() > 2 || !code || (*code != 101 && *code != 102) || !n || *n > 1000000) {
            error = "firmware-reject-trailer: expected 101 or 102 and a count";
            return false;
        }
        drive.rejectFirmwareTrailer(static_cast<uint16_t>(*code), static_cast<unsigned>(*n));
        return true;
    }
    // Any other first word is tried as a link knob, which also reports words it does not know.
    return applyLinkKnob(link.knobs(), word, args, error);
}

} // namespace simpd
