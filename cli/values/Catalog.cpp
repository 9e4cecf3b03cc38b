/*
 * Keeps a device's objects in a vector sorted by number so that put and find can search by halves,
 * and resolves parsed Addresses against them. Numeric addresses are accepted only in the family's
 * own form; a name is looked up among object names first, then among element names, and a name
 * that several elements share is refused. A simple object addressed without a subindex resolves to
 * subindex 0. Target holds pointers into m_objects, which a later put can move, so a Target should
 * not outlive changes to the catalog.
 */
#include "cli/values/Catalog.h"

#include <algorithm>

namespace values {

const char* accessName(Access access) {
    switch (access) {
    case Access::ReadOnly:
        return "ro";
    case Access::WriteOnly:
        return "wo";
    case Access::ReadWrite:
        return "rw";
    case Access::Const:
        return "const";
    case Access::Unknown:
        break;
    }
    return "";
}

// Unknown counts as writable so the device, not the tool, refuses a write it cannot take.
bool isWritable(Access access) {
    return access == Access::ReadWrite || access == Access::WriteOnly || access == Access::Unknown;
}

// Scans the elements in order and returns the first with this subindex, or nullptr.
const Element* Object::element(uint8_t sub) const {
    for (const Element& e : elements)
        if (e.sub == sub)
            return &e;
    return nullptr;
}

void Catalog::put(Object object) {
    // lower_bound finds the first object whose number is not below the new one; an equal number is
    // replaced whole, so no two objects share a number. Putting 0x1008 into 0x1000, 0x1018 inserts
    // it between them.
    auto at = std::lower_bound(m_objects.begin(), m_objects.end(), object.number,
                               [](const Object& o, uint16_t number) { return o.number < number; });
    if (at != m_objects.end() && at->number == object.number)
        *at = std::move(object);
    else
        m_objects.insert(at, std::move(object));
}

const Object* Catalog::find(uint16_t number) const {
    auto at = std::lower_bound(m_objects.begin(), m_objects.end(), number,
                               [](const Object& o, uint16_t n) { return o.number < n; });
    return at != m_objects.end() && at->number == number ? &*at : nullptr;
}

std::optional<Catalog::Target> Catalog::resolve(const Address& address, std::string* error) const {
    auto fail = [&](const std::string& why) -> std::optional<Target> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    Target target;
    if (address.form == Address::Form::Name) {
        // An object's name first; else an element's name that only one
        // object has.
        for (const Object& o : m_objects)
            if (normaliseName(o.name) == address.name) {
                target.object = &o;
                break;
            }
        if (!target.object) {
            // Every element with the name is collected so that a shared name can list all its
            // addresses in the error.
            std::vector<std::pair<const Object*, uint8_t>> found;
            for (const Object& o : m_objects)
                for (const Element& e : o.elements)
                    if (!e.name.empty() && normaliseName(e.name) == address.name)
                        found.emplace_back(&o, e.sub);
            if (found.size() > 1) {
                std::string list;
                for (const auto& [o, sub] : found)
                    list += (list.empty() ? "" : ", ") + formatAddress(m_family, o->number, sub);
                return fail("\"" + address.text + "\" names several elements: " + list);
            }
            if (found.empty())
                return fail("no object is named \"" + address.text + "\"");
            // An element name already picks a subindex, so "vendor_id:1" naming only an element is
            // refused.
            if (address.sub)
                return fail("\"" + address.text + "\" names an element, which has no subindex of its own");
            target.object = found.front().first;
            target.sub = found.front().second;
            return target;
        }
    } else {
        const bool wantIndex = m_family == Family::CANopen;
        // A parameter number on a CANopen device, or an index on a PROFIdrive drive, is refused
        // before any lookup.
        if ((address.form == Address::Form::Index) != wantIndex)
            return fail("\"" + address.text + "\" is " +
                        (wantIndex ? "a PROFIdrive parameter number; this is a CANopen device (write 0x…)"
                                   : "a CANopen object index; this is a PROFIdrive drive (write P…)"));
        target.object = find(address.number);
        if (!target.object)
            return fail("the device has no " + std::string(wantIndex ? "object " : "parameter ") +
                        formatAddress(m_family, address.number));
    }
    if (address.sub) {
        if (!target.object->element(*address.sub))
            return fail(formatAddress(m_family, target.object->number) + " has no subindex " +
                        std::to_string(*address.sub));
        target.sub = address.sub;
    } else if (target.object->isSimple()) {
        target.sub = 0;
    }
    return target;
}

// Unnamed objects are skipped; the order follows m_objects, so names come in object-number order.
std::vector<std::string> Catalog::names() const {
    std::vector<std::string> out;
    for (const Object& o : m_objects)
        if (!o.name.empty())
            out.push_back(normaliseName(o.name));
    return out;
}

} // namespace values
