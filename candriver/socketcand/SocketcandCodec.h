// Text form of the socketcand raw-mode messages, shared by the client
// connection and the hub.
//
// Frames out of a gateway:  "< frame ID SEC.USEC DATA >" with DATA the bytes
// as one run of hex digits ("11223344"; empty for dlc 0, which leaves two
// spaces before ">"), remote frames "< rtr ID SEC.USEC DLC >", error frames
// "< error DATA >" (DATA: SocketCAN error class bits, hex).
// Frames into a gateway: "< send ID DLC B0 B1 ... >", "< sendrtr ID DLC >".
// Identifiers are hex, three digits for standard and eight for extended
// frames; an identifier read with more than three digits or above 0x7FF is
// extended.
#pragma once

#include "candriver/CanMessage.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel::candriver::socketcand {

// Removes complete "< ... >" messages from the front of `buffer` and returns
// their bodies (text between the angle brackets, trimmed). Text outside
// brackets is skipped; an unterminated message longer than maxPending
// characters is discarded so a broken peer cannot grow the buffer forever.
std::vector<std::string> extractMessages(std::string& buffer, size_t maxPending = 4096);

// Splits a message body at runs of spaces; a missing data field (dlc 0)
// simply gives no field.
std::vector<std::string_view> splitFields(std::string_view body);

// Identifier text: "%03X" standard, "%08X" extended (flag removed).
std::string formatId(uint32_t id);
// Parses hex identifier text; sets CANMSG_EXTENDED_FLAG by the rule above.
bool parseId(std::string_view text, uint32_t& id);

// "< send ... >" or "< sendrtr ... >" for msg (dlc above 8 sent as 8).
std::string formatSend(const CanMessage& msg);
// "< frame ... >" or "< rtr ... >" with the time stamp in microseconds.
std::string formatFrame(const CanMessage& msg, uint64_t timestampUs);
std::string formatErrorFrame(uint32_t errorClass);

// Parses a "send"/"sendrtr" body into msg. Accepts data bytes as separate
// tokens or as one run of hex digits. False (and *error) when malformed.
bool parseSend(std::string_view body, CanMessage& msg, std::string* error = nullptr);
// Parses a "frame"/"rtr" body; timestampUs may be null.
bool parseFrame(std::string_view body, CanMessage& msg, uint64_t* timestampUs, std::string* error = nullptr);
// Parses "error DATA" into the error class bits.
bool parseErrorFrame(std::string_view body, uint32_t& errorClass);

// Bits a frame occupies on the wire, stuff bits estimated at their worst
// case: see the definition for the formula.
uint32_t frameBits(const CanMessage& msg);

} // namespace tamsel::candriver::socketcand
