// The one thread of the process on which Qt and the control live. Python
// threads never touch a QObject: they hand work to this thread and wait
// for its end, so that the control, its directory's views and the events
// they fire stay on the thread that created them. The thread is started
// on first use and stopped (every control destroyed first) when the
// interpreter ends.
#pragma once
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

class QApplication;
namespace controlloader {
class ControlLibrary;
}

namespace pyhost {

// What the host must be able to end before Qt goes away.
class Closable {
public:
    virtual ~Closable() = default;
    virtual void closeOnHost() = 0;
};

class QtHost {
public:
    // The running host, started when asked for the first time.
    static QtHost& instance();
    // Whether a host runs (without starting one).
    static bool running();
    // Ends every registered control, then Qt, and joins the thread.
    static void shutdown();

    // Runs work on the host thread; the future tells its end (or its
    // exception). Work posted while another runs starts when that one
    // delivers events.
    std::future<void> post(std::function<void()> work);

    // The control library, loaded through the registry store on first use
    // (host thread only); nullptr with error set when it cannot be.
    controlloader::ControlLibrary* library(std::string& error);

    void enroll(Closable* c);
    void withdraw(Closable* c);

private:
    QtHost();
    ~QtHost();
    void run(std::promise<void>& ready);
    void stop();

    std::thread m_thread;
    QApplication* m_app = nullptr;
    std::unique_ptr<controlloader::ControlLibrary> m_library;
    std::mutex m_mutex;
    std::set<Closable*> m_open;
};

} // namespace pyhost
