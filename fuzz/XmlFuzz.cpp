// Object directory files through LoadXML, validated against the schema,
// into an offline CANopen directory: arbitrary documents must be read or
// refused, never crash the reader or leave the directory half-built in a
// way its own accessors trip over.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "canopen/od/CANopenOD.h"
#include "canopen/od/CANopenXml.h"
#include "fuzz/FuzzSupport.h"
#include "settings/Language.h"
#include "settings/Settings.h"
#include "xml/XMLProcessor.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string dir = fuzzsupport::privateDir();
    fuzzsupport::quietPrompts();
    const std::string appDir = dir + "/app";
    if (!settings::Settings::InstallDefaults(dir + "/lib", appDir))
        std::abort();
    settings::settings().ReadDirectories();
    std::ifstream schema(TAMSEL_SCHEMA_FILE, std::ios::binary);
    std::filesystem::create_directories(appDir + "/xsd");
    std::ofstream(appDir + "/xsd/" + xmlod::kSchemaFile, std::ios::binary) << schema.rdbuf();
    RegisterCANopenXML();
    g_language = 1;
    CObjectDirectory::SetBusInterface(CO_BUS_INTERFACE_OFFLINE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzzsupport::privateDir() + "/fuzz.xml";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    auto od = std::make_unique<CCANopenOD>();
    if (CXMLProcessor::LoadXML(*od, path) != 0)
        return 0;
    // What was read answers its own accessors.
    for (int i = 0; i < od->GetEntryCount(); ++i)
        if (const CODEntry* entry = od->GetEntry(i))
            for (int sub = 0; sub <= entry->GetNumberOfElements() && sub < 256; ++sub)
                (void)entry->GetValueAsString(static_cast<uint8_t>(sub));
    return 0;
}
