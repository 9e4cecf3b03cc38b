/*
 * Runs one QApplication on a thread of its own and hands it work from other threads. instance()
 * creates the host under g_hostMutex. The constructor then starts the thread and blocks until
 * run() has built the application and set m_app, so post() can queue to it from the first call.
 * post() wraps the work in a packaged_task queued to that event loop. stop() posts one last task
 * that closes every enrolled Closable and quits the loop, then joins; run() drops the library
 * before the QApplication goes.
 */
#include "python/QtHost.h"

#include <QApplication>
#include <QMetaObject>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/Registry.h"
#include "ui/ControlLoader.h"

namespace pyhost {
namespace {

constexpr const char* kProgId = "QUILLONACTIVEX.QuillonActiveXCtrl.1";

// Guards g_host only: instance() creates the host under it, and shutdown() takes the pointer away
// under it.
std::mutex g_hostMutex;
QtHost* g_host = nullptr;

// No display is needed: the control draws offscreen. A session without a
// runtime folder gets the private one Qt would make, without its warning.
void prepareEnvironment() {
    if (!std::getenv("QT_QPA_PLATFORM"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (!std::getenv("XDG_RUNTIME_DIR")) {
        // For example, uid 1000 gives "/tmp/runtime-1000".
        const std::string runtime = "/tmp/runtime-" + std::to_string(::getuid());
        // mkdir may fail because the folder already exists; chmod then forces 0700 on it. Only
        // when both succeed is XDG_RUNTIME_DIR set; otherwise it stays unset.
        if ((::mkdir(runtime.c_str(), 0700) == 0 || errno == EEXIST) && ::chmod(runtime.c_str(), 0700) == 0)
            ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }
}

} // namespace

QtHost& QtHost::instance() {
    std::lock_guard lock(g_hostMutex);
    if (!g_host)
        g_host = new QtHost();
    return *g_host;
}

bool QtHost::running() {
    std::lock_guard lock(g_hostMutex);
    return g_host != nullptr;
}

void QtHost::shutdown() {
    QtHost* host = nullptr;
    {
        std::lock_guard lock(g_hostMutex);
        host = g_host;
        g_host = nullptr;
    }
    // Deleted outside the lock: the destructor waits for the host thread, and instance() or
    // running() must not block on g_hostMutex meanwhile. A later instance() builds a fresh host.
    delete host;
}

QtHost::QtHost() {
    prepareEnvironment();
    std::promise<void> ready;
    std::future<void> started = ready.get_future();
    // Capturing ready by reference holds only because the constructor waits on started before it
    // returns.
    m_thread = std::thread([this, &ready] { run(ready); });
    started.wait();
}

QtHost::~QtHost() { stop(); }

void QtHost::run(std::promise<void>& ready) {
    // Static, because QApplication keeps argc and argv and they must outlive it.
    static int argc = 1;
    static char name[] = "tamsel";
    static char* argv[] = {name, nullptr};
    {
        QApplication app(argc, argv);
        // QApplication took the user's locale; numbers are read and
        // written in the C form.
        std::setlocale(LC_NUMERIC, "C");
        // Otherwise closing the control's last window would end exec() and the host thread with
        // it.
        QApplication::setQuitOnLastWindowClosed(false);
        m_app = &app;
        // Set only after m_app, so that post() never sees a null application.
        ready.set_value();
        app.exec();
        // As tamsel-cli does: the library goes before Qt.
        m_library.reset();
        m_app = nullptr;
    }
}

std::future<void> QtHost::post(std::function<void()> work) {
    // Shared, because the queued lambda must be copyable and a packaged_task is move-only.
    auto task = std::make_shared<std::packaged_task<void()>>(std::move(work));
    std::future<void> done = task->get_future();
    QMetaObject::invokeMethod(
        m_app, [task] { (*task)(); }, Qt::QueuedConnection);
    return done;
}

controlloader::ControlLibrary* QtHost::library(std::string& error) {
    if (!m_library) {
        plat::RegistryStore store(plat::RegistryStore::defaultPath());
        m_library = controlloader::ControlLibrary::loadByProgId(store, kProgId, error);
        // error already holds the loader's reason; the hint is appended to it.
        if (!m_library)
            error += " (run tamsel-cli --install first)";
    }
    return m_library.get();
}

void QtHost::enroll(Closable* c) {
    std::lock_guard lock(m_mutex);
    m_open.insert(c);
}

void QtHost::withdraw(Closable* c) {
    std::lock_guard lock(m_mutex);
    m_open.erase(c);
}

void QtHost::stop() {
    if (!m_thread.joinable())
        return;
    // The set is copied under m_mutex and closed outside it, so a closeOnHost that calls
    // withdraw() does not deadlock on the non-recursive mutex.
    post([this] {
        std::vector<Closable*> open;
        {
            std::lock_guard lock(m_mutex);
            open.assign(m_open.begin(), m_open.end());
        }
        for (Closable* c : open)
            c->closeOnHost();
        QApplication::quit();
    }).wait();
    m_thread.join();
}

} // namespace pyhost
