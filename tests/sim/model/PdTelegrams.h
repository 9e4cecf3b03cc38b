// Request telegrams and serial frames as the test builds them, byte by
// byte from the telegram and frame tables, without the drive model's own
// code: a mistake made on both sides cannot hide.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace pdtest {

using Bytes = std::vector<uint8_t>;

inline void be16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// ref, id, axis 0, one parameter, attribute, number of elements, PNU, subindex.
inline Bytes header(uint8_t id, uint8_t attribute, uint16_t pnu, uint16_t sub, uint8_t elements, uint8_t ref = 0x11) {
    Bytes b = {ref, id, 0, 1, attribute, elements};
    be16(b, pnu);
    be16(b, sub);
    return b;
}
inline Bytes readValue(uint16_t pnu, uint16_t sub = 0, uint8_t elements = 0) {
    return header(0x01, 0x10, pnu, sub, elements);
}
inline Bytes readDescription(uint16_t pnu, uint16_t sub = 0, uint8_t elements = 1) {
    return header(0x01, 0x20, pnu, sub, elements);
}
// Format 0x41/0x42/0x43 (or a type code with size given), n values.
inline Bytes change(uint16_t pnu, uint16_t sub, uint8_t elements, uint8_t format, const std::vector<uint32_t>& values,
                    unsigned size = 0) {
    Bytes b = header(0x02, 0x10, pnu, sub, elements);
    b.push_back(format);
    b.push_back(static_cast<uint8_t>(values.size()));
    if (!size)
        size = format == 0x41 ? 1 : format == 0x42 ? 2 : 4;
    for (uint32_t v : values)
        for (unsigned i = size; i-- > 0;)
            b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
}

// CRC-16, polynomial 0x4EAB, MSB first, bit by bit (the drive uses a table).
inline uint16_t crc16(const Bytes& data) {
    uint16_t crc = 0;
    for (uint8_t byte : data) {
        crc ^= static_cast<uint16_t>(byte << 8);
        for (int i = 0; i < 8; ++i)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x4EAB : crc << 1);
    }
    return crc;
}

// Packet number (little-endian), payload, CRC (little-endian).
inline Bytes body(uint32_t number, const Bytes& payload) {
    Bytes b(4 + payload.size());
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<uint8_t>(number >> (8 * i));
    std::copy(payload.begin(), payload.end(), b.begin() + 4);
    const uint16_t c = crc16(b);
    b.push_back(static_cast<uint8_t>(c));
    b.push_back(static_cast<uint8_t>(c >> 8));
    return b;
}

inline Bytes frame(const Bytes& body) {
    Bytes f = {0x16, 0x16, 0x02};
    for (uint8_t x : body) {
        if (x > 0x30) {
            f.push_back(x);
        } else {
            f.push_back(0x10);
            f.push_back(static_cast<uint8_t>(x + 0x40));
        }
    }
    f.push_back(0x03);
    return f;
}

// The decoded bodies of the frames in a byte stream (from each STX to the
// next ETX), and whether "+++" occurred outside them.
struct Decoded {
    std::vector<Bytes> bodies;
    bool plus = false;
    size_t rest = 0; // bytes of an unfinished frame at the end
};
inline Decoded decode(const Bytes& stream) {
    Decoded d;
    bool in = false, esc = false;
    Bytes cur;
    int plus = 0;
    size_t start = 0;
    for (size_t i = 0; i < stream.size(); ++i) {
        const uint8_t c = stream[i];
        if (!in) {
            plus = c == '+' ? plus + 1 : 0;
            if (plus == 3)
                d.plus = true;
            if (c == 0x02) {
                in = true;
                cur.clear();
                start = i;
            }
            continue;
        }
        if (c == 0x03) {
            d.bodies.push_back(cur);
            in = false;
        } else if (esc) {
            cur.push_back(static_cast<uint8_t>(c - 0x40));
            esc = false;
        } else if (c == 0x10) {
            esc = true;
        } else {
            cur.push_back(c);
        }
    }
    d.rest = in ? stream.size() - start : 0;
    return d;
}

inline uint32_t number(const Bytes& body) {
    return body[0] | body[1] << 8 | body[2] << 16 | static_cast<uint32_t>(body[3]) << 24;
}
// The PROFIdrive telegram inside a data frame's body.
inline Bytes payload(const Bytes& body) { return Bytes(body.begin() + 4, body.end() - 2); }
inline bool crcOk(const Bytes& body) {
    if (body.size() < 6)
        return false;
    const Bytes head(body.begin(), body.end() - 2);
    return crc16(head) == (body[body.size() - 2] | body[body.size() - 1] << 8);
}

inline std::string hex(const Bytes& b) {
    std::string s;
    char x[4];
    for (uint8_t c : b) {
        std::snprintf(x, sizeof x, "%02X ", c);
        s += x;
    }
    if (!s.empty())
        s.pop_back();
    return s;
}

} // namespace pdtest
