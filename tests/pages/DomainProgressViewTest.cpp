// The progress window of DOMAIN transfers, offscreen, over the property
// sheet of a CANopen directory on the simulated drive (its own model in
// this process, built from its default data sheet). The sheet installs the
// window; a DOMAIN written or read shows it with its byte count growing,
// Cancel aborts the transfer, and the window closes when the transfer has
// ended. The directory runs on virtual time, which its worker moves while
// it idles; the window thread's waits end on it.
// Before any Qt header: the stack names a member "slots".
#include "canopen/eds/EdsReader.h"
#include "canopen/od/CANopenOD.h"
#include "canopen/stack/CanopenMaster.h"
#include "canopen/stack/Stack.h"
#include "tests/canopen/od/ModelDriveFixture.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control/dialogs/Property.h"
#include "pages/ServicePageWidget.h"
#include "platform/Clock.h"
#include "platform/Profile.h"
#include "platform/Prompts.h"
#include "platform/Registry.h"
#include "platform/View.h"
#include "settings/Language.h"
#include "settings/Settings.h"
#include "support/QtApp.h"
#include "support/TestEnv.h"
#include "trace/Error.h"

namespace {

constexpr uint16_t kFlash = odtest::kFlashObject;
constexpr uint32_t kDomainMax = 0x40000;

void ensureApplication() { testenv::ensureApplication("test_domain_progress_view"); }

QDialog* progressWindow(QWidget* parent) {
    return parent ? parent->findChild<QDialog*>(QString::fromLatin1(pages::kProgressDialogName)) : nullptr;
}

// What the window showed while a transfer ran.
struct Seen {
    std::vector<std::string> counts; // the byte count texts, each change once
    std::string caption;
    bool modal = false;
    bool cancelled = false;
};

class DomainProgressView : public odtest::ModelDriveFixture {
protected:
    plat::HeadlessPrompts prompts;

    void SetUp() override {
        ensureApplication();
        useSettings();
        // Segmented: in process a block transfer of the Flash object is
        // over before the window shows a second count or can be cancelled.
        // The count is the same either way (the client's bytes moved).
        plat::RegistryStore& reg = settings::settings().store();
        ASSERT_TRUE(reg.createKey(settings::kOptionsKey));
        ASSERT_TRUE(reg.setDword(settings::kOptionsKey, settings::kBlockTransfer, 0));
        powerOn(prompts);
        ASSERT_NO_FATAL_FAILURE(runToRunning());
    }

    void TearDown() override {
        odtest::ModelDriveFixture::TearDown();
        // The process keeps one registry store for all tests.
        settings::settings().store().deleteValue(settings::kOptionsKey, settings::kBlockTransfer);
    }

    std::vector<uint8_t> driveFlash() { return driveValue(kFlash); }

    // Runs transfer on this (the window) thread and watches the window over
    // parent meanwhile; with cancelAfter > 0 Cancel is clicked once that
    // many counts were seen.
    Seen watch(QWidget* parent, size_t cancelAfter, const std::function<void()>& transfer) {
        Seen seen;
        QTimer timer;
        timer.setInterval(0);
        QObject::connect(&timer, &QTimer::timeout, [&] {
            QDialog* window = progressWindow(parent);
            if (!window || !window->isVisible())
                return;
            const std::string count =
                window->findChild<QLineEdit*>(QString::number(pages::IDC_PROGRESS_TEXT))->text().toStdString();
            if (seen.counts.empty() || seen.counts.back() != count)
                seen.counts.push_back(count);
            seen.caption = window->findChildren<QLabel*>().at(0)->text().toStdString();
            seen.modal = window->windowModality() == Qt::ApplicationModal;
            if (cancelAfter && !seen.cancelled && seen.counts.size() >= cancelAfter) {
                seen.cancelled = true;
                window->findChild<QPushButton*>(QStringLiteral("2"))->click();
            }
        });
        timer.start();
        transfer();
        timer.stop();
        return seen;
    }
};

// The counts shown: "%6d / %6d" with the total, or "%6d" alone; each one
// more than the one before.
void expectGrowing(const std::vector<std::string>& counts, uint32_t total) {
    ASSERT_GE(counts.size(), 2u);
    long before = -1;
    for (const std::string& c : counts) {
        SCOPED_TRACE(c);
        unsigned bytes = 0, shownTotal = 0;
        if (total) {
            ASSERT_EQ(std::sscanf(c.c_str(), "%6u / %6u", &bytes, &shownTotal), 2);
            EXPECT_EQ(shownTotal, total);
            EXPECT_EQ(c.size(), 15u); // both fields six wide
        } else {
            ASSERT_EQ(std::sscanf(c.c_str(), "%6u", &bytes), 1);
            EXPECT_EQ(c.size(), 6u);
        }
        EXPECT_GT(static_cast<long>(bytes), before);
        before = bytes;
    }
}

} // namespace

TEST_F(DomainProgressView, SheetShowsTheProgressOfDomainTransfersAndCancelAbortsThem) {
    struct Case {
        const char* name;
        uint32_t size;
        bool write;         // CANWriteObject, else CANReadObject
        size_t cancelAfter; // 0: never
    };
    const Case cases[] = {
        {"upload", 30000, false, 0},
        {"download cancelled", kDomainMax, true, 3},
        // Last: a "Flash" written whole stops the directory's bus work.
        {"download written whole", 30000, true, 0},
    };
    auto sheet = std::make_unique<CProperty>(QStringLiteral("Sheet"), nullptr, 0, *od);
    CCANopenEntry* flash = od->FindCANopenEntry(kFlash);
    ASSERT_NE(flash, nullptr);
    ASSERT_TRUE(flash->IsDomain());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> bytes = odtest::domainImage(c.size);
        const std::vector<uint8_t> held = driveFlash();
        int result = 1;
        std::string error;
        if (c.write)
            flash->SetValueBytes(bytes);
        else
            port.locked([&](simdev::CanopenSlave& d) { return d.od().setRaw(kFlash, 0, bytes); });
        const Seen seen = watch(sheet.get(), c.cancelAfter, [&] {
            result = c.write ? od->CANWriteObject(flash, &error) : od->CANReadObject(flash);
        });
        QDialog* window = progressWindow(sheet.get());
        ASSERT_NE(window, nullptr);
        // Still shown after the transfer: it closes once the thread is
        // back in its event loop.
        EXPECT_EQ(window->isVisible(), !c.cancelAfter);
        QCoreApplication::processEvents();
        EXPECT_FALSE(window->isVisible());

        EXPECT_EQ(seen.caption, c.write ? "Download" : "Upload");
        EXPECT_TRUE(seen.modal);
        expectGrowing(seen.counts, c.write ? c.size : 0);
        if (c.cancelAfter) {
            EXPECT_TRUE(seen.cancelled);
            EXPECT_EQ(result, -1);
            EXPECT_EQ(error.rfind("Error writing object  0x2f50:0 : ", 0), 0u) << error;
            EXPECT_EQ(driveFlash(), held); // the drive took nothing of it
        } else if (c.write) {
            EXPECT_EQ(result, 0) << error;
            EXPECT_EQ(driveFlash(), bytes);
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(flash->GetValueBytes(), bytes);
        }
        EXPECT_EQ(od->GetState(), STATE_RUNNING) << od->GetStatusText();
    }
}

// The sheet takes its window with it: once it is gone a DOMAIN transfer
// shows none (one would stay up until the thread is back in its loop).
TEST_F(DomainProgressView, WithoutTheSheetNoWindowShows) {
    CCANopenEntry* flash = od->FindCANopenEntry(kFlash);
    ASSERT_NE(flash, nullptr);
    port.locked([&](simdev::CanopenSlave& d) { return d.od().setRaw(kFlash, 0, odtest::domainImage(3000)); });
    { CProperty sheet(QStringLiteral("Sheet"), nullptr, 0, *od); }
    EXPECT_EQ(od->CANReadObject(flash), 0);
    EXPECT_EQ(flash->GetValueBytes(), odtest::domainImage(3000));
    for (QWidget* w : QApplication::topLevelWidgets())
        EXPECT_FALSE(w->objectName() == QString::fromLatin1(pages::kProgressDialogName) && w->isVisible());
}
