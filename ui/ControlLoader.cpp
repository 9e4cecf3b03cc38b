#include "ui/ControlLoader.h"

#include "settings/ClassKey.h"
#include "ui/ControlEntryPoints.h"

namespace controlloader {

std::unique_ptr<ControlLibrary> ControlLibrary::loadByProgId(plat::RegistryStore& store, const std::string& progId,
                                                             std::string& error) {
    const std::string k = std::string(settings::kClassesRoot) + "\\" + progId + "\\CLSID";
    auto value = store.query(k, "");
    if (!value || value->type != plat::RegType::String || value->str.empty()) {
        error = "\"" + progId + "\" is not registered in " + store.path();
        return nullptr;
    }
    return loadByClassId(store, value->str, error);
}

std::unique_ptr<ControlLibrary> ControlLibrary::loadByClassId(plat::RegistryStore& store, const std::string& classId,
                                                              std::string& error) {
    const std::string k = std::string(settings::kClassesRoot) + "\\CLSID\\" + classId + "\\InprocServer32";
    auto value = store.query(k, "");
    if (!value || value->type != plat::RegType::String || value->str.empty()) {
        error = "class " + classId + " has no library registered in " + store.path();
        return nullptr;
    }
    auto library = loadFile(value->str, error);
    if (library)
        library->m_classId = classId;
    return library;
}

std::unique_ptr<ControlLibrary> ControlLibrary::loadFile(const std::string& path, std::string& error) {
    std::unique_ptr<ControlLibrary> library(new ControlLibrary());
    if (!library->m_lib.open(path)) {
        error = "cannot load " + path + ": " + library->m_lib.error();
        return nullptr;
    }
    if (!library->bind(error))
        return nullptr;
    library->m_classId = settings::kClassId;
    return library;
}

bool ControlLibrary::bind(std::string& error) {
    for (const char* name : {"DllRegisterServer", "DllUnregisterServer", "QuillonCreateControl", "QuillonSetPrompts"}) {
        if (!m_lib.symbol(name)) {
            error = m_lib.path() + " exports no " + name;
            return false;
        }
    }
    return true;
}

QWidget* ControlLibrary::createControl(QWidget* parent) const {
    auto create = m_lib.function<QuillonCreateControlFn>("QuillonCreateControl");
    return create(m_classId.c_str(), parent);
}

uint32_t ControlLibrary::registerServer() const { return m_lib.function<DllRegisterServerFn>("DllRegisterServer")(); }

uint32_t ControlLibrary::unregisterServer() const {
    return m_lib.function<DllRegisterServerFn>("DllUnregisterServer")();
}

void ControlLibrary::setPrompts(plat::IPrompts* prompts) const {
    m_lib.function<QuillonSetPromptsFn>("QuillonSetPrompts")(prompts);
}

bool ControlLibrary::setOption(const std::string& name, uint32_t value) const {
    // Looked up when used: a library without it still loads.
    if (!m_lib.symbol("QuillonSetOption"))
        return false;
    return m_lib.function<QuillonSetOptionFn>("QuillonSetOption")(name.c_str(), value) != 0;
}

int ControlLibrary::runTests(const std::string& file, const std::string& suite, const std::string& junit,
                             const std::function<void(const std::string& line)>& out) const {
    if (!m_lib.symbol("QuillonRunTests"))
        return 2;
    auto sink = [](const char* line, void* context) {
        (*static_cast<const std::function<void(const std::string&)>*>(context))(line ? line : "");
    };
    return m_lib.function<QuillonRunTestsFn>("QuillonRunTests")(
        file.c_str(), suite.c_str(), junit.c_str(), sink, const_cast<std::function<void(const std::string&)>*>(&out));
}

} // namespace controlloader
