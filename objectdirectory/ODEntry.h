// An entry of the object directory: one CANopen object or one PROFIdrive
// parameter. Holds the raw little-endian value bytes of all its elements
// (subindexes), the transfer state handed to the worker thread, and turns
// values into text in one of five display formats and back.
//
// Threads: the window thread and the worker thread both use an entry.
// The value bytes, the value texts and the item text are guarded by the
// entry's lock and handed out as copies; the transfer state and the error
// byte are atomics. The window thread writes the value bytes first and
// only then sets the transfer state, so the worker never sends an old value.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class CObjectDirectory;

// Display formats (the order of the pages' format lists).
inline constexpr uint8_t DISPLAY_FORMAT_DECIMAL = 0;
inline constexpr uint8_t DISPLAY_FORMAT_HEX = 1;
inline constexpr uint8_t DISPLAY_FORMAT_BINARY = 2;
inline constexpr uint8_t DISPLAY_FORMAT_BYTE_ARRAY = 3;
inline constexpr uint8_t DISPLAY_FORMAT_STRING = 4;
// The names shown for the formats, indexed by code.
extern const char* const g_displayFormatNames[5];

// Transfer states.
inline constexpr uint8_t TRANSFER_IDLE = 0;
inline constexpr uint8_t TRANSFER_WRITE_REQUESTED = 1;
inline constexpr uint8_t TRANSFER_READ_REQUESTED = 2;

// Cyclic exchange flag values.
inline constexpr uint8_t CYCLIC_NONE = 0;
inline constexpr uint8_t CYCLIC_READ_BY_MASTER = 1;
inline constexpr uint8_t CYCLIC_WRITE_BY_MASTER = 2;

// Data type both families use for unsigned 32-bit values.
inline constexpr uint16_t DATA_TYPE_UNSIGNED32 = 7;

// Longest entry name kept, in characters (the name field holds 40).
inline constexpr size_t OD_ENTRY_NAME_MAX = 40;

class CODEntry {
public:
    CODEntry() = default;
    CODEntry(const CODEntry&) = delete;
    CODEntry& operator=(const CODEntry&) = delete;

    // ----- virtual operations, in slot order -----
    virtual ~CODEntry();
    // Family-specific archive of the entry (directory files); storing
    // writes to ar, loading reads from it.
    virtual void Serialize(std::iostream& ar, bool storing) = 0;
    // Replaces the value bytes by as many bytes read from the file as the
    // entry holds now; the value texts are not rebuilt. False when the
    // file ended early (the bytes read so far are kept).
    virtual bool ReadValueFromFile(std::istream& file);
    // Writes the value bytes in storage order, nothing else.
    virtual bool WriteValueToFile(std::ostream& file);
    virtual uint32_t GetSize(uint8_t subindex) const = 0;
    virtual bool IsSigned(uint8_t subindex) const = 0;
    // A 32-bit IEEE float (data type 8 in both families).
    virtual bool IsReal(uint8_t /*subindex*/) const { return false; }
    virtual uint32_t GetOffset(uint8_t subindex) const = 0;
    // Base columns: 0 number, 1 name, 2 subindex[:name], 6 data type,
    // 7 number of elements, 8/9 minimum/maximum; as many texts as headers.
    virtual std::vector<std::string> GetDescriptionTexts();
    virtual std::string GetSubindexName(uint8_t subindex) const = 0;
    // Fills the process-wide column headers (SetDescriptionHeaders).
    virtual void FillDescriptionHeaders() = 0;
    virtual bool IsDownloadParameter(uint8_t subindex) const = 0;

    // ----- values -----
    // Copies an element of 1, 2 or 4 bytes into dest[0..3] (little-endian,
    // the rest zero); other sizes leave dest all zero.
    void GetValue(uint8_t subindex, uint8_t dest[4]) const;
    // The same as a number (zero-extended).
    uint32_t GetValue(uint8_t subindex) const;
    // Stores GetSize(subindex) bytes from source. Without write request the
    // element is appended (building the entry). hostOrder false: 2- and
    // 4-byte values arrive big-endian. With write request the bytes are
    // stored before the transfer state becomes 1 (unless read cyclically
    // by the master) and the worker is woken.
    void SetValue(uint8_t subindex, const uint8_t* source, bool writeRequest, bool hostOrder);
    // Parses valueS by the display format and writes it to the element
    // named by subIndex (decimal). The whole text must be a value of the
    // element's size and sign (hex may carry "0x"; a signed element also
    // takes the sign-widened hex it shows; format 3 takes the four byte
    // fields it prints). A text that does not parse sets the error byte and
    // changes nothing; a stored value clears it. A subindex text that is
    // not a number does nothing at all. True when the value was stored.
    bool SetValue(const std::string& subIndex, const std::string& valueS);
    // Parses the item text by display format 0, 1 or 2 and writes it to the
    // selected subindex; anything else does nothing. True when stored.
    bool SetValue();

    // The whole numbers an element takes: its data type's range (by size
    // and sign), narrowed to the data sheet's limits where it names any
    // (a minimum and maximum of 0 name none). Nothing for an element that
    // holds no number (a text, a DOMAIN, an unknown size).
    struct ValueRange {
        int64_t low = 0;
        int64_t high = 0;
    };
    std::optional<ValueRange> GetValueRange(uint8_t subindex) const;
    // Why a text is no value of the element in the current display format,
    // in the user's language, naming the range or the room it has; empty
    // when it is one (SetValue then stores it). A text element (display
    // format "string" on an element longer than a number) takes any text
    // that fits its room.
    std::string CheckValueText(uint8_t subindex, const std::string& text) const;
    // The value of an element as text in the current display format.
    std::string GetValueAsString(uint8_t subindex) const;
    // One text per element (at least one).
    std::vector<std::string> BuildValueTexts() const;
    // Stored value text of an element; builds and stores the texts when
    // the entry has none. "" for a subindex beyond the list.
    std::string GetValueText(uint8_t subindex);
    std::vector<std::string> GetValueTexts() const;
    void SetValueTexts(std::vector<std::string> texts);
    bool HasValueTexts() const;
    // A copy of all value bytes / their count.
    std::vector<uint8_t> GetValueBytes() const;
    size_t GetValueByteCount() const;
    // Replaces all value bytes (families and readers that lay out the
    // bytes themselves); no transfer request.
    void SetValueBytes(std::vector<uint8_t> bytes);

    // Display format code, then value and description texts anew
    // (what the control's SetParamDisplayFormat does).
    void ApplyDisplayFormat(uint8_t format);
    // Description texts last stored by ApplyDisplayFormat.
    std::vector<std::string> GetStoredDescriptionTexts() const;
    void SetStoredDescriptionTexts(std::vector<std::string> texts);

    // ----- transfer hand-over -----
    uint8_t GetTransferState() const { return m_transferState.load(); }
    // For the worker: 0 when done. No wake-up. Setting 1 (write requested)
    // counts a new write, see GetWriteSerial.
    void SetTransferState(uint8_t state);
    // Counts the write requests. The worker notes it before it takes the
    // bytes of a write and ends the write with CompleteWrite, so that a
    // value stored while the old one was on its way is sent too, never lost.
    uint32_t GetWriteSerial() const { return m_writeSerial.load(); }
    // Clears the write request when no newer write came since serial was
    // noted; true then. False leaves the newer request pending.
    bool CompleteWrite(uint32_t serial);
    // Withdraws a request the caller gave up on: true when the state was
    // still `request` (and is now idle), false when the worker ended it first.
    bool WithdrawRequest(uint8_t request);
    // Read request (transfer state 2) for the worker, which is woken. A
    // pending write stays pending instead: it is never dropped for a read,
    // and once sent the entry holds what the slave holds. True when the
    // read was requested.
    bool RequestUpdate();
    // The same for the given subindex, selected together with the request
    // so that another thread's write cannot get in between; a pending
    // write keeps its subindex.
    bool RequestUpdate(uint8_t subindex);
    // Selects subindex and stores its value with a write request in host
    // order, in one step with respect to RequestUpdate(subindex).
    void RequestWrite(uint8_t subindex, const uint8_t* source);
    // For the worker, with the result of a read it took when the write
    // count was writeSerial: runs store under the entry's lock unless a
    // write was requested since (or is pending), whose value is newer than
    // the result. True when store ran.
    bool StoreReadResult(uint32_t writeSerial, const std::function<void()>& store);
    // For the process data exchange: replaces the count bytes of an element
    // by those received, in one step under the entry's lock, and answers a
    // read request; nothing happens while a write is pending (the host's
    // value is newer) or when the element lies beyond the value bytes.
    // Not taken, taken as they were, or taken with news for the views (the
    // value changed, or a read request was answered).
    enum class Received { NotTaken, Unchanged, Updated };
    Received TakeReceivedBytes(uint8_t subindex, const uint8_t* data, size_t count);
    // Transfer state | error byte << 8.
    uint16_t GetTransferStateWord() const;
    uint8_t GetError() const { return m_error.load(); }
    void SetError(uint8_t error) { m_error.store(error); }
    // Why the last transfer of the entry failed (the worker's words, e.g.
    // the SDO abort text); empty when it did not.
    std::string GetErrorText() const;
    void SetErrorText(const std::string& text);

    // ----- plain fields -----
    uint16_t GetNumber() const { return m_number.load(); }
    void SetNumber(uint16_t number) { m_number.store(number); }
    uint16_t GetDataType() const { return m_dataType.load(); }
    void SetDataType(uint16_t type) { m_dataType.store(type); }
    uint16_t GetNumberOfElements() const { return m_numberOfElements.load(); }
    void SetNumberOfElements(uint16_t count) { m_numberOfElements.store(count); }
    // Number of elements used for texts: the number of elements, or 1.
    uint16_t GetTextElementCount() const;
    std::string GetName() const;
    // Keeps the text up to a NUL, at most OD_ENTRY_NAME_MAX characters.
    void SetName(const std::string& name);
    int32_t GetMinimum() const { return m_minimum.load(); }
    void SetMinimum(int32_t value) { m_minimum.store(value); }
    int32_t GetMaximum() const { return m_maximum.load(); }
    void SetMaximum(int32_t value) { m_maximum.store(value); }
    uint8_t GetAttribute() const { return m_attribute.load(); }
    void SetAttribute(uint8_t value) { m_attribute.store(value); }
    uint8_t GetCyclic() const { return m_cyclic.load(); }
    void SetCyclic(uint8_t value) { m_cyclic.store(value); }
    uint8_t GetSubindex() const { return m_subindex.load(); }
    void SetSubindex(uint8_t subindex) { m_subindex.store(subindex); }
    uint8_t GetDisplayFormat() const { return m_displayFormat.load(); }
    void SetDisplayFormat(uint8_t format) { m_displayFormat.store(format); }
    std::string GetItemText() const;
    void SetItemText(const std::string& text);

    // The directory that owns the entry (set by CObjectDirectory::AddEntry).
    CObjectDirectory* GetOwner() const { return m_pOwner.load(); }
    void SetOwner(CObjectDirectory* owner) { m_pOwner.store(owner); }

    // ----- text helpers -----
    // Bits of a bit text ("b", blanks allowed) into dest; the result keeps
    // its low 16 bits unless element 0 is 4 bytes long. False (and a trace
    // line) on any other character; dest is then untouched.
    bool bitstringToInt(const std::string& text, uint32_t* dest) const;
    static std::string ByteToBits(uint8_t value);
    static std::string WordToBits(uint16_t value);
    static std::string DwordToBits(uint32_t value);

    // ----- process-wide description column headers -----
    static void SetDescriptionHeaders(std::vector<std::string> headers);
    static std::string GetDescriptionHeader(int index);
    static int GetDescriptionHeaderCount();

protected:
    // Parses a value text by display format into 4 bytes (lowest first);
    // false when the text is not a valid value of the element.
    bool parseValueText(uint8_t subindex, uint8_t format, const std::string& text, uint32_t& value) const;
    // The bits of a bit text, uncut: the low 64 in value, and whether a 1
    // lies beyond them; false (and a trace line) on a character that does
    // not belong there.
    bool bitsOf(const std::string& text, uint64_t& value, bool& beyond) const;
    std::string valueAsStringLocked(uint8_t subindex) const;
    // An element that holds a text rather than a number.
    bool isTextElement(uint8_t subindex, uint8_t format) const;

    // Guards the value bytes, the value texts and the texts below.
    mutable std::recursive_mutex m_valueLock;
    std::vector<uint8_t> m_valueBytes;
    std::vector<std::string> m_valueTexts;
    bool m_hasValueTexts = false;
    std::vector<std::string> m_descriptionTexts;
    std::string m_itemText; // m_itemText of the display edit
    std::string m_name;
    std::string m_errorText;

private:
    std::atomic<uint8_t> m_transferState{TRANSFER_IDLE};
    std::atomic<uint32_t> m_writeSerial{0};
    std::atomic<uint8_t> m_error{0};
    std::atomic<uint8_t> m_attribute{0};
    std::atomic<uint8_t> m_cyclic{CYCLIC_NONE};
    std::atomic<uint8_t> m_subindex{0};
    std::atomic<uint8_t> m_displayFormat{DISPLAY_FORMAT_DECIMAL};
    std::atomic<uint16_t> m_number{0};
    std::atomic<uint16_t> m_dataType{0};
    std::atomic<uint16_t> m_numberOfElements{0};
    std::atomic<int32_t> m_minimum{0};
    std::atomic<int32_t> m_maximum{0};
    std::atomic<CObjectDirectory*> m_pOwner{nullptr};
};
