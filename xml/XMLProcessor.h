// Object directory files: one XML format for both directory kinds,
// validated against the schema "VelmoraOD.xsd" of the application folder.
//
// CXMLProcessor owns the document: the root element, the Parameter /
// ParameterValue / Value nesting, the typed value elements and their
// texts, the schema location, the work copy, the error handler and the
// saving. What a parameter of one family means (which attributes it
// carries, how it becomes an entry, how it is compared with a drive) lives
// with that family, which registers an xmlod::CXMLFamily for its directory
// kind; this layer sits below the families and knows none of them.
//
// Files come from anywhere, so the reader trusts none: it validates every
// file against the schema of the application folder whatever schema the
// file names, refuses a document type declaration (and with it entities,
// their expansion and external DTDs), never opens another file or a
// network connection, and refuses a file beyond the limits below. Each
// refusal is a load error like a syntax error: one message box with the
// line, and one record in the directory's error list under the file's name.
//
// Threads: every operation runs in the thread that calls it; only one
// load or save runs at a time in the process.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class CObjectDirectory;
class CODEntry;

namespace xmlod {

// The namespace of the document and the start of every schema location.
inline constexpr const char* kNamespace = "VelmoraObjectDirectorySchema";
inline constexpr const char* kSchemaFile = "VelmoraOD.xsd";

// Results of LoadXML.
inline constexpr int LOAD_OK = 0;
inline constexpr int LOAD_INVALID = 3;
inline constexpr int LOAD_INCONSISTENT = 5;
inline constexpr int LOAD_DIFFERENT_DESCRIPTION = 8;
inline constexpr int LOAD_DECLINED = 9;

// Limits no real directory file reaches: a file beyond them is refused
// before it can take unbounded time or memory.
inline constexpr size_t kMaxFileBytes = 16u << 20;
inline constexpr int kMaxDepth = 32;

// One typed value element of a Parameter, as read.
struct ValueRecord {
    std::string subindex;                   // Subindex attribute of its ParameterValue
    std::string element;                    // name of the typed value element
    std::string text;                       // its text content
    std::string accessType, name, dataType; // CANopen attributes
};

// One Parameter element, as read: its attribute texts in the order of the
// family's attribute list (an absent attribute gives ""), and its values.
struct ParameterData {
    std::vector<std::string> attributes;
    std::vector<ValueRecord> values;
};

// One ParameterValue to write: its attributes in order, the data type
// code that names the typed element, and the element's text.
struct ValueOut {
    std::vector<std::pair<std::string, std::string>> attributes;
    uint16_t dataType = 0;
    std::string text;
};

struct ParameterOut {
    std::vector<std::pair<std::string, std::string>> attributes;
    std::vector<ValueOut> values;
};

// The state of one load that the family's steps share.
struct LoadContext {
    uint8_t busInterface = 0;
    bool offline = false; // bus interface 1 or 6
    // Online: numbers of the drive's parameters the file has not supplied yet.
    std::vector<uint16_t> missing;
    void RemoveMissing(uint16_t number);
};

class CXMLFamily {
public:
    virtual ~CXMLFamily() = default;
    // Qualified name of the root element ("tamsel:...").
    virtual std::string RootName() const = 0;
    // The attributes of a Parameter element, in document order.
    virtual std::vector<std::string> ParameterAttributes() const = 0;
    // Root attributes written between the namespace declarations and the
    // schema location.
    virtual std::vector<std::pair<std::string, std::string>> RootAttributes(CObjectDirectory& od) = 0;
    // Describes one entry for writing; false leaves it out of the file.
    virtual bool DescribeEntry(CObjectDirectory& od, CODEntry& entry, ParameterOut& out) = 0;
    // Step after validation: takes the root's attributes (by name, "" when
    // absent) and fills the missing list of an online load. LOAD_OK, or
    // LOAD_DECLINED when the user refused to go on.
    virtual int ReadRoot(CObjectDirectory& od, const std::function<std::string(const char*)>& rootAttribute,
                         LoadContext& context) = 0;
    // Takes one Parameter; the result ends an offline load when not LOAD_OK.
    virtual int PostProcess(CObjectDirectory& od, const ParameterData& parameter, LoadContext& context) = 0;
    // Whether a Parameter's attributes are written in the order of
    // ParameterAttributes (the toolkit's writer sorts them by name).
    virtual bool KeepsAttributeOrder() const { return false; }
};

// The German or English text of a message of the XML files, by number
// (1054 ... 1074); "" for an unknown number.
std::string Message(int id);

// The typed value element of a data type code, "" for a code without one.
std::string ElementName(uint16_t dataType);
// The code of a typed value element name, 0 when there is none.
uint16_t DataTypeOfElement(const std::string& element);

// Value text of an element of the given data type from its bytes
// (little-endian; as many as the element holds). Integers in decimal,
// floats in the shortest form that reads back to the same bits, visible
// strings up to the first zero byte, octet strings as two hexadecimal
// digits per byte over all bytes; codes without a text give "".
std::string FormatValue(uint16_t dataType, const uint8_t* bytes, size_t count);
// Parses a value text into a zeroed work buffer of at least 100 bytes
// (integers little-endian in the first 4 bytes, texts as their bytes,
// octet strings from their hexadecimal digits, at most 99 bytes). False
// when the text is no value of that type.
inline constexpr size_t kWorkBufferSize = 100;
bool ParseValue(uint16_t dataType, const std::string& text, std::vector<uint8_t>& buffer);
// The same, and the length of a text or octet string value in bytes: an
// octet string keeps every byte (the buffer grows to hold it), so that a
// value whose length is its own survives byte for byte.
bool ParseValue(uint16_t dataType, const std::string& text, std::vector<uint8_t>& buffer, size_t& length);

// The document with the attributes of every Parameter start tag in the
// given order (attributes not named there follow in their own order).
std::string OrderParameterAttributes(const std::string& document, const std::vector<std::string>& order);

// Valid UTF-8 from any bytes: an incomplete sequence at the end (a name
// cut in its field) is dropped, other invalid bytes are taken as Latin-1.
std::string ValidUtf8(const std::string& text);

} // namespace xmlod

class CXMLProcessor {
public:
    // The family that reads and writes directories of a kind (GetODType).
    static void RegisterFamily(int32_t odType, std::shared_ptr<xmlod::CXMLFamily> family);
    static bool HasFamily(int32_t odType);

    // Loads a file into the current directory g_pOD (LOAD_INVALID without one).
    static int LoadXML(const std::string& path);
    static int LoadXML(CObjectDirectory& od, const std::string& path);
    // Saves the current directory: 0 saved; -1 without a directory or
    // family, 3 when the file could not be written (the target is then
    // left as it was).
    static int SaveXML(const std::string& path);
    static int SaveXML(CObjectDirectory& od, const std::string& path);
    // Asks for a file in the saved-objects folder and saves there: 9 when
    // the user cancelled, else the result of SaveXML.
    static int SaveXMLAs();

    // The schema file of the application folder, and the schema location
    // the writer names: the namespace, a blank and the schema path (blanks
    // as "%20").
    static std::string SchemaPath();
    static std::string SchemaLocation();
    // Folders the processor writes in: the saved-objects folder (default
    // of the file dialog) and the folder of the work copies.
    static std::string SavedObjectsFolder();
    static std::string WorkFolder();
    // The work copy of this process and load.
    static std::string WorkCopyPath();
};
