// The texts of the CANopen master card binding: the driver's return codes,
// the error codes of the card's answers and the node states of its slave
// diagnostics.
#pragma once
#include <cstdint>
#include <string>

namespace canopen::cif {

// The driver's text for a return code (German only); "" for 0, "???" for
// a code without a text.
std::string DriverErrorText(int code);
// The text of the error code f of an answer; "UNKNOWN" for one without.
std::string MessageErrorText(uint8_t f);
// The name of a node state of the slave diagnostics; "?" for others.
std::string NodeStateName(uint8_t state);

} // namespace canopen::cif
