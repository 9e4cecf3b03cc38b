// Shared pieces of the object directory file tests: an isolated
// installation whose application folder carries the schema, the prompts
// counted, and xmllint as the independent judge of what we write.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "platform/Paths.h"
#include "platform/Prompts.h"
#include "settings/Settings.h"
#include "support/Peer.h"
#include "support/TestEnv.h"
#include "xml/XMLProcessor.h"

namespace xmltest {

inline std::string schemaSource() { return testenv::sourceDir() + "/xml/xsd/VelmoraOD.xsd"; }

inline bool haveXmllint() { return std::system("command -v xmllint >/dev/null 2>&1") == 0; }

// xmllint's verdict on a file against our schema: true when valid.
inline bool xmllintAccepts(const std::string& file, const std::string& schema = schemaSource()) {
    const std::string cmd = "xmllint --noout --schema '" + schema + "' '" + file + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// The start tag of the Parameter element of a number (decimal, as
// PROFIdrive files write it), whatever the order of its attributes.
inline std::regex parameterTag(int number) {
    return std::regex("<Parameter [^>]*ParameterNumber=\"" + std::to_string(number) + "\"[^>]*>");
}

// Replaces the whole Parameter element of a number by what edit makes of
// it; false when the document has none.
inline bool editParameter(std::string& doc, int number, const std::function<std::string(const std::string&)>& edit) {
    std::smatch m;
    if (!std::regex_search(doc, m, parameterTag(number)))
        return false;
    const size_t start = static_cast<size_t>(m.position(0));
    const std::string close = "</Parameter>";
    const size_t end = doc.find(close, start);
    if (end == std::string::npos)
        return false;
    const size_t length = end + close.size() - start;
    doc.replace(start, length, edit(doc.substr(start, length)));
    return true;
}

// The text with the first `from` replaced by `to`.
inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

// An installation of the test's own: registry and folders in a temporary
// folder, AppDir (optionally with blanks) holding xsd/VelmoraOD.xsd, and
// prompts that answer from a queue and count what they showed.
class XmlFixture : public ::testing::Test {
protected:
    testenv::IsolatedEnv env;
    plat::HeadlessPrompts prompts{[this](const std::string& line) { shown.push_back(line); }};
    std::vector<std::string> shown;
    std::string appDir;

    void SetUp() override { install("app"); }
    void TearDown() override { plat::setPrompts(nullptr); }

    void install(const std::string& appFolder) {
        appDir = env.dir().file(appFolder);
        ASSERT_TRUE(settings::Settings::InstallDefaults(env.dir().file("lib"), appDir));
        settings::settings().ReadDirectories();
        ASSERT_TRUE(testenv::writeFile(appDir + "/xsd/VelmoraOD.xsd", testenv::readFile(schemaSource())));
        plat::setPrompts(&prompts);
    }

    std::string file(const std::string& name) const { return env.dir().file(name); }

    // Prompts shown whose text contains `part`.
    size_t shownWith(const std::string& part) const {
        size_t n = 0;
        for (const auto& s : shown)
            n += s.find(part) != std::string::npos;
        return n;
    }
};

} // namespace xmltest
