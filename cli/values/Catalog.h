// What a device's directory holds, as far as the shell needs it: objects
// (or parameters) with their elements' names, types, access and limits.
// Built from a data sheet (CANopen) or from the drive's own parameter
// descriptions (PROFIdrive), and used to resolve addresses and to check a
// value before anything is sent.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/values/Address.h"
#include "cli/values/DataType.h"

namespace values {

enum class Access { Unknown, ReadOnly, WriteOnly, ReadWrite, Const };

// "ro", "wo", "rw", "const", "" (unknown).
const char* accessName(Access access);
bool isWritable(Access access); // unknown counts as writable: the device decides

struct Element {
    uint8_t sub = 0;
    std::string name; // empty for a simple variable or a parameter's element
    ValueType type;
    Access access = Access::Unknown;
    // Limits as the data sheet or the drive gives them, in the element's
    // own form (decimal or 0x-hexadecimal text); empty when there are none.
    std::string low;
    std::string high;
};

struct Object {
    uint16_t number = 0;
    std::string name;
    // CANopen object type: 7 variable, 8 array, 9 record; PROFIdrive: 7
    // for a simple parameter, 8 for an array.
    uint8_t objectType = 7;
    std::vector<Element> elements;

    const Element* element(uint8_t sub) const;
    bool isSimple() const { return objectType == 7; }
};

class Catalog {
public:
    explicit Catalog(Family family = Family::CANopen) : m_family(family) {}

    Family family() const { return m_family; }
    const std::vector<Object>& objects() const { return m_objects; }

    // Adds or replaces an object (kept in number order).
    void put(Object object);
    const Object* find(uint16_t number) const;

    // The object an address names, with its subindex when the address or
    // the object picks one; nothing, with the reason, when it names none.
    struct Target {
        const Object* object = nullptr;
        std::optional<uint8_t> sub; // absent: every element of the object
    };
    std::optional<Target> resolve(const Address& address, std::string* error) const;

    // The normalised names of every object, in number order (completion).
    std::vector<std::string> names() const;

private:
    Family m_family;
    std::vector<Object> m_objects;
};

} // namespace values
