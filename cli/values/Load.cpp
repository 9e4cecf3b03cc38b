/*
 * Loads values into a device in three steps. readLoadFile picks a reader by the file's first
 * non-blank byte (an XML object directory, a JSON document of dump, or a DCF) and yields a
 * LoadFile of Assignments: number, subindex and value as text or JSON. planLoad checks each
 * assignment against the catalog and converts it to bytes, sorting it into writes, skipped or
 * invalid. runLoad sends the writes in order and reports what was written, skipped or refused, and
 * where it stopped.
 */
#include "cli/values/Load.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/HandlerBase.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/TransService.hpp>
#include <xercesc/util/XMLString.hpp>

#include "cli/values/DataSheet.h"
#include "platform/Text.h"

namespace values {
namespace {

namespace x = xercesc;

// Reads the whole file as raw bytes, and gives nothing when it cannot be opened.
std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A null pointer gives an empty string.
std::string utf8(const XMLCh* text) {
    if (!text)
        return {};
    x::TranscodeToStr out(text, "UTF-8");
    return std::string(reinterpret_cast<const char*>(out.str()), out.length());
}

// Transcodes the attribute name to XMLCh for the lookup and releases it afterwards; an absent
// attribute reads as empty.
std::string attribute(const x::DOMElement* e, const char* name) {
    XMLCh* n = x::XMLString::transcode(name);
    std::string v = utf8(e->getAttribute(n));
    x::XMLString::release(&n);
    return v;
}

// With namespaces on, the local name drops any prefix, and a node without one falls back to its
// node name.
std::string localName(const x::DOMNode* node) {
    const XMLCh* local = node->getLocalName();
    return utf8(local ? local : node->getNodeName());
}

// Collects direct element children only, and an empty name takes all of them.
std::vector<const x::DOMElement*> children(const x::DOMNode* parent, const std::string& name) {
    std::vector<const x::DOMElement*> out;
    for (const x::DOMNode* n = parent->getFirstChild(); n; n = n->getNextSibling())
        if (n->getNodeType() == x::DOMNode::ELEMENT_NODE && (name.empty() || localName(n) == name))
            out.push_back(static_cast<const x::DOMElement*>(n));
    return out;
}

// The platform is started and stopped around each file: the control's own
// XML processor does the same, and the library counts the calls.
class XercesScope {
public:
    // Initialize must come before any parser or transcoding call, utf8 and attribute included.
    XercesScope() { x::XMLPlatformUtils::Initialize(); }
    ~XercesScope() { x::XMLPlatformUtils::Terminate(); }
};

// Parses in memory with validation and external DTDs off. Parse errors arrive as exceptions, which
// the handlers at the end turn into the message in error.
std::optional<LoadFile> readXml(const std::string& bytes, LoadFile file, std::string* error) {
    try {
        XercesScope scope;
        std::optional<LoadFile> result;
        {
            x::XercesDOMParser parser;
            parser.setValidationScheme(x::XercesDOMParser::Val_Never);
            parser.setDoNamespaces(true);
            parser.setLoadExternalDTD(false);
            x::HandlerBase handler; // throws on the first error
            parser.setErrorHandler(&handler);
            x::MemBufInputSource source(reinterpret_cast<const XMLByte*>(bytes.data()), bytes.size(),
                                        file.path.c_str());
            parser.parse(source);
            const x::DOMDocument* doc = parser.getDocument();
            const x::DOMElement* root = doc ? doc->getDocumentElement() : nullptr;
            const std::string kind = root ? localName(root) : "";
            if (kind != "canOpenObjectDirectory" && kind != "profidriveObjectDirectory") {
                if (error)
                    *error = file.path + " is no object directory file (its root is <" + kind + ">)";
                return std::nullopt;
            }
            file.family = kind == "canOpenObjectDirectory" ? Family::CANopen : Family::PROFIdrive;
            // CANopen parameter numbers are hexadecimal and PROFIdrive ones decimal: "6083" gives
            // 0x6083, "930" gives 930.
            const int base = *file.family == Family::CANopen ? 16 : 10;
            for (const x::DOMElement* p : children(root, "Parameter")) {
                const std::string numberText = attribute(p, "ParameterNumber");
                char* end = nullptr;
                const unsigned long number = std::strtoul(numberText.c_str(), &end, base);
                // A bad parameter number fails the whole file, while a bad Subindex below only
                // skips that ParameterValue.
                if (numberText.empty() || *end || number > 0xFFFF) {
                    if (error)
                        *error = file.path + ": \"" + numberText + "\" is no parameter number";
                    return std::nullopt;
                }
                for (const x::DOMElement* pv : children(p, "ParameterValue")) {
                    const std::string subText = attribute(pv, "Subindex");
                    const unsigned long sub = std::strtoul(subText.c_str(), &end, 10);
                    if (subText.empty() || *end || sub > 255)
                        continue;
                    // Each element child of a Value yields one assignment holding its text
                    // content; the child's own name is not kept.
                    for (const x::DOMElement* v : children(pv, "Value"))
                        for (const x::DOMElement* typed : children(v, "")) {
                            Assignment a;
                            a.number = static_cast<uint16_t>(number);
                            a.sub = static_cast<uint8_t>(sub);
                            a.text = utf8(typed->getTextContent());
                            file.assignments.push_back(std::move(a));
                        }
                }
            }
            result = std::move(file);
        }
        return result;
    } catch (const x::SAXParseException& e) {
        if (error)
            *error = file.path + ": line " + std::to_string(e.getLineNumber()) + ": " + utf8(e.getMessage());
    } catch (const x::XMLException& e) {
        if (error)
            *error = file.path + ": " + utf8(e.getMessage());
    } catch (const x::DOMException& e) {
        if (error)
            *error = file.path + ": " + utf8(e.getMessage());
    }
    return std::nullopt;
}

std::optional<LoadFile> readJson(const std::string& bytes, LoadFile file, std::string* error) {
    // With exceptions off, invalid JSON comes back as a discarded value instead of throwing.
    Json doc = Json::parse(bytes, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("values") || !doc["values"].is_array()) {
        if (error)
            *error = file.path + " is no JSON document of tamsel-cli dump (an object with \"values\")";
        return std::nullopt;
    }
    // Without a family string, the file's family is left unset; any string but "PROFIdrive" means
    // CANopen.
    if (doc.contains("family") && doc["family"].is_string())
        file.family = doc["family"] == "PROFIdrive" ? Family::PROFIdrive : Family::CANopen;
    for (const auto& item : doc["values"]) {
        // One malformed item fails the whole file.
        if (!item.is_object() || !item.contains("object") || !item["object"].is_number_unsigned() ||
            !item.contains("value")) {
            if (error)
                *error = file.path + ": a value without \"object\" and \"value\": " + item.dump();
            return std::nullopt;
        }
        Assignment a;
        a.number = static_cast<uint16_t>(item["object"].get<uint64_t>());
        // A subindex that is present but not an unsigned number drops the item without a message.
        if (item.contains("subindex") && item["subindex"].is_number_unsigned())
            a.sub = static_cast<uint8_t>(item["subindex"].get<uint64_t>());
        else if (item.contains("subindex"))
            continue;
        else
            a.sub = 0xFF; // a whole parameter: not loaded (see planLoad)
        // The JSON value is kept for typed parsing, and text holds it as a string, or as its JSON
        // text for other kinds.
        a.json = item["value"];
        a.text = item["value"].is_string() ? item["value"].get<std::string>() : item["value"].dump();
        file.assignments.push_back(std::move(a));
    }
    return file;
}

// Replaces the first "$NODEID", in any case, by the other term plus the node id. "$NODEID+0x180"
// with node 5 leaves "0x180", and 384 + 5 gives "389". Text comes back unchanged without the
// token, without a node id, or when dataSheetNumber refuses the rest (for example one with '-').
// "$NODEID" alone gives the node id.
std::string resolveNodeId(const std::string& text, std::optional<uint8_t> nodeId) {
    static const std::string kNode = "$nodeid";
    std::string lowered = text;
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    const size_t at = lowered.find(kNode);
    if (at == std::string::npos || !nodeId)
        return text;
    // "$NODEID+0x180" and "0x180+$NODEID": the other term plus the node.
    std::string rest = text.substr(0, at) + text.substr(at + kNode.size());
    // Every '+' and space leaves the rest, so "0x180 + $NODEID" parses as well.
    rest.erase(std::remove(rest.begin(), rest.end(), '+'), rest.end());
    rest.erase(std::remove(rest.begin(), rest.end(), ' '), rest.end());
    auto n = rest.empty() ? std::optional<uint64_t>(0) : dataSheetNumber(rest);
    if (!n)
        return text;
    return std::to_string(*n + *nodeId);
}

std::optional<LoadFile> readDcf(const std::string& bytes, LoadFile file, std::optional<uint8_t> nodeId,
                                std::string* error) {
    // The DCF bytes are Windows text and are converted to UTF-8 before parsing; a file describing
    // no object fails with parseDataSheet's reason.
    auto sheet = parseDataSheet(plat::toUtf8FromWindowsText(bytes), file.path, error);
    if (!sheet)
        return std::nullopt;
    file.family = Family::CANopen;
    // In the data sheet's object order, then subindex order.
    for (const auto& [key, text] : sheet->parameterValues) {
        Assignment a;
        a.number = static_cast<uint16_t>(key >> 8);
        a.sub = static_cast<uint8_t>(key & 0xFF);
        a.text = resolveNodeId(text, nodeId);
        file.assignments.push_back(std::move(a));
    }
    if (file.assignments.empty()) {
        if (error)
            *error = file.path + " holds no ParameterValue: a data sheet, not a device configuration file";
        return std::nullopt;
    }
    return file;
}

// Sets why only when it returns true. Every family other than CANopen is checked against the
// PROFIdrive numbers, which are decimal.
bool neverLoaded(Family family, uint16_t number, std::string& why) {
    if (family == Family::CANopen) {
        switch (number) {
        case 0x1003:
            why = "the error history is not loaded";
            return true;
        case 0x1010:
        case 0x1011:
            why = "a store or restore command is not loaded";
            return true;
        case 0x6040:
            why = "the control word is not loaded";
            return true;
        default:
            return false;
        }
    }
    switch (number) {
    case 880:
        why = "the firmware is not loaded";
        return true;
    case 918:
    case 927:
    case 970:
    case 971:
        why = "a bus or parameter set command is not loaded";
        return true;
    case 967:
        why = "the control word is not loaded";
        return true;
    default:
        return false;
    }
}

} // namespace

std::optional<LoadFile> readLoadFile(const std::string& path, std::optional<uint8_t> nodeId, std::string* error) {
    auto bytes = readFile(path);
    if (!bytes) {
        if (error)
            *error = "cannot read " + path;
        return std::nullopt;
    }
    LoadFile file;
    file.path = path;
    size_t first = bytes->find_first_not_of(" \t\r\n");
    // A byte-order mark before an XML declaration.
    if (bytes->compare(0, 3, "\xEF\xBB\xBF") == 0)
        first = bytes->find_first_not_of(" \t\r\n", 3);
    // An empty or all-blank file leads with '\0', so it falls to the DCF reader, which refuses it
    // as describing no object.
    const char lead = first == std::string::npos ? '\0' : (*bytes)[first];
    if (lead == '<') {
        file.format = "xml";
        return readXml(*bytes, std::move(file), error);
    }
    if (lead == '{') {
        file.format = "json";
        return readJson(*bytes, std::move(file), error);
    }
    // Any other lead byte is taken as a DCF.
    file.format = "dcf";
    return readDcf(*bytes, std::move(file), nodeId, error);
}

// The checks run in a fixed order, and the first that fails gives the reason. They cover an
// unknown object, a never-loaded object, a whole PROFIdrive parameter, a missing subindex,
// read-only or constant access, a DOMAIN, then the value. Write-only, read-write and unknown
// access pass. A refused value goes to invalid with its message, and a good one becomes a Reading
// in writes.
LoadPlan planLoad(const Catalog& catalog, const LoadFile& file) {
    LoadPlan plan;
    for (const Assignment& a : file.assignments) {
        // A whole PROFIdrive parameter (0xFF from a JSON item without subindex) is addressed by
        // number alone; for CANopen, 0xFF stays an ordinary subindex 255.
        const std::string address = a.sub == 0xFF && catalog.family() == Family::PROFIdrive
                                        ? formatAddress(catalog.family(), a.number)
                                        : formatAddress(catalog.family(), a.number, a.sub);
        auto skip = [&](const std::string& reason) { plan.skipped.push_back({address, reason}); };
        const Object* object = catalog.find(a.number);
        if (!object) {
            skip("the device has no such object");
            continue;
        }
        std::string why;
        if (neverLoaded(catalog.family(), a.number, why)) {
            skip(why);
            continue;
        }
        if (a.sub == 0xFF && catalog.family() == Family::PROFIdrive) {
            skip("a whole text parameter is not loaded");
            continue;
        }
        const Element* element = object->element(a.sub);
        // As in makeReading, an undescribed array element takes the description of elements[1].
        if (!element && object->objectType == 8 && object->elements.size() > 1)
            element = &object->elements[1];
        if (!element) {
            skip("the object has no such subindex");
            continue;
        }
        if (element->access == Access::ReadOnly || element->access == Access::Const) {
            skip(element->access == Access::Const ? "constant" : "read-only");
            continue;
        }
        if (element->type.kind == Kind::Domain) {
            skip("a DOMAIN is not loaded");
            continue;
        }
        std::string error;
        // JSON values go through valueFromJson, all others through parseValue, both against the
        // element's type.
        std::optional<Bytes> bytes =
            a.json ? valueFromJson(*element, *a.json, &error) : parseValue(*element, a.text, &error);
        if (!bytes) {
            plan.invalid.push_back({address, error});
            continue;
        }
        plan.writes.push_back(makeReading(catalog, a.number, a.sub, std::move(*bytes)));
    }
    return plan;
}

// Sends the writes one at a time in plan order. A lost device or an interruption stops the run,
// and later writes are not tried. A write refused before sending counts as skipped, and any other
// failure is refused, paired with its reading.
LoadReport runLoad(Device& device, const LoadPlan& plan) {
    LoadReport report;
    report.skipped = plan.skipped;
    for (const Reading& w : plan.writes) {
        std::optional<Failure> failure = device.write(w.number, w.sub, w.bytes);
        if (!failure) {
            report.written.push_back(w);
            continue;
        }
        if (failure->exitCode == kExitNoDevice || failure->exitCode == kExitInterrupted) {
            report.stopped = failure;
            break;
        }
        // Refused before sending (a value the device itself produces):
        // nothing reached the device, so it is skipped, not refused.
        if (failure->exitCode == kExitBadInput) {
            std::string reason = failure->message;
            // A message of the form "0x...: reason" keeps only the reason, since the skipped entry
            // already holds the address.
            if (const size_t colon = reason.find(": "); colon != std::string::npos && reason.rfind("0x", 0) == 0)
                reason.erase(0, colon + 2);
            report.skipped.push_back(Skipped{w.address(), reason});
            continue;
        }
        report.refused.emplace_back(w, *failure);
    }
    return report;
}

Json skippedJson(const Skipped& skipped) { return Json{{"address", skipped.address}, {"reason", skipped.reason}}; }

} // namespace values
