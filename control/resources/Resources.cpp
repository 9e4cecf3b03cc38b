#include "control/resources/Resources.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <dlfcn.h>

namespace res {
namespace {

struct Table {
    LoadResourceStringFn lookup;
    uint32_t languageId;
};

const char* builtinLookup(unsigned id) { return BuiltinString(id); }

const Table kBuiltin{&builtinLookup, 0x407};

// The table in use. Worker threads read it while the GUI thread may switch
// it, so it is one atomic pointer to an immutable table.
std::atomic<const Table*> g_current{&kBuiltin};

// Libraries are never released (no dlclose): a switch back must not unload
// a table another thread may be reading.
std::mutex g_libsMutex;
std::vector<std::unique_ptr<Table>>& loadedTables() {
    static auto* tables = new std::vector<std::unique_ptr<Table>>();
    return *tables;
}

} // namespace

const char* BuiltinString(uint32_t id) {
    switch (id) {
#define TAMSEL_TEXT(number, german, english) \
    case number:                             \
        return german;
#include "control/resources/StringTable.inc"
#undef TAMSEL_TEXT
    default:
        return nullptr;
    }
}

std::string LoadString(uint32_t id) {
    const Table* table = g_current.load(std::memory_order_acquire);
    const char* text = table->lookup(id);
    return text ? std::string(text) : std::string();
}

bool LoadLanguageLibrary(const std::string& path) {
    // dlopen("") would hand back the main program.
    if (path.empty())
        return false;
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        return false;
    auto lookup = reinterpret_cast<LoadResourceStringFn>(dlsym(lib, "LoadResourceString"));
    auto language = reinterpret_cast<ResourceLanguageIdFn>(dlsym(lib, "ResourceLanguageId"));
    if (!lookup || !language) {
        dlclose(lib);
        return false;
    }
    auto table = std::make_unique<Table>(Table{lookup, language()});
    std::lock_guard<std::mutex> lock(g_libsMutex);
    g_current.store(table.get(), std::memory_order_release);
    loadedTables().push_back(std::move(table));
    return true;
}

uint32_t CurrentLanguageId() { return g_current.load(std::memory_order_acquire)->languageId; }

void UseBuiltinTable() { g_current.store(&kBuiltin, std::memory_order_release); }

} // namespace res
