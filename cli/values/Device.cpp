/*
 * Turns element values held by a Device into Readings, which carry the catalog's names, type and
 * access, and prints them as JSON or as aligned text. dump walks the device's entries and asks
 * elementsOf which subindices to take. It calls makeReading for each one that has held bytes.
 * joinCharacterArrays can then fold PROFIdrive character elements into one reading per parameter.
 */
#include "cli/values/Device.h"

#include <algorithm>

namespace values {

// A whole parameter, or the element of a simple object, is addressed by the object number alone.
std::string Reading::address() const {
    return whole || simple ? formatAddress(family, number) : formatAddress(family, number, sub);
}

// Gives either name alone when the other is empty, and an empty label when both are.
std::string Reading::label() const {
    if (elementName.empty())
        return objectName;
    if (objectName.empty())
        return elementName;
    return objectName + ": " + elementName;
}

// simple holds only for subindex 0 of a simple object. An array (type 8) element past the
// described ones takes the type and access of elements[1], but no element name.
Reading makeReading(const Catalog& catalog, uint16_t number, uint8_t sub, Bytes bytes) {
    Reading r;
    r.family = catalog.family();
    r.number = number;
    r.sub = sub;
    const Object* object = catalog.find(number);
    const Element* element = object ? object->element(sub) : nullptr;
    if (object) {
        r.objectName = object->name;
        r.simple = object->isSimple() && sub == 0;
        // An array's elements beyond the described ones are of the type of
        // its first element.
        if (!element && object->objectType == 8 && object->elements.size() > 1)
            element = &object->elements[1];
        else if (element && !object->isSimple())
            r.elementName = element->name;
    }
    // Without an element, the count of bytes decides the type through untypedOf. An integer, real
    // or boolean type whose fixed size differs from the bytes held is replaced the same way below:
    // an UNSIGNED32 element holding 2 bytes shows as a 2-byte unsigned.
    if (element) {
        r.type = element->type;
        r.access = element->access;
    } else {
        r.type = untypedOf(static_cast<uint32_t>(bytes.size()), catalog.family());
    }
    // A type of no fixed length, or one the directory holds in another
    // size, is shown by the bytes held.
    if ((isInteger(r.type) || r.type.kind == Kind::Real || r.type.kind == Kind::Boolean) && r.type.size &&
        bytes.size() != r.type.size && r.type.kind != Kind::Unknown)
        r.type = untypedOf(static_cast<uint32_t>(bytes.size()), catalog.family());
    r.bytes = std::move(bytes);
    return r;
}

// The subindex, subname and access keys are left out for a whole reading, an empty element name
// and an unknown access, in that order.
Json readingJson(const Reading& r) {
    Json j;
    j["address"] = r.address();
    j["object"] = r.number;
    if (!r.whole)
        j["subindex"] = r.sub;
    j["name"] = r.objectName;
    if (!r.elementName.empty())
        j["subname"] = r.elementName;
    j["type"] = r.type.name;
    if (r.access != Access::Unknown)
        j["access"] = accessName(r.access);
    j["value"] = jsonValue(r.type, r.bytes);
    return j;
}

// Works in two passes: the first finds the longest address and label, the second pads each line to
// those widths plus two spaces. With addresses of 6 and 10 characters, every label starts at
// column 12, and every value two columns after the longest label.
std::vector<std::string> readingLines(const std::vector<Reading>& readings) {
    size_t addressWidth = 0, labelWidth = 0;
    for (const Reading& r : readings) {
        addressWidth = std::max(addressWidth, r.address().size());
        labelWidth = std::max(labelWidth, r.label().size());
    }
    std::vector<std::string> lines;
    for (const Reading& r : readings) {
        std::string line = r.address();
        line.resize(addressWidth + 2, ' ');
        line += r.label();
        line.resize(addressWidth + 2 + labelWidth + 2, ' ');
        line += formatValue(r.type, r.bytes);
        lines.push_back(line);
    }
    return lines;
}

// A picked subindex is returned alone. Otherwise the catalog's subindices come first, in catalog
// order. For an array (type 8), the directory's count then adds every missing subindex below it,
// up to 256. A catalog describing 0 and 1 with a directory count of 4 gives 0, 1, 2, 3.
std::vector<uint8_t> elementsOf(Device& device, const Catalog::Target& target) {
    if (target.sub)
        return {*target.sub};
    std::vector<uint8_t> subs;
    for (const Element& e : target.object->elements)
        subs.push_back(e.sub);
    for (const auto& [number, count] : device.entries()) {
        if (number != target.object->number)
            continue;
        for (uint16_t s = 0; s < std::min<uint16_t>(count, 256); ++s)
            if (std::find(subs.begin(), subs.end(), s) == subs.end() && target.object->objectType == 8)
                subs.push_back(static_cast<uint8_t>(s));
    }
    return subs;
}

// An object missing from the catalog is probed at subindices 0 to count-1, and at subindex 0 even
// for a count of 0. Elements for which held returns nothing are left out.
std::vector<Reading> dump(Device& device) {
    const Catalog& catalog = device.catalog();
    std::vector<Reading> out;
    for (const auto& [number, count] : device.entries()) {
        const Object* object = catalog.find(number);
        std::vector<uint8_t> subs;
        if (object) {
            Catalog::Target target{object, std::nullopt};
            subs = elementsOf(device, target);
        } else {
            for (uint16_t s = 0; s < std::min<uint16_t>(std::max<uint16_t>(count, 1), 256); ++s)
                subs.push_back(static_cast<uint8_t>(s));
        }
        for (uint8_t sub : subs)
            if (auto bytes = device.held(number, sub))
                out.push_back(makeReading(catalog, number, sub, std::move(*bytes)));
    }
    return out;
}

} // namespace values

namespace values {

// Works only on runs in order. The first one-byte Text or Bytes reading of a PROFIdrive parameter
// becomes the whole reading with size 0, and each following reading of that number appends its
// bytes. Any other reading between two elements of the same parameter starts a new whole reading,
// and the input vector is moved from and replaced.
void joinCharacterArrays(std::vector<Reading>& readings) {
    std::vector<Reading> out;
    for (Reading& r : readings) {
        const bool characters = r.family == Family::PROFIdrive && r.type.size == 1 &&
                                (r.type.kind == Kind::Text || r.type.kind == Kind::Bytes);
        if (characters && !out.empty() && out.back().whole && out.back().number == r.number) {
            out.back().bytes.insert(out.back().bytes.end(), r.bytes.begin(), r.bytes.end());
            continue;
        }
        if (characters) {
            r.whole = true;
            r.type.size = 0;
        }
        out.push_back(std::move(r));
    }
    readings = std::move(out);
}

} // namespace values
