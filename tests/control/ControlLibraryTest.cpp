// libQuillonActiveX.so as a host sees it: found through the registry
// store, created by class id, registered through its entry points.
#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>

#include "ui/ControlLoader.h"
#include "platform/Registry.h"
#include "support/TestEnv.h"

namespace {

// The ProgID that registerServer writes, which the store maps to kClassId.
const char* kProgId = "QUILLONACTIVEX.QuillonActiveXCtrl.1";
const char* kClassId = "{6F1B2C34-8A57-4D0E-9C21-5E7A3B9D4C60}";

std::string controlLibrary() { return testenv::libDir() + "/libQuillonActiveX.so"; }

// Registering writes the isolated store, and lookup by ProgID then yields the same class id.
// Unregistering removes the entry, so a later lookup fails with an error that names the ProgID.
TEST(ControlLibrary, RegisterThenCreateByProgId) {
    // Gives this test its own registry path, so the registration does not leak into other tests.
    testenv::IsolatedEnv env;
    std::string error;
    auto direct = controlloader::ControlLibrary::loadFile(controlLibrary(), error);
    ASSERT_TRUE(direct) << error;
    // The library writes into the store the environment names.
    ASSERT_EQ(direct->registerServer(), 0u);

    plat::RegistryStore store(env.registryPath());
    auto found = controlloader::ControlLibrary::loadByProgId(store, kProgId, error);
    ASSERT_TRUE(found) << error;
    EXPECT_EQ(found->classId(), kClassId);

    // Static because QApplication keeps referring to argc and argv for as long as it exists.
    static int argc = 1;
    static char name[] = "control_library_test";
    static char* argv[] = {name, nullptr};
    // Must be set before QApplication is built, so that no display is needed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::unique_ptr<QWidget> control(found->createControl());
    ASSERT_NE(control, nullptr);
    EXPECT_STREQ(control->metaObject()->className(), "CQuillonActiveXCtrl");
    short state = 0;
    // Works only because GetState is reachable through the meta-object. A control that has not
    // started a run reports -1.
    ASSERT_TRUE(QMetaObject::invokeMethod(control.get(), "GetState", Q_RETURN_ARG(short, state)));
    EXPECT_EQ(state, -1);
    // The widget goes first, while the QApplication still exists and before its registration is
    // removed.
    control.reset();

    ASSERT_EQ(found->unregisterServer(), 0u);
    EXPECT_FALSE(controlloader::ControlLibrary::loadByProgId(store, kProgId, error));
    EXPECT_NE(error.find(kProgId), std::string::npos);
}

// Without a QApplication, createControl yields nullptr. A class id that loads the same library but
// is not the control's also yields nullptr, even once an application exists.
TEST(ControlLibrary, FactoryRefusesOtherClassesAndMissingApplication) {
    testenv::IsolatedEnv env;
    std::string error;
    auto library = controlloader::ControlLibrary::loadFile(controlLibrary(), error);
    ASSERT_TRUE(library) << error;
    // No QApplication in this process: a widget cannot be made.
    EXPECT_EQ(library->createControl(), nullptr);
    plat::RegistryStore store(env.registryPath());
    ASSERT_EQ(library->registerServer(), 0u);
    // The property page's class names the same library but is no control.
    auto page = controlloader::ControlLibrary::loadByClassId(store, "{6F1B2C31-8A57-4D0E-9C21-5E7A3B9D4C60}", error);
    ASSERT_TRUE(page) << error;
    static int argc = 1;
    static char name[] = "control_library_test";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    EXPECT_EQ(page->createControl(), nullptr);
}

// The registry path runs through a regular file, so the store cannot be written.
TEST(ControlLibrary, UnwritableRegistryGivesTheTypeLibraryCode) {
    testenv::IsolatedEnv env;
    ASSERT_TRUE(testenv::writeFile(env.dir().file("blocker"), "a file, not a folder"));
    // Points the library's registry at that path until the scope ends.
    testenv::ScopedEnv registry("TAMSEL_REGISTRY", env.dir().file("blocker/registry.reg"));
    std::string error;
    auto library = controlloader::ControlLibrary::loadFile(controlLibrary(), error);
    ASSERT_TRUE(library) << error;
    EXPECT_EQ(library->registerServer(), 0x80040200u);
    // Unregistering with nothing registered still reports success.
    EXPECT_EQ(library->unregisterServer(), 0u); // nothing to remove
}

// Each failed lookup or load fills error, so callers can report why.
TEST(ControlLibrary, UnknownNamesAndFilesAreReported) {
    testenv::IsolatedEnv env;
    plat::RegistryStore store(env.registryPath());
    std::string error;
    EXPECT_FALSE(controlloader::ControlLibrary::loadByProgId(store, kProgId, error));
    EXPECT_FALSE(error.empty());
    error.clear();
    EXPECT_FALSE(controlloader::ControlLibrary::loadFile(env.dir().file("libQuillonActiveX.so"), error));
    EXPECT_FALSE(error.empty());
    error.clear();
    // A library without the entry points is refused.
    EXPECT_FALSE(controlloader::ControlLibrary::loadFile(testenv::libDir() + "/GermanResourceDLL.so", error));
    EXPECT_NE(error.find("exports no"), std::string::npos) << error;
}

} // namespace
