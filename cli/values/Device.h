// A device as the one-shot commands and the Python package reach it: its
// catalog, the values its directory holds, reads and writes. tamsel-cli
// implements it over the control's automation interface; the algorithms
// of dump, load and watch work on this interface alone.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/values/Catalog.h"
#include "cli/values/Outcome.h"
#include "cli/values/Value.h"

namespace values {

class Device {
public:
    virtual ~Device() = default;

    virtual Family family() const = 0;
    // Every object the directory holds (the catalog may be built on first
    // use).
    virtual const Catalog& catalog() = 0;
    // The directory's objects in its own order, each with its number of
    // elements (1 for a simple one).
    virtual std::vector<std::pair<uint16_t, uint16_t>> entries() = 0;
    // The bytes the directory holds for an element (read at start-up or by
    // the last transfer); nothing when it holds none.
    virtual std::optional<Bytes> held(uint16_t number, uint8_t sub) = 0;

    struct ReadResult {
        std::optional<Bytes> bytes;
        std::optional<Failure> failure;
    };
    // Reads the element from the device now.
    virtual ReadResult read(uint16_t number, uint8_t sub) = 0;
    // Writes the bytes (already checked against the element's type) and
    // waits until the device took them: nothing, or the failure.
    virtual std::optional<Failure> write(uint16_t number, uint8_t sub, const Bytes& bytes) = 0;
};

// One element's value with what the catalog tells of it.
struct Reading {
    Family family = Family::CANopen;
    uint16_t number = 0;
    uint8_t sub = 0;
    std::string objectName;
    std::string elementName;
    ValueType type;
    Access access = Access::Unknown;
    Bytes bytes;
    // The value of the whole parameter (a PROFIdrive text or octet string,
    // whose characters are its elements), not of one element.
    bool whole = false;
    // The element of a simple variable or parameter: its address names
    // the object alone ("0x6083", "P930").
    bool simple = false;

    std::string address() const;
    // "Identity object: Serial number", or the object's name alone.
    std::string label() const;
};

// A reading of an element as the catalog describes it; an element the
// catalog does not know is typed by its size.
Reading makeReading(const Catalog& catalog, uint16_t number, uint8_t sub, Bytes bytes);

// {"address", "object", "subindex", "name", "subname", "type", "access", "value"}.
Json readingJson(const Reading& reading);
// Aligned lines "ADDRESS  LABEL  VALUE" for people.
std::vector<std::string> readingLines(const std::vector<Reading>& readings);

// The elements an address resolved to: the one picked, or every element
// of the object (for an object the directory holds more of than the
// catalog describes, the directory's count).
std::vector<uint8_t> elementsOf(Device& device, const Catalog::Target& target);

// Every element the directory holds, in its order, with the bytes it holds.
std::vector<Reading> dump(Device& device);

// Joins the elements of each PROFIdrive text or octet string parameter
// into one reading of the whole parameter.
void joinCharacterArrays(std::vector<Reading>& readings);

} // namespace values
