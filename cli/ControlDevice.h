// A device reached through the control's automation interface: the
// running directory's values as bytes (display format 3, the element's
// bytes in storage order), reads by RequestUpdate and writes by
// SetParamValue or SetParamValueBytes, each awaited by its
// OnItemStateChanged with a bound. A CANopen device is described by its
// data sheet, a PROFIdrive drive by its own parameter descriptions.
#pragma once
#include <map>
#include <set>

#include "cli/ControlSession.h"
#include "cli/values/Device.h"

namespace cli {

class ControlDevice : public values::Device {
public:
    // transferMs bounds each read and write.
    ControlDevice(ControlSession& session, values::Family family, values::Catalog dataSheet, int transferMs);

    values::Family family() const override { return m_family; }
    const values::Catalog& catalog() override;
    std::vector<std::pair<uint16_t, uint16_t>> entries() override;
    std::optional<values::Bytes> held(uint16_t number, uint8_t sub) override;
    ReadResult read(uint16_t number, uint8_t sub) override;
    std::optional<values::Failure> write(uint16_t number, uint8_t sub, const values::Bytes& bytes) override;

    // The object an address names; a PROFIdrive parameter is described
    // when it is first named.
    std::optional<values::Catalog::Target> resolve(const values::Address& address, std::string* error);
    // What is described so far (a PROFIdrive drive is described parameter
    // by parameter as they are named).
    const values::Catalog& catalogSoFar() const { return m_catalog; }

private:
    const values::Object* describe(uint16_t number);
    QVariant pnu(uint16_t number) const { return QVariant::fromValue<qlonglong>(number); }
    // The event that ends a transfer of the element: item state `done` or
    // 1 (error); nothing when none came in time.
    std::optional<int> awaitItem(size_t from, uint16_t number, uint8_t sub, int done);
    values::Failure transferFailure(const std::string& what, std::optional<int> state);
    // Whether the element travels as process data: sent by the device
    // (read by the master cyclically, a CANopen TPDO) or by the master (an
    // RPDO); the directory serves no transfer of its own for it.
    struct ProcessData {
        bool fromDevice = false;
        bool toDevice = false;
    };
    ProcessData processData(uint16_t number);

    ControlSession& m_session;
    values::Family m_family;
    values::Catalog m_catalog;
    bool m_described = false; // PROFIdrive: every parameter described
    int m_transferMs;
    size_t m_runningFrom; // the first event heard in the running state
    std::set<uint16_t> m_showsBytes;
    std::map<uint16_t, ProcessData> m_processData;
    std::optional<std::map<uint16_t, uint16_t>> m_counts;
    std::vector<std::pair<uint16_t, uint16_t>> m_entries;
};

} // namespace cli
