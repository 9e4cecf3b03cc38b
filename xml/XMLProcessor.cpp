// Reading and writing object directory files with the XML toolkit.
#include "xml/XMLProcessor.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <sstream>
#include <deque>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/LocalFileInputSource.hpp>
#include <xercesc/framework/MemBufFormatTarget.hpp>
#include <xercesc/framework/XMLGrammarPool.hpp>
#include <xercesc/sax2/Attributes.hpp>
#include <xercesc/sax2/DefaultHandler.hpp>
#include <xercesc/sax2/SAX2XMLReader.hpp>
#include <xercesc/sax2/XMLReaderFactory.hpp>
#include <xercesc/sax/EntityResolver.hpp>
#include <xercesc/sax/ErrorHandler.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/TransService.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLUni.hpp>

#include "objectdirectory/ODEntry.h"
#include "objectdirectory/ObjectDirectory.h"
#include "platform/BoundedFile.h"
#include "platform/FileFilter.h"
#include "platform/Paths.h"
#include "platform/Prompts.h"
#include "settings/Language.h"
#include "settings/Settings.h"
#include "trace/Trace.h"

using namespace xercesc;

namespace {
// Used both to declare the xsi prefix on a saved root and to read the schemaLocation attribute of
// a loaded one.
constexpr const char* kXsiNamespace = "http://www.w3.org/2001/XMLSchema-instance";
// The DOM takes an attribute named xmlns:... only in this namespace, so the namespace declarations
// of the saved root are set with it.
constexpr const char* kXmlnsNamespace = "http://www.w3.org/2000/xmlns/";
// The caption of every message box this processor shows.
constexpr const char* kCaption = "XML";
} // namespace

namespace xmlod {

namespace {

// One row of the table that links a data type code to the element name its typed value is written
// under; both directions are linear searches over the same rows.
struct TypeName {
    uint16_t code;
    const char* element;
};

// [fixed name] "OctetStringVlaue" is the element name files carry.
constexpr TypeName kTypeNames[] = {
    {1, "BoolValue"},   {2, "I8Value"},     {3, "I16Value"},      {4, "I32Value"},           {5, "U8Value"},
    {6, "U16Value"},    {7, "U32Value"},    {8, "FloatValue"},    {9, "VisibleStringValue"}, {10, "OctetStringVlaue"},
    {12, "TODValue"},   {13, "TDIFFValue"}, {33, "N2Value"},      {34, "N4Value"},           {35, "V2Value"},
    {36, "L2Value"},    {37, "R2Value"},    {38, "T2Value"},      {39, "T4Value"},           {40, "D2Value"},
    {41, "E2Value"},    {42, "C4Value"},    {43, "X2Value"},      {44, "X4Value"},           {50, "DateValue"},
    {52, "TODWOValue"}, {53, "TODWValue"},  {54, "TDIFFWOValue"},
};

// A message id with its German and English texts; Message() picks one by the language setting.
struct MessageText {
    int id;
    const char* german;
    const char* english;
};

// Ids missing from this table make Message() return an empty text rather than fail.
constexpr MessageText kMessages[] = {
    {1054, "XML-Datei ungültig.", "XML file invalid."},
    {1055, "Parameter kein Array, aber Anzahl Arrayelemente ", "Parameter is no array, but number of array elements "},
    {1056, "Datentyp nicht konsistent. ", "Data type not consistent. "},
    {1057, "Parameter kein Array, aber mehrere Parameterwerte in XML-Datei angegeben.",
     "Parameter no array, but more than one parameter values specified in XML file."},
    {1058, "Anzahl Parameterwerte und Array-Längenangabe inkonsistent.",
     "Number of XML parameter values inconsistent with array length."},
    {1060, "Objektverzeichnis in XML-Datei speichern", "Save Object Directory to XML file"},
    {1061, "Datentyp unbekannt", "Data type unknown "},
    {1063,
     "Parameter gehört nicht zum aktuellen Objektverzeichnis. \r\nDer Parameter wird nicht zum Antrieb übertragen.  "
     "\r\nBitte speichern Sie das Objektverzeichnis, um den Parameter zu eliminieren ",
     "Parameter not in current Object Directory.\r\nThe parameter will not be written to the drive.\r\nPlease save "
     "Object Directory to eliminate the parameter"},
    {1064, "Unterschiedliche Parameterbeschreibung ", "Different Parameter Descriptions "},
    {1068, "Ungültiger Object Type ", "Invalid Object Type "},
    {1069, "Unterschiedliche Anzahl Elemente ", "Different number of elements"},
    {1071,
     "Parameter im aktuellen Objektverzeichnis des Antriebs, aber nicht in der XML-Datei vorhanden.\r\nPrüfen Sie den "
     "Parameter und speichern Sie das Objektverzeichnis",
     "Parameter appears in current drive's object directory, but not in XML file.\r\nPlease check parameter and save "
     "object directory."},
    {1073, "Fehlerhafte XML-Datei oder XML-Schema nicht gefunden", "Faulty XML file or XML Schema not found "},
    {1074, "Falsches XML-Schema.\n\n\"VelmoraObjectDirectorySchema\" nicht gefunden",
     "Wrong XML schema. \n\"VelmoraObjectDirectorySchema\" not found"},
};

} // namespace

// Removes only the first entry equal to number; a number listed twice needs two calls, and an
// absent one leaves the list unchanged.
void LoadContext::RemoveMissing(uint16_t number) {
    for (auto it = missing.begin(); it != missing.end(); ++it)
        if (*it == number) {
            missing.erase(it);
            return;
        }
}

// Returns the text in the language the settings choose, or an empty string for an id not in the
// table.
std::string Message(int id) {
    for (const auto& m : kMessages)
        if (m.id == id)
            return settings::text(m.english, m.german);
    return {};
}

// An empty name for a code without a row (11, for instance), which SaveXML takes as a Value with
// no typed element.
std::string ElementName(uint16_t dataType) {
    for (const auto& t : kTypeNames)
        if (t.code == dataType)
            return t.element;
    return {};
}

// Returns 0 for an element name not in the table; 0 is not a code of any row.
uint16_t DataTypeOfElement(const std::string& element) {
    for (const auto& t : kTypeNames)
        if (element == t.element)
            return t.code;
    return 0;
}

// Copies well-formed UTF-8 sequences unchanged and reads any byte that cannot start or continue
// one as Latin-1, encoding it as two bytes; a sequence cut off by the end of the text is dropped.
// Example: "Gr\xFC" becomes "Gr" followed by C3 BC, the UTF-8 of U+00FC.
std::string ValidUtf8(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    // A byte c from 0x80 to 0xFF as the code point U+00c: 0xFC gives 0xC0|3 = 0xC3 and 0x80|0x3C =
    // 0xBC.
    auto latin1 = [&out](unsigned char c) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    };
    while (i < n) {
        const unsigned char c = s[i];
        // The sequence length from the lead byte; C0, C1 and F5..FF can never lead (C0 and C1 only
        // start overlong forms), and a stray continuation byte also gets 0, so all of them go to
        // the Latin-1 path.
        size_t len = c < 0x80                   ? 1
                     : (c >= 0xC2 && c <= 0xDF) ? 2
                     : (c >= 0xE0 && c <= 0xEF) ? 3
                     : (c >= 0xF0 && c <= 0xF4) ? 4
                                                : 0;
        if (len == 1) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        bool ok = len != 0;
        size_t k = 1;
        // Every following byte must have the 10xxxxxx form; the loop stops at the first one that
        // does not.
        for (; ok && k < len; ++k) {
            // Reached only while the bytes so far are valid continuations, so "A\xE2\x82" gives
            // "A", while "A\xE2B" takes the E2 as Latin-1 and keeps the B.
            if (i + k >= n) {
                // Cut inside a character at the end of the text.
                return out;
            }
            if ((s[i + k] & 0xC0) != 0x80)
                ok = false;
        }
        // The top bits of the code point decide validity: below 0x800 is an overlong form (E0 80
        // 80 gives 0), and D800..DFFF are surrogates, which UTF-8 may not carry.
        if (ok && len == 3) {
            const unsigned v = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6);
            ok = v >= 0x800 && !(v >= 0xD800 && v <= 0xDFFF);
        }
        // Below 0x10000 is overlong, above 0x10FFFF is beyond Unicode (F4 90 and up).
        if (ok && len == 4) {
            const unsigned v = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12);
            ok = v >= 0x10000 && v <= 0x10FFFF;
        }
        if (ok) {
            out.append(text, i, len);
            i += len;
        } else {
            // Only the lead byte is re-read as Latin-1; the bytes after it are examined on their
            // own in the next rounds.
            latin1(c);
            ++i;
        }
    }
    return out;
}

// Rewrites every start tag "<Parameter ..." so that its attributes come in the given order, with
// the rest following in the order they had. Example: order {"a", "b"} turns <Parameter c="3" b="2"
// a="1"> into <Parameter a="1" b="2" c="3">. A tag it cannot split into name="value" pairs is
// copied unchanged.
std::string OrderParameterAttributes(const std::string& document, const std::vector<std::string>& order) {
    const std::string open = "<Parameter ";
    std::string out;
    out.reserve(document.size());
    size_t from = 0;
    // from marks the end of the text already copied; each round copies the gap before the tag and
    // then the tag itself.
    for (size_t at = document.find(open); at != std::string::npos; at = document.find(open, from)) {
        // The writer escapes '>' and '"' inside attribute values, so the
        // tag ends at the first '>' and every value at its closing quote.
        const size_t end = document.find('>', at);
        if (end == std::string::npos)
            break;
        size_t tagEnd = end;
        // For a self-closing tag the "/" stays with the tail that is copied after the attributes.
        if (tagEnd > at && document[tagEnd - 1] == '/')
            --tagEnd;
        std::vector<std::pair<std::string, std::string>> attributes; // name, name="value"
        size_t i = at + open.size();
        bool parsed = true;
        while (i < tagEnd) {
            while (i < tagEnd && std::isspace(static_cast<unsigned char>(document[i])))
                ++i;
            if (i >= tagEnd)
                break;
            const size_t eq = document.find('=', i);
            // An attribute without = or with an unquoted value stops the split; the tag is then
            // kept as written.
            if (eq == std::string::npos || eq + 1 >= tagEnd || (document[eq + 1] != '"' && document[eq + 1] != '\'')) {
                parsed = false;
                break;
            }
            // The closing quote is the same kind as the opening one, so a single quote inside a
            // double-quoted value does not end it.
            const size_t close = document.find(document[eq + 1], eq + 2);
            if (close == std::string::npos || close >= tagEnd) {
                parsed = false;
                break;
            }
            // The first of the pair is the bare name to match against order, the second the whole
            // name="value" text to copy.
            attributes.emplace_back(document.substr(i, eq - i), document.substr(i, close + 1 - i));
            i = close + 1;
        }
        out.append(document, from, at - from);
        if (!parsed) {
            out.append(document, at, end + 1 - at);
        } else {
            out += "<Parameter";
            std::vector<bool> taken(attributes.size(), false);
            // Each attribute is taken at most once, so a name listed twice in order does not
            // repeat it.
            for (const std::string& name : order)
                for (size_t k = 0; k < attributes.size(); ++k)
                    if (!taken[k] && attributes[k].first == name) {
                        out += ' ' + attributes[k].second;
                        taken[k] = true;
                    }
            for (size_t k = 0; k < attributes.size(); ++k)
                if (!taken[k])
                    out += ' ' + attributes[k].second;
            // Copies the ">" or "/>" that ends the tag.
            out.append(document, tagEnd, end + 1 - tagEnd);
        }
        from = end + 1;
    }
    // Copies everything after the last Parameter tag, or the whole document when it has none.
    out.append(document, from, std::string::npos);
    return out;
}

// Turns the stored little-endian bytes of a value into its XML text. At most four bytes are read
// for the numeric types, and missing ones count as zero. Example: type 3 with bytes FE FF gives
// 0xFFFE, read as int16 -2, so "-2". Types without a case give an empty text.
std::string FormatValue(uint16_t dataType, const uint8_t* bytes, size_t count) {
    uint8_t w[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < 4 && i < count; ++i)
        w[i] = bytes[i];
    // The cast of the top byte keeps the shift by 24 in unsigned arithmetic.
    const uint32_t u = w[0] | (w[1] << 8) | (w[2] << 16) | (static_cast<uint32_t>(w[3]) << 24);
    char buf[64];
    switch (dataType) {
    case 1:
    case 2:
        // Codes 1 and 2 are both written as a signed byte, so a stored FF reads as -1.
        return std::to_string(static_cast<int>(static_cast<int8_t>(w[0])));
    case 3:
    case 33:
    case 35:
    case 36:
    case 37:
    case 38:
    case 40:
    case 41:
    case 43:
        // These codes are written as signed 16-bit values from the two low bytes.
        return std::to_string(static_cast<int>(static_cast<int16_t>(u & 0xFFFF)));
    case 4:
    case 34:
    case 39:
    case 42:
    case 44:
        return std::to_string(static_cast<int32_t>(u));
    case 5:
        return std::to_string(w[0]);
    case 6:
        return std::to_string(u & 0xFFFF);
    case 7:
        return std::to_string(u);
    case 8: {
        float f;
        std::memcpy(&f, &u, sizeof f);
        // The schema's float spellings; any NaN is written as NaN.
        if (std::isnan(f))
            return "NaN";
        if (std::isinf(f))
            return f > 0 ? "INF" : "-INF";
        // The shortest text that reads back to the same bits, in the C form.
        auto r = std::to_chars(buf, buf + sizeof buf, f);
        return std::string(buf, r.ptr);
    }
    // The text ends at the first zero byte or at count, whichever comes first, and is made valid
    // UTF-8 before it reaches the transcoder.
    case 9: {
        size_t len = 0;
        while (len < count && bytes[len] != 0)
            ++len;
        return ValidUtf8(std::string(reinterpret_cast<const char*>(bytes), len));
    }
    // Two upper-case hex digits per byte, with no separators: 0A FF gives "0AFF".
    case 10: {
        std::string out;
        out.reserve(count * 2);
        for (size_t i = 0; i < count; ++i) {
            std::snprintf(buf, sizeof buf, "%02X", bytes[i]);
            out += buf;
        }
        return out;
    }
    default:
        return {};
    }
}

namespace {

// The whole text as an integer (blanks around it allowed, as the schema's
// whitespace collapsing allows them).
template <typename T> bool parseWhole(const std::string& text, T& value) {
    // b and e bound the text without surrounding blanks; an all-blank or empty text fails.
    size_t b = text.find_first_not_of(" \t\r\n");
    size_t e = text.find_last_not_of(" \t\r\n");
    if (b == std::string::npos)
        return false;
    const char* first = text.data() + b;
    const char* last = text.data() + e + 1;
    // from_chars does not accept a leading plus, so it is skipped here: " +12 " reads as 12.
    if (*first == '+')
        ++first;
    auto r = std::from_chars(first, last, value);
    // Fails on overflow of T, on a partial read and on trailing characters: "12x" is refused.
    return r.ec == std::errc() && r.ptr == last;
}

// Writes v to the first four bytes, lowest byte first; the buffer must already hold at least four
// bytes.
void putLe(std::vector<uint8_t>& buffer, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        buffer[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Returns the value of one hex digit in either case, or -1 for anything else.
int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

// The variant with a fixed-size result: the buffer always ends up kWorkBufferSize bytes long.
bool ParseValue(uint16_t dataType, const std::string& text, std::vector<uint8_t>& buffer) {
    size_t length = 0;
    const bool ok = ParseValue(dataType, text, buffer, length);
    // A longer octet string grown by the other variant is cut back here.
    buffer.resize(kWorkBufferSize);
    // After the cut the last byte is zeroed, so even a truncated octet string ends with a zero
    // byte.
    if (dataType == 10 && length >= kWorkBufferSize)
        buffer[kWorkBufferSize - 1] = 0;
    return ok;
}

// Parses text as a value of dataType into buffer, zero-filled to kWorkBufferSize. length is set
// only for types 9 and 10 and stays 0 otherwise. Returns false for text that does not fit the
// type.
bool ParseValue(uint16_t dataType, const std::string& text, std::vector<uint8_t>& buffer, size_t& length) {
    // Starting from zeros means unused bytes are always 0 and a failure leaves no stale data
    // before the point it stopped.
    buffer.assign(kWorkBufferSize, 0);
    length = 0;
    switch (dataType) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 33:
    case 34:
    case 35:
    case 36:
    case 37:
    case 38:
    case 39:
    case 40:
    case 41:
    case 42:
    case 43:
    // All signed codes are range-checked against 32 bits and stored as four two's-complement
    // bytes: "-2" becomes FE FF FF FF.
    case 44: {
        int64_t v = 0;
        if (!parseWhole(text, v) || v < INT32_MIN || v > INT32_MAX)
            return false;
        // The double cast keeps the bit pattern of a negative value.
        putLe(buffer, static_cast<uint32_t>(static_cast<int32_t>(v)));
        return true;
    }
    case 5:
    case 6:
    // Unsigned codes accept 0..4294967295; "-1" fails, since from_chars refuses a minus sign for
    // unsigned types.
    case 7: {
        uint64_t v = 0;
        if (!parseWhole(text, v) || v > UINT32_MAX)
            return false;
        putLe(buffer, static_cast<uint32_t>(v));
        return true;
    }
    case 8: {
        // Blanks are trimmed first so that the schema spellings below match exactly.
        std::string t = text;
        t.erase(0, t.find_first_not_of(" \t\r\n"));
        // On an all-blank text find_last_not_of gives npos, npos + 1 wraps to 0, and the text
        // becomes empty, which the check below refuses.
        t.erase(t.find_last_not_of(" \t\r\n") + 1);
        float f = 0;
        if (t == "NaN")
            f = std::numeric_limits<float>::quiet_NaN();
        else if (t == "INF" || t == "+INF")
            f = std::numeric_limits<float>::infinity();
        else if (t == "-INF")
            f = -std::numeric_limits<float>::infinity();
        else {
            const char* first = t.data();
            if (!t.empty() && *first == '+')
                ++first;
            auto r = std::from_chars(first, t.data() + t.size(), f);
            // The empty check comes last, but from_chars already fails on an empty range, so ""
            // never passes.
            if (r.ec != std::errc() || r.ptr != t.data() + t.size() || t.empty())
                return false;
        }
        uint32_t u;
        std::memcpy(&u, &f, sizeof u);
        // The float's bits are stored, so a NaN from "NaN" keeps its quiet bit pattern.
        putLe(buffer, u);
        return true;
    }
    case 9: {
        // At most kWorkBufferSize - 1 bytes are copied, so the zero-filled last byte always
        // terminates the string; longer text is cut without an error.
        length = std::min(text.size(), kWorkBufferSize - 1);
        std::memcpy(buffer.data(), text.data(), length);
        return true;
    }
    case 10: {
        std::string t;
        for (char c : text)
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
                t.push_back(c);
        // Blanks between the digits are allowed, but a half byte is not: "0a f" fails, while "0a
        // ff" gives 0A FF with length 2.
        if (t.size() % 2 != 0)
            return false;
        length = t.size() / 2;
        // The buffer grows to hold every byte plus one more, which stays zero.
        if (length >= buffer.size())
            buffer.resize(length + 1, 0);
        for (size_t i = 0; i < t.size(); i += 2) {
            const int hi = hexDigit(t[i]), lo = hexDigit(t[i + 1]);
            if (hi < 0 || lo < 0)
                return false;
            buffer[i / 2] = static_cast<uint8_t>(hi * 16 + lo);
        }
        return true;
    }
    // Such a code leaves the buffer zeroed and length 0, and still counts as success.
    default:
        // A type without a text: the buffer stays zero.
        return true;
    }
}

} // namespace xmlod

// ===================================================================
// The processor
// ===================================================================

namespace {

using xmlod::CXMLFamily;

// Guards the family map; a function-local static is built on first use, whatever the order of
// static initialisation.
std::mutex& familyLock() {
    static std::mutex lock;
    return lock;
}

// One reader/writer per directory kind, keyed by the kind's number from GetODType().
std::map<int32_t, std::shared_ptr<CXMLFamily>>& families() {
    static std::map<int32_t, std::shared_ptr<CXMLFamily>> map;
    return map;
}

// Returns a shared copy under the lock, so a family replaced while a load or save runs stays alive
// until that call ends; a kind that was never registered gives null.
std::shared_ptr<CXMLFamily> familyOf(int32_t odType) {
    std::lock_guard<std::mutex> lock(familyLock());
    auto it = families().find(odType);
    return it == families().end() ? nullptr : it->second;
}

// Explicit UTF-8 in both directions; the process locale plays no part.
class X {
public:
    // Transcodes UTF-8 into the toolkit's character type; the result lives as long as this object,
    // so a temporary X passed to a call is valid until the end of that statement.
    explicit X(const std::string& text) : m_from(reinterpret_cast<const XMLByte*>(text.data()), text.size(), "UTF-8") {}
    operator const XMLCh*() const { return m_from.str(); }

private:
    TranscodeFromStr m_from;
};

// Null and empty input both give an empty string without calling the transcoder.
std::string utf8(const XMLCh* text) {
    if (!text || !*text)
        return {};
    TranscodeToStr to(text, "UTF-8");
    return std::string(reinterpret_cast<const char*>(to.str()), to.length());
}

// The toolkit is started at the beginning of every load and save and
// stopped at every end.
class Toolkit {
public:
    // A failed start is only reported; callers check started() and return their error code instead
    // of using the toolkit.
    Toolkit() {
        try {
            XMLPlatformUtils::Initialize();
            m_started = true;
        } catch (const XMLException& e) {
            std::cerr << "XML toolkit initialization error: " << utf8(e.getMessage()) << "\n";
        }
    }
    // Terminate runs only after a successful Initialize. Every toolkit object of a load or save
    // must be destroyed before this, which is why they are declared after the Toolkit object.
    ~Toolkit() {
        if (!m_started)
            return;
        try {
            XMLPlatformUtils::Terminate();
        } catch (const XMLException& e) {
            std::cerr << "XML toolkit teardown error: " << utf8(e.getMessage()) << "\n";
        } catch (...) {
            std::cerr << "Unknown exception encountered in TagNamesdtor\n";
        }
    }
    bool started() const { return m_started; }

private:
    bool m_started = false;
};

// Warnings are ignored. The first error of a parse is shown and recorded
// in the directory's error list under the file's name; later ones of the
// same parse are not. A fatal error, and a refusal of the reader's own,
// end the parse at once: nothing after it is read.
class ParseErrorHandler final : public ErrorHandler {
public:
    // path is the name shown and recorded in the error list, the user's file rather than the work
    // copy it parses.
    ParseErrorHandler(CObjectDirectory& od, std::string path) : m_od(od), m_path(std::move(path)) {}
    void warning(const SAXParseException&) override {}
    void error(const SAXParseException& e) override { note(e); }
    // The throw unwinds out of the toolkit's parse() to the catch in LoadXML.
    void fatalError(const SAXParseException& e) override {
        note(e);
        throw ParseEnded{};
    }
    void resetErrors() override {}
    int state() const { return m_state; }

    // Ends the parse with a refusal of the reader's own, at the place the
    // locator names.
    [[noreturn]] void refuse(const std::string& text, const Locator* locator) {
        // Without a locator the exception carries line and column 0.
        const X message(text);
        if (locator)
            note(SAXParseException(message, *locator));
        else
            note(SAXParseException(message, nullptr, nullptr, 0, 0));
        throw ParseEnded{};
    }

    // Thrown through the toolkit to end a parse that was reported.
    struct ParseEnded {};

private:
    // m_state doubles as the "already reported" flag, so a parse shows at most one box and leaves
    // exactly one error record.
    void note(const SAXParseException& e) {
        if (m_state == xmlod::LOAD_INVALID)
            return;
        m_state = xmlod::LOAD_INVALID;
        const std::string message = utf8(e.getMessage());
        const int line = static_cast<int>(e.getLineNumber());
        const int column = static_cast<int>(e.getColumnNumber());
        char head[64];
        std::snprintf(head, sizeof head, "%d , Column %d :\n", line, column);
        const std::string text = "**** " + xmlod::Message(1073) + " *****\n\nSyntax Error: Line " + head + message;
        Trace("\r\nCXMLProcessor::error(): %s: %s", m_path.c_str(), text.c_str());
        // The directory's earlier errors are cleared first, so the record added next is its only
        // one.
        m_od.ClearErrors();
        std::snprintf(head, sizeof head, "Line %d, Column %d: ", line, column);
        m_od.AddError(0, m_path, head + message);
        // Modal: the parse waits here until the box is answered.
        plat::prompts().messageBox(text, kCaption, plat::MB_OK | plat::MB_ICONERROR);
    }

    CObjectDirectory& m_od;
    std::string m_path;
    // 0 until the first error; LoadXML compares it with LOAD_INVALID after parse() returns, since
    // plain errors do not throw.
    int m_state = 0;
};

// Collects the document while it is parsed: the root's attributes and,
// for every Parameter, its attribute texts and one value record per typed
// value element (an empty Value counts as one value without an element).
// It also refuses what no object directory file holds: a document type
// declaration (with it come entities, their expansion and external DTDs),
// any external file, nesting beyond kMaxDepth, and a root element of
// another directory kind.
class DocumentCollector final : public DefaultHandler {
public:
    // attributeNames fixes which Parameter attributes are read and in what order;
    // ParameterData.attributes holds one text per name, in the same order, and is empty where the
    // attribute is absent.
    DocumentCollector(const std::vector<std::string>& attributeNames, std::string rootName, ParseErrorHandler& errors)
        : m_rootName(std::move(rootName)), m_errors(errors) {
        for (const std::string& name : attributeNames)
            m_attributeKeys.emplace_back(name);
    }

    // Set when a root element starts, so an empty or rootless document can be told apart from a
    // failed parse.
    bool sawRoot = false;
    // Keyed by qualified name, so an attribute written with a prefix is found only under that
    // prefix.
    std::map<std::string, std::string> rootAttributes; // by qualified name
    std::string schemaLocation;
    std::vector<xmlod::ParameterData> parameters;

    // The toolkit sets the locator before the first event; until then refusals carry no position.
    void setDocumentLocator(const Locator* const locator) override { m_locator = locator; }
    const Locator* locator() const { return m_locator; }

    // Called for any DOCTYPE, before the declaration's content is read, so no entity or DTD is
    // ever processed.
    void startDTD(const XMLCh* const, const XMLCh* const, const XMLCh* const) override {
        m_errors.refuse(settings::text("DOCTYPE refused: object directory files declare no document type, no "
                                       "entities and no external files",
                                       "DOCTYPE abgelehnt: Objektverzeichnis-Dateien deklarieren weder Dokumenttyp "
                                       "noch Entities noch externe Dateien"),
                        m_locator);
    }

    void startElement(const XMLCh* const uri, const XMLCh* const localname, const XMLCh* const qname,
                      const Attributes& attrs) override {
        // m_depth counts open elements, with the root at 1; it goes up here and down in
        // endElement, so every level test refers to the element just opened.
        ++m_depth;
        if (m_depth > xmlod::kMaxDepth)
            m_errors.refuse(settings::text("elements nested deeper than ", "Elemente tiefer verschachtelt als ") +
                                std::to_string(xmlod::kMaxDepth) +
                                settings::text(" levels refused", " Ebenen: abgelehnt"),
                            m_locator);
        // Only the root's attributes are kept; for a root element nothing else is collected.
        if (m_depth == 1) {
            sawRoot = true;
            for (XMLSize_t i = 0; i < attrs.getLength(); ++i)
                rootAttributes[utf8(attrs.getQName(i))] = utf8(attrs.getValue(i));
            schemaLocation = utf8(attrs.getValue(m_xsi, m_schemaLocation));
            // The schema has the roots of both kinds; a file of the other
            // kind would be read as an empty directory.
            const std::string local = m_rootName.substr(m_rootName.find(':') + 1);
            // find(':') + 1 gives the local part of a prefixed name ("ns:Root" gives "Root"), and
            // for a name without a colon npos + 1 wraps to 0, the whole name. A root in another
            // namespace passes here and is left to schema validation.
            if (XMLString::equals(uri, m_namespace) && utf8(localname) != local)
                m_errors.refuse(settings::text("the file holds ", "Die Datei enthält ") + utf8(qname) +
                                    settings::text(", not the ", ", nicht das für dieses Verzeichnis nötige ") +
                                    m_rootName + settings::text(" this directory reads", ""),
                                m_locator);
            return;
        }
        // Parameter and the elements below it are matched only without a namespace; a namespaced
        // element of the same name is skipped with all its content.
        const bool unqualified = !uri || !*uri;
        // Every unqualified Parameter child of the root opens a new record that later values are
        // appended to.
        if (m_depth == 2) {
            m_inParameter = unqualified && XMLString::equals(localname, m_parameter);
            if (m_inParameter) {
                xmlod::ParameterData data;
                data.attributes.reserve(m_attributeKeys.size());
                // A missing attribute gives an empty text, since utf8() maps null to "".
                for (const X& key : m_attributeKeys)
                    data.attributes.push_back(utf8(attrs.getValue(key)));
                parameters.push_back(std::move(data));
            }
        } else if (!m_inParameter) {
            // Anything deeper inside an element that is not a Parameter is ignored.
            return;
        } else if (m_depth == 3) {
            // The four descriptive attributes are copied into every value record this
            // ParameterValue yields.
            m_inParameterValue = unqualified && XMLString::equals(localname, m_parameterValue);
            if (m_inParameterValue) {
                m_record = xmlod::ValueRecord();
                m_record.subindex = utf8(attrs.getValue(m_subindex));
                m_record.accessType = utf8(attrs.getValue(m_accessType));
                m_record.name = utf8(attrs.getValue(m_name));
                m_record.dataType = utf8(attrs.getValue(m_dataType));
            }
        } else if (m_depth == 4) {
            // m_typed is cleared for each Value, so endElement can tell whether one typed element
            // came inside it.
            m_inValue = m_inParameterValue && unqualified && XMLString::equals(localname, m_value);
            m_typed = false;
        } else if (m_depth == 5 && m_inValue) {
            // The element name is kept as written; mapping it to a data type is left to the
            // family.
            m_inTyped = true;
            m_element = utf8(localname);
            m_text.clear();
        }
    }

    // Text may come in several pieces, so it is appended; outside a typed value element it is
    // dropped.
    void characters(const XMLCh* const chars, const XMLSize_t length) override {
        if (m_inTyped)
            m_text.append(chars, length);
    }

    // Tests the same depth as the matching startElement, before the decrement at the end.
    void endElement(const XMLCh* const, const XMLCh* const, const XMLCh* const) override {
        if (m_depth == 5 && m_inTyped) {
            // The record is copied, so each typed element under one ParameterValue gets its own
            // record with the shared attributes.
            xmlod::ValueRecord record = m_record;
            record.element = m_element;
            record.text = utf8(m_text.c_str());
            parameters.back().values.push_back(std::move(record));
            m_inTyped = false;
            m_typed = true;
        } else if (m_depth == 4 && m_inValue) {
            // An empty Value still yields one record, with no element and no text.
            if (!m_typed)
                parameters.back().values.push_back(m_record);
            m_inValue = false;
        } else if (m_depth == 3) {
            m_inParameterValue = false;
        } else if (m_depth == 2) {
            m_inParameter = false;
        }
        // Decremented for every element, including ignored ones, to keep the levels in step with
        // startElement.
        --m_depth;
    }

private:
    std::string m_rootName;
    ParseErrorHandler& m_errors;
    const Locator* m_locator = nullptr;
    // A deque grows without moving the elements it already holds, so the X objects stay where they
    // were built.
    std::deque<X> m_attributeKeys;
    const X m_parameter{"Parameter"}, m_parameterValue{"ParameterValue"}, m_value{"Value"};
    const X m_subindex{"Subindex"}, m_accessType{"AccessType"}, m_name{"Name"}, m_dataType{"DataType"};
    const X m_xsi{kXsiNamespace}, m_schemaLocation{"schemaLocation"}, m_namespace{xmlod::kNamespace};
    int m_depth = 0;
    bool m_inParameter = false, m_inParameterValue = false, m_inValue = false, m_typed = false, m_inTyped = false;
    xmlod::ValueRecord m_record;
    std::string m_element;
    // Kept in the toolkit's character type until the element ends, then transcoded once.
    std::basic_string<XMLCh> m_text;
};

// Nothing outside the file is read: the schema is the tool's own, loaded
// before the parse, and every other external file a document could name
// (entity, DTD, schema, include) is refused instead of fetched.
class ExternalRefuser final : public EntityResolver {
public:
    // Takes the collector only to borrow its locator, so refusals name the place in the file.
    ExternalRefuser(ParseErrorHandler& errors, const DocumentCollector& collector)
        : m_errors(errors), m_collector(collector) {}
    // Every resolution is refused; refuse() throws, so this never returns an input source.
    InputSource* resolveEntity(const XMLCh* const, const XMLCh* const systemId) override {
        m_errors.refuse(settings::text("refused to read the external file ", "Lesen der externen Datei abgelehnt: ") +
                            utf8(systemId),
                        m_collector.locator());
    }

private:
    ParseErrorHandler& m_errors;
    const DocumentCollector& m_collector;
};

// Shown modally; loading and saving go on only after the box is answered.
void showError(const std::string& text) {
    plat::prompts().messageBox(text, kCaption, plat::MB_OK | plat::MB_ICONERROR);
}

// Raised by every load before it names its work copy, so loads in one process get different file
// names.
std::atomic<unsigned> g_workCopyCount{0};

// Entity expansions a parse may make (a second guard: a document type
// declaration, where entities are declared, is refused before it is read).
constexpr XMLSize_t kEntityExpansionLimit = 100;

// The schema location of a root start tag replaced by ours; the rest of the
// line (">" or "/>", and anything after) stays as it was.
bool rewriteSchemaLocation(std::string& line) {
    // Only a line that begins with the root's prefixed start tag is looked at, and only a location
    // that begins with our namespace is replaced.
    if (line.rfind("<tamsel:", 0) != 0)
        return false;
    const std::string attr = "xsi:schemaLocation=";
    const size_t at = line.find(attr);
    // A name at the very end of the line has no quote after it and is left alone.
    if (at == std::string::npos || at + attr.size() >= line.size())
        return false;
    const char quote = line[at + attr.size()];
    if (quote != '"' && quote != '\'')
        return false;
    const size_t valueStart = at + attr.size() + 1;
    // A location naming another namespace stays as written, so LoadXML can still report it as the
    // wrong schema.
    if (line.compare(valueStart, std::strlen(xmlod::kNamespace), xmlod::kNamespace) != 0)
        return false;
    const size_t valueEnd = line.find(quote, valueStart);
    if (valueEnd == std::string::npos)
        return false;
    // The replacement is always double-quoted, whichever quote the file used; the text after the
    // old closing quote is kept.
    line = line.substr(0, at) + attr + "\"" + CXMLProcessor::SchemaLocation() + "\"" + line.substr(valueEnd + 1);
    return true;
}

// Writes bytes to a temporary file in the target's folder and renames it
// over the target, so that a failed save leaves the old file whole.
bool writeFileAtomically(const std::string& path, const uint8_t* data, size_t size, std::string& error) {
    // The temporary file sits next to the target, on the same file system, so the rename below
    // replaces the target in one step.
    std::string tmpl = path + ".XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    // mkstemp replaces the six X's and creates the file exclusively, so an existing file is never
    // reused.
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    bool ok = true;
    size_t done = 0;
    while (ok && done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        // A write cut short by a signal is retried; a short write continues from where it stopped.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = std::strerror(errno);
            ok = false;
        } else {
            done += static_cast<size_t>(n);
        }
    }
    // The bytes reach the disk before the rename, so after a crash the target holds either the old
    // or the new content.
    if (ok && ::fsync(fd) != 0) {
        error = std::strerror(errno);
        ok = false;
    }
    // The file gets the usual permissions of a new file, not mkstemp's 0600.
    if (ok) {
        // umask can only be read by setting it, so it is set to 0 and at once put back.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd, 0666 & ~mask);
    }
    if (::close(fd) != 0 && ok) {
        error = std::strerror(errno);
        ok = false;
    }
    // Only a complete and closed temporary file replaces the target.
    if (ok && std::rename(name.data(), path.c_str()) != 0) {
        error = std::strerror(errno);
        ok = false;
    }
    // On any failure the temporary file is deleted and the target is left untouched.
    if (!ok)
        std::remove(name.data());
    return ok;
}

} // namespace

// A second registration for the same kind replaces the first; loads already running keep the one
// they took.
void CXMLProcessor::RegisterFamily(int32_t odType, std::shared_ptr<xmlod::CXMLFamily> family) {
    std::lock_guard<std::mutex> lock(familyLock());
    families()[odType] = std::move(family);
}

bool CXMLProcessor::HasFamily(int32_t odType) { return familyOf(odType) != nullptr; }

// The schema file in the application folder that every load validates against.
std::string CXMLProcessor::SchemaPath() {
    return settings::settings().appPath(std::string("xsd\\") + xmlod::kSchemaFile);
}

// Builds an xsi:schemaLocation value: the namespace, a space, then the schema's path with spaces
// as %20 and backslashes as slashes. A folder "/opt/my tool" gives "/opt/my%20tool/xsd/" followed
// by the schema file name.
std::string CXMLProcessor::SchemaLocation() {
    std::string dir = plat::nativePath(settings::settings().folders().appDir);
    std::string out;
    for (char c : dir) {
        if (c == ' ')
            out += "%20";
        else if (c == '\\')
            out += '/';
        else
            out += c;
    }
    return std::string(xmlod::kNamespace) + " " + out + "/xsd/" + xmlod::kSchemaFile;
}

std::string CXMLProcessor::SavedObjectsFolder() { return plat::dataHome() + "/tamsel/SavedObjects"; }

std::string CXMLProcessor::WorkFolder() { return plat::dataHome() + "/tamsel/Work"; }

// Process id plus the current counter value, so work copies of concurrent processes do not
// collide.
std::string CXMLProcessor::WorkCopyPath() {
    return WorkFolder() + "/tmp-" + std::to_string(::getpid()) + "-" + std::to_string(g_workCopyCount.load()) + ".xml";
}

// ----- saving -----

int CXMLProcessor::SaveXML(const std::string& path) {
    // -1 when there is no current directory; otherwise the same codes as the overload below.
    if (!g_pOD)
        return -1;
    return SaveXML(*g_pOD, path);
}

// Returns 0 on success, -1 for a directory kind without a family, and 3 for any failure of the
// toolkit, the DOM or the file write; every such failure after the toolkit starts is shown in a
// box.
int CXMLProcessor::SaveXML(CObjectDirectory& od, const std::string& path) {
    const std::shared_ptr<CXMLFamily> family = familyOf(od.GetODType());
    if (!family)
        return -1;
    Trace("\r\nCXMLProcessor::SaveXML(): %s", path.c_str());
    Toolkit toolkit;
    if (!toolkit.started())
        return 3;
    std::string bytes;
    try {
        DOMImplementation* impl = DOMImplementationRegistry::getDOMImplementation(X("Core"));
        if (!impl)
            throw std::runtime_error("no DOM implementation");
        // The root is created in our namespace under the family's prefixed name.
        DOMDocument* doc = impl->createDocument(X(xmlod::kNamespace), X(family->RootName()), nullptr);
        // Releases the document on every exit from the try block, including a throw.
        struct DocGuard {
            DOMDocument* d;
            ~DocGuard() { d->release(); }
        } docGuard{doc};
        DOMElement* root = doc->getDocumentElement();
        // The namespace declarations first and the schema location last,
        // on the one line of the root start tag.
        const std::string rootName = family->RootName();
        // The prefix of the root name, declared below so that the prefixed root has a namespace
        // binding.
        const std::string prefix = rootName.substr(0, rootName.find(':'));
        root->setAttributeNS(X(kXmlnsNamespace), X("xmlns:" + prefix), X(xmlod::kNamespace));
        root->setAttributeNS(X(kXmlnsNamespace), X("xmlns:xsi"), X(kXsiNamespace));
        // Every text goes through ValidUtf8 first, because X transcodes strictly as UTF-8.
        for (const auto& [name, value] : family->RootAttributes(od))
            root->setAttribute(X(name), X(xmlod::ValidUtf8(value)));
        root->setAttributeNS(X(kXsiNamespace), X("xsi:schemaLocation"), X(SchemaLocation()));

        const X parameterName("Parameter"), parameterValueName("ParameterValue"), valueName("Value");
        // Entries the family does not describe are left out of the file.
        for (int i = 0; i < od.GetEntryCount(); ++i) {
            CODEntry* entry = od.GetEntry(i);
            xmlod::ParameterOut out;
            if (!entry || !family->DescribeEntry(od, *entry, out))
                continue;
            DOMElement* parameter = doc->createElement(parameterName);
            for (const auto& [name, value] : out.attributes)
                parameter->setAttribute(X(name), X(xmlod::ValidUtf8(value)));
            for (const xmlod::ValueOut& v : out.values) {
                DOMElement* pv = doc->createElement(parameterValueName);
                for (const auto& [name, value] : v.attributes)
                    pv->setAttribute(X(name), X(xmlod::ValidUtf8(value)));
                DOMElement* value = doc->createElement(valueName);
                const std::string element = xmlod::ElementName(v.dataType);
                // A type code without an element name gives an empty Value.
                if (!element.empty()) {
                    DOMElement* typed = doc->createElement(X(element));
                    // An empty text gives an empty typed element, which loads back as one value
                    // with empty text.
                    if (!v.text.empty())
                        typed->appendChild(doc->createTextNode(X(xmlod::ValidUtf8(v.text))));
                    value->appendChild(typed);
                }
                pv->appendChild(value);
                parameter->appendChild(pv);
            }
            root->appendChild(parameter);
        }

        DOMLSSerializer* serializer = impl->createLSSerializer();
        struct SerGuard {
            DOMLSSerializer* s;
            ~SerGuard() { s->release(); }
        } serGuard{serializer};
        DOMConfiguration* config = serializer->getDomConfig();
        // Pretty printing only where the serializer supports it; otherwise the output stays on one
        // line.
        if (config->canSetParameter(XMLUni::fgDOMWRTFormatPrettyPrint, true))
            config->setParameter(XMLUni::fgDOMWRTFormatPrettyPrint, true);
        // The document is serialized to memory first, so a failure here leaves the file on disk as
        // it was.
        MemBufFormatTarget target;
        DOMLSOutput* output = impl->createLSOutput();
        struct OutGuard {
            DOMLSOutput* o;
            ~OutGuard() { o->release(); }
        } outGuard{output};
        output->setByteStream(&target);
        output->setEncoding(X("UTF-8"));
        if (!serializer->write(doc, output))
            throw std::runtime_error("serializer failed");
        bytes.assign(reinterpret_cast<const char*>(target.getRawBuffer()), target.getLen());
        // The serializer decides the order of attributes; families that need a fixed order get the
        // text rearranged afterwards.
        if (family->KeepsAttributeOrder())
            bytes = xmlod::OrderParameterAttributes(bytes, family->ParameterAttributes());
    } catch (const DOMException& e) {
        showError("DOMException code is:  " + std::to_string(e.code));
        return 3;
    } catch (const XMLException& e) {
        showError("DOMException code is:  " + std::to_string(e.getCode()));
        return 3;
    } catch (...) {
        std::cerr << "An error occurred creating the document\n";
        showError("An error occurred creating the document");
        return 3;
    }
    std::string error;
    // Only a fully built document is written, through the temporary-file-and-rename path.
    if (!writeFileAtomically(path, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), error)) {
        Trace("\r\nCXMLProcessor::SaveXML(): %s: %s", path.c_str(), error.c_str());
        showError(settings::text("Cannot write the file ", "Die Datei kann nicht geschrieben werden: ") + path + "\n" +
                  error);
        return 3;
    }
    return 0;
}

// Returns 9 when the dialog is cancelled, or otherwise the result of SaveXML for the chosen path.
int CXMLProcessor::SaveXMLAs() {
    plat::FileChoice choice;
    choice.open = false;
    choice.title = xmlod::Message(1060);
    choice.initialDir = SavedObjectsFolder();
    // The folder is created so that the dialog can open in it on first use.
    plat::makeDirs(choice.initialDir);
    choice.defaultName = "";
    choice.filter = "XML Object Directory (*.xml) | *.xml||";
    choice.defaultExtension = "XML";
    std::optional<std::string> chosen = plat::prompts().chooseFile(choice);
    if (!chosen)
        return 9;
    // The default extension also for a name that did not come through the
    // dialog (a script's answer).
    return SaveXML(plat::WithDefaultExtension(*chosen, choice.defaultExtension));
}

// ----- loading -----

int CXMLProcessor::LoadXML(const std::string& path) {
    // Without a current directory the result is LOAD_INVALID, with no message box.
    if (!g_pOD) {
        Trace("\r\nCXMLProcessor::LoadXML(): no object directory");
        return xmlod::LOAD_INVALID;
    }
    return LoadXML(*g_pOD, path);
}

// Loads path into od and returns LOAD_OK or a failure code. A file that cannot be read, cannot be
// copied, does not parse or does not validate shows a box and changes no entry; the family's
// results for the root and, offline, for the parameters are passed on.
int CXMLProcessor::LoadXML(CObjectDirectory& od, const std::string& path) {
    const std::shared_ptr<CXMLFamily> family = familyOf(od.GetODType());
    Trace("\r\nCXMLProcessor::LoadXML(): %s", path.c_str());
    if (!family) {
        Trace("\r\nCXMLProcessor::LoadXML(): no reader for directory kind %d", od.GetODType());
        return xmlod::LOAD_INVALID;
    }
    // A file that cannot be taken is reported like an invalid one: a
    // message box and the reason as the directory's one error record.
    auto refuseFile = [&](const std::string& box, const std::string& reason) {
        Trace("\r\nCXMLProcessor::LoadXML(): %s: %s", path.c_str(), reason.c_str());
        od.ClearErrors();
        od.AddError(0, path, reason);
        showError(box);
        return xmlod::LOAD_INVALID;
    };

    // 1. The work copy, naming the schema of the local application folder.
    // Only a regular file of at most kMaxFileBytes is read: a pipe or a
    // device named as the file is refused instead of waited on.
    plat::BoundedFile chosen = plat::readBoundedFile(path, xmlod::kMaxFileBytes);
    // Each status yields one box and one error record, so a bad path never reaches the toolkit.
    switch (chosen.status) {
    case plat::FileReadStatus::Ok:
        break;
    case plat::FileReadStatus::Missing:
    case plat::FileReadStatus::Unreadable:
        return refuseFile(settings::text("Cannot open the file ", "Die Datei kann nicht geöffnet werden: ") + path +
                              "\n" + chosen.error,
                          chosen.error);
    case plat::FileReadStatus::NotRegular:
    case plat::FileReadStatus::TooLarge: {
        const std::string why = plat::boundedFileProblem(chosen.status, xmlod::kMaxFileBytes, settings::english());
        return refuseFile(path + ":\n" + why, why);
    }
    }
    // Moved out so that the bounded read's buffer is not kept twice.
    std::string bytes = std::move(chosen.bytes);
    plat::makeDirs(WorkFolder());
    // Raised before the name is built, so this load's name differs from earlier ones.
    g_workCopyCount.fetch_add(1);
    const std::string workCopy = WorkCopyPath();
    {
        // Truncation makes a leftover file of the same name start empty.
        std::ofstream out(workCopy, std::ios::binary | std::ios::trunc);
        if (!out) {
            showError(settings::text("Cannot create the work copy ", "Die Arbeitskopie kann nicht angelegt werden: ") +
                      workCopy + "\n" + std::strerror(errno));
            return xmlod::LOAD_INVALID;
        }
        std::istringstream in(bytes);
        // The stream holds its own copy of the text, so the original buffer can be freed.
        bytes.clear();
        std::string line;
        // One output line per input line keeps the line numbers of parse errors equal to those in
        // the user's file.
        while (std::getline(in, line)) {
            // CR LF line ends become LF; a last line without a line end gets one.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            rewriteSchemaLocation(line);
            out << line << '\n';
        }
        out.flush();
        // The stream's state after flush catches any failed write; the partial copy is then
        // deleted.
        if (!out) {
            std::remove(workCopy.c_str());
            showError(
                settings::text("Cannot write the work copy ", "Die Arbeitskopie kann nicht geschrieben werden: ") +
                workCopy);
            return xmlod::LOAD_INVALID;
        }
    }
    // From here on every return, and every exception, deletes the work copy.
    struct RemoveWorkCopy {
        std::string path;
        ~RemoveWorkCopy() { std::remove(path.c_str()); }
    } removeWorkCopy{workCopy};

    // 2, 3. Parse with validation against the tool's own schema, whatever
    // schema the file names; every Parameter is collected first and taken
    // only when the whole document is valid.
    Toolkit toolkit;
    // Declared before the handler, collector and reader so that all of them are destroyed while
    // the toolkit still runs.
    if (!toolkit.started())
        return xmlod::LOAD_INVALID;
    ParseErrorHandler errors(od, path);
    // The family's attribute list and root name decide what the collector keeps and which root it
    // accepts.
    DocumentCollector collector(family->ParameterAttributes(), family->RootName(), errors);
    // 5. One message box came from the handler; say so too when the file
    // names another schema.
    auto wrongSchema = [&collector] {
        // The extra box comes only when a root was read and its schema location does not name our
        // namespace; the result is LOAD_INVALID in every case.
        if (collector.sawRoot && collector.schemaLocation.find(xmlod::kNamespace) == std::string::npos)
            showError(xmlod::Message(1074));
        return xmlod::LOAD_INVALID;
    };
    try {
        ExternalRefuser refuser(errors, collector);
        // A second guard behind the refused DOCTYPE: no entity expands
        // more than a handful of times.
        SecurityManager security;
        // The security manager must outlive the parse; it is declared before the reader, which
        // holds a pointer to it.
        security.setEntityExpansionLimit(kEntityExpansionLimit);
        std::unique_ptr<SAX2XMLReader> reader(XMLReaderFactory::createXMLReader());
        reader->setFeature(XMLUni::fgSAX2CoreNameSpaces, true);
        reader->setFeature(XMLUni::fgSAX2CoreValidation, true);
        // Validation is always on, not only when the document names a grammar, so a file naming no
        // schema is still checked.
        reader->setFeature(XMLUni::fgXercesDynamic, false);
        reader->setFeature(XMLUni::fgXercesSchema, true);
        reader->setFeature(XMLUni::fgXercesLoadExternalDTD, false);
        // Schema locations in the file are hints the reader never follows.
        reader->setFeature(XMLUni::fgXercesLoadSchema, false);
        // With loading of named schemas off, the grammar cached by loadGrammar below is the only
        // one used.
        reader->setFeature(XMLUni::fgXercesUseCachedGrammarInParse, true);
        // Together with the resolver, no external entity is ever read.
        reader->setFeature(XMLUni::fgXercesDisableDefaultEntityResolution, true);
        reader->setProperty(XMLUni::fgXercesSecurityManager, &security);
        reader->setEntityResolver(&refuser);
        reader->setContentHandler(&collector);
        reader->setLexicalHandler(&collector);
        reader->setErrorHandler(&errors);
        const X schemaPath(SchemaPath());
        LocalFileInputSource schema(schemaPath);
        // A schema that does not load ends the load through the same refusal path as a parse
        // error.
        if (!reader->loadGrammar(schema, Grammar::SchemaGrammarType, true))
            errors.refuse(xmlod::Message(1073) + ": " + SchemaPath(), nullptr);
        // The work copy is parsed, not the user's file, so the schema location it names is ours.
        reader->parse(X(workCopy));
        // Plain validation errors do not throw, so their state is checked after the parse.
        if (errors.state() == xmlod::LOAD_INVALID)
            return wrongSchema();

        // 4.
        if (!collector.sawRoot) {
            // A document whose root was never seen is reported without an error record.
            showError("empty XML document");
            return xmlod::LOAD_INVALID;
        }

        // 6, 7.
        od.ClearErrors();
        // The context carries the bus interface and the list of missing numbers between ReadRoot
        // and the per-parameter calls.
        xmlod::LoadContext context;
        context.busInterface = CObjectDirectory::GetBusInterface();
        // With bus interface 1 or 6 the load runs offline; offline and online differ below in how
        // failures and missing parameters are handled.
        context.offline = context.busInterface == 1 || context.busInterface == 6;
        // A root attribute the file lacks reads as an empty text.
        auto rootAttribute = [&collector](const char* name) {
            auto it = collector.rootAttributes.find(name);
            return it == collector.rootAttributes.end() ? std::string() : it->second;
        };
        // A failure here returns at once and no parameter is processed.
        const int rootResult = family->ReadRoot(od, rootAttribute, context);
        if (rootResult != xmlod::LOAD_OK)
            return rootResult;

        // 8.
        for (const xmlod::ParameterData& data : collector.parameters) {
            const int result = family->PostProcess(od, data, context);
            // Offline, the first failing parameter ends the load with its code; online, a failure
            // of one parameter does not stop the others.
            if (context.offline && result != xmlod::LOAD_OK)
                return result;
        }

        // 9.
        if (!context.offline)
            for (uint16_t number : context.missing)
                od.AddError(number, xmlod::Message(1071));
        // 10.
        if (context.offline)
            od.SetStatus(STATE_RUNNING);
        // LOAD_OK also online when single parameters failed; those appear only in the directory's
        // error list.
        return xmlod::LOAD_OK;
    } catch (const ParseErrorHandler::ParseEnded&) {
        // The handler has already shown its box and recorded the error.
        return wrongSchema();
    } catch (const XMLException& e) {
        // These are shown without an error record in the directory.
        showError(utf8(e.getMessage()));
    } catch (const SAXException& e) {
        showError(utf8(e.getMessage()));
    }
    return xmlod::LOAD_INVALID;
}
