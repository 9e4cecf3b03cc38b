// File dialog filters as a dialog shows them, and the default extension a
// chosen name is given.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/FileFilter.h"

namespace {

// Each filter is display text and patterns, joined by bars and closed by a double bar. The
// expected entry is the text followed, in parentheses, by every pattern in lower and upper case,
// and patterns already in parentheses are not repeated. Semicolon lists split into separate
// patterns, *.* gets no upper-case copy, empty text is replaced by the patterns, text without a
// bar supplies its own patterns, and an empty filter gives the single entry *.
TEST(FileFilter, FiltersTakeTheDialogsFormAndBothCases) {
    struct Row {
        const char* filter;
        std::vector<std::string> shown;
    };
    const Row rows[] = {
        {"XML Object Directory (*.xml) | *.xml||", {"XML Object Directory (*.xml *.XML)"}},
        {"Object Directory (*.od)|*.od||", {"Object Directory (*.od *.OD)"}},
        {"Single Object File (*.so)|*.so||", {"Single Object File (*.so *.SO)"}},
        {"Halvorn Firmware (*.hvf)|*.hvf||", {"Halvorn Firmware (*.hvf *.HVF)"}},
        {"Objektverzeichnis|*.od|Alle Dateien (*.*)|*.*||", {"Objektverzeichnis (*.od *.OD)", "Alle Dateien (*.*)"}},
        {"Texte|*.txt;*.log||", {"Texte (*.txt *.TXT *.log *.LOG)"}},
        {"|*.eds||", {"*.eds *.EDS (*.eds *.EDS)"}},
        {"Electronic Data Sheet (*.eds)", {"Electronic Data Sheet (*.eds *.EDS)"}},
        {"", {"*"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.filter);
        EXPECT_EQ(plat::NameFilters(row.filter), row.shown);
    }
}

// The extension is added only when the last path component has none of its own, in either case. A
// dot in a folder name does not count, a leading dot on the extension is not doubled, and an empty
// extension leaves the path unchanged.
TEST(FileFilter, ANameWithoutExtensionGetsTheDefault) {
    struct Row {
        const char* path;
        const char* extension;
        const char* result;
    };
    const Row rows[] = {
        {"/home/u/Saved/drive5", "xml", "/home/u/Saved/drive5.xml"},
        {"/home/u/Saved/drive5", ".so", "/home/u/Saved/drive5.so"},
        {"/home/u/Saved/drive5.XML", "xml", "/home/u/Saved/drive5.XML"},
        {"/home/u/my.dir/drive5", "od", "/home/u/my.dir/drive5.od"},
        {"/home/u/Saved/drive5.bak", "xml", "/home/u/Saved/drive5.bak"},
        {"drive5", "hvf", "drive5.hvf"},
        {"/home/u/Saved/drive5", "", "/home/u/Saved/drive5"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(plat::WithDefaultExtension(row.path, row.extension), row.result);
    }
}

} // namespace
