// The one application object of a test program that shows widgets,
// offscreen; made on first use.
#pragma once
#include <string>

#include <QApplication>

namespace testenv {

inline void ensureApplication(const char* programName) {
    if (QCoreApplication::instance())
        return;
    static int argc = 1;
    static std::string name = programName;
    static char* argv[] = {name.data(), nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    new QApplication(argc, argv);
}

} // namespace testenv
