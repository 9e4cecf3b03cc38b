// The registry store over arbitrary files: reading keys and values, then
// writes, which must keep what was there and read back what they wrote.
#include <fstream>
#include <optional>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "platform/Registry.h"

namespace {

const std::string kKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tamsel\\Fuzz";

bool same(const std::optional<plat::RegValue>& a, const std::optional<plat::RegValue>& b) {
    if (a.has_value() != b.has_value())
        return false;
    return !a || (a->type == b->type && a->str == b->str && a->dword == b->dword);
}

void require(bool condition) {
    if (!condition)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzzsupport::privateDir() + "/fuzz.reg";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    plat::RegistryStore store(path);
    const auto a = store.query(kKey, "A");
    const auto b = store.query(kKey, "B");
    const auto subs = store.subKeys(kKey);
    const bool writable = store.problem().empty();
    if (!writable || !store.keyExists(kKey)) {
        (void)store.createKey(kKey + "\\Sub");
        return 0;
    }
    // A new value reads back, and what was there stays.
    require(store.setDword(kKey, "Fz", 0x1234));
    require(same(store.query(kKey, "Fz"), plat::RegValue{plat::RegType::Dword, {}, 0x1234}));
    require(same(store.query(kKey, "A"), a));
    require(same(store.query(kKey, "B"), b));
    // A changed value reads back with its quotes and back slashes.
    const std::string text = "x\\\"y\\";
    require(store.setString(kKey, "A", text));
    require(same(store.query(kKey, "A"), plat::RegValue{plat::RegType::String, text, 0}));
    require(same(store.query(kKey, "B"), b));
    require(same(store.query(kKey, "Fz"), plat::RegValue{plat::RegType::Dword, {}, 0x1234}));
    require(store.subKeys(kKey) == subs);
    require(store.createKey(kKey + "\\New") && store.keyExists(kKey + "\\New"));
    require(store.deleteValue(kKey, "Fz") && !store.query(kKey, "Fz"));
    require(store.deleteKey(kKey + "\\New") && !store.keyExists(kKey + "\\New"));
    require(same(store.query(kKey, "A"), plat::RegValue{plat::RegType::String, text, 0}));
    require(same(store.query(kKey, "B"), b));
    return 0;
}
