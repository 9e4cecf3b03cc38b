// The extension module tamsel._tamsel: the control for Python. Every call
// is handed to the host thread (QtHost) and awaited with the interpreter's
// lock released, so that other Python threads run meanwhile; Ctrl-C ends
// the wait in progress and raises KeyboardInterrupt once the control took
// the interruption.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <future>
#include <memory>
#include <type_traits>

#include "cli/ControlSession.h"
#include "python/DriveLink.h"
#include "python/HostControl.h"
#include "python/QtHost.h"

namespace py = pybind11;
using pyhost::CallFailure;
using pyhost::HostControl;
using pyhost::QtHost;

namespace {

// Created at module initialisation and used by raiseFailure to build and raise tamsel.Error.
PyObject* g_error = nullptr; // tamsel.Error

// How often a waiting thread retakes the GIL to check for signals, and the longest single pop in
// an event read.
constexpr auto kSlice = std::chrono::milliseconds(50);

// Runs work on the host thread and returns its result in the calling
// thread. A signal that Python must see (SIGINT) interrupts the control's
// waits; its exception is raised once the work ended.
template <class Work> auto onHost(const std::shared_ptr<HostControl>& control, Work work) -> decltype(work()) {
    using R = decltype(work());
    QtHost& host = QtHost::instance();
    // For void work the slot type is int and is never written; otherwise the optional receives the
    // work's value on the host thread, and the shared_ptr keeps the slot alive for both sides.
    auto result = std::make_shared<std::conditional_t<std::is_void_v<R>, int, std::optional<R>>>();
    // done becomes ready when the work has finished on the host thread; the try around done.get
    // below treats a CallFailure thrown by the work as coming back through it.
    std::future<void> done = host.post([work = std::move(work), result]() mutable {
        if constexpr (std::is_void_v<R>)
            work();
        else
            *result = work();
    });
    bool interrupted = false;
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    {
        // The GIL is released for the whole wait so other Python threads run, and it is retaken
        // only briefly in each slice to check for signals.
        py::gil_scoped_release release;
        while (done.wait_for(kSlice) != std::future_status::ready) {
            // After the first signal the loop keeps waiting without checking again, so the work
            // still runs to its end before the exception surfaces.
            if (interrupted)
                continue;
            py::gil_scoped_acquire acquire;
            if (PyErr_CheckSignals() != 0) {
                interrupted = true;
                // The pending exception is fetched so the wait continues with Python's error
                // indicator clear; it is restored once the work has ended.
                PyErr_Fetch(&type, &value, &trace);
                // With a null control, as in open and close, nothing is interrupted and the wait
                // runs on to the end of the work.
                if (control)
                    host.post([control] { control->interrupt(); });
            }
        }
        // resume is awaited before returning, so the next call does not find the session still
        // interrupted.
        if (interrupted && control)
            host.post([control] { control->resume(); }).wait();
    }
    // When this thread saw a signal, its Python exception replaces both the work's result and any
    // failure it threw.
    if (interrupted) {
        PyErr_Restore(type, value, trace);
        throw py::error_already_set();
    }
    try {
        done.get();
    } catch (const CallFailure& f) {
        // An interrupted failure that this thread did not cause came from another thread's close
        // interrupting this call. It is rethrown without the interrupted flag, so raiseFailure
        // reports tamsel.Error rather than KeyboardInterrupt.
        if (!f.interrupted)
            throw;
        // Not this thread's interrupt: another one closed the control.
        CallFailure closed(std::string(f.what()) + " (the control was closed)");
        closed.abortCode = f.abortCode;
        throw closed;
    }
    if constexpr (!std::is_void_v<R>)
        return std::move(**result);
}

// ----- values between Python and the control -----

QVariant toVariant(const py::handle& o) {
    // None becomes an invalid QVariant, which the control receives as an empty argument.
    if (o.is_none())
        return {};
    // bool is tested before int because a Python bool is an int subclass and would otherwise
    // arrive as 0 or 1.
    if (py::isinstance<py::bool_>(o))
        return QVariant(o.cast<bool>());
    if (py::isinstance<py::int_>(o)) {
        int overflow = 0;
        // Ints outside the signed 64-bit range raise instead of wrapping: 2**63 sets overflow,
        // while 2**63-1 passes.
        const long long v = PyLong_AsLongLongAndOverflow(o.ptr(), &overflow);
        if (overflow)
            throw CallFailure("the integer " + py::str(o).cast<std::string>() + " does not fit 64 bits");
        return QVariant::fromValue<qlonglong>(v);
    }
    if (py::isinstance<py::float_>(o))
        return QVariant(o.cast<double>());
    if (py::isinstance<py::str>(o))
        return QVariant(QString::fromStdString(o.cast<std::string>()));
    if (py::isinstance<py::bytes>(o) || py::isinstance<py::bytearray>(o)) {
        // The control takes bytes as hexadecimal text (SetParamValueBytes).
        const std::string raw = py::isinstance<py::bytes>(o)
                                    ? o.cast<std::string>()
                                    : py::bytes(py::reinterpret_borrow<py::object>(o)).cast<std::string>();
        // The bytes b'\x01\xab' become the text "01ab", two lowercase hex digits per byte.
        return QVariant(QString::fromLatin1(QByteArray(raw.data(), static_cast<int>(raw.size())).toHex()));
    }
    throw CallFailure("an argument of the type " + py::str(py::type::of(o).attr("__name__")).cast<std::string>() +
                      " cannot be passed (int, str, bool, float, bytes)");
}

// Arguments are converted in order, and the first unsupported one throws before anything reaches
// the host.
QVariantList toVariants(const py::args& args) {
    QVariantList out;
    for (const py::handle& a : args)
        out << toVariant(a);
    return out;
}

// Unsigned Qt types go through toULongLong so large values stay positive. Any other type becomes
// an int when it converts to a 64-bit integer, and text otherwise.
py::object fromVariant(const QVariant& v) {
    if (!v.isValid())
        return py::none();
    switch (v.metaType().id()) {
    case QMetaType::Bool:
        return py::bool_(v.toBool());
    case QMetaType::Double:
    case QMetaType::Float:
        return py::float_(v.toDouble());
    case QMetaType::QString:
        return py::str(v.toString().toStdString());
    case QMetaType::QByteArray: {
        const QByteArray b = v.toByteArray();
        return py::bytes(b.constData(), static_cast<size_t>(b.size()));
    }
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
    case QMetaType::UChar:
        return py::int_(v.toULongLong());
    default:
        if (v.canConvert<qlonglong>())
            return py::int_(v.toLongLong());
        return py::str(v.toString().toStdString());
    }
}

// Recursive: arrays become lists and objects become dicts with str keys. Signed and unsigned
// integers are read separately so large unsigned values stay positive, and any other JSON type
// becomes None.
py::object fromJson(const values::Json& j) {
    switch (j.type()) {
    case values::Json::value_t::null:
        return py::none();
    case values::Json::value_t::boolean:
        return py::bool_(j.get<bool>());
    case values::Json::value_t::number_integer:
        return py::int_(j.get<int64_t>());
    case values::Json::value_t::number_unsigned:
        return py::int_(j.get<uint64_t>());
    case values::Json::value_t::number_float:
        return py::float_(j.get<double>());
    case values::Json::value_t::string:
        return py::str(j.get<std::string>());
    case values::Json::value_t::array: {
        py::list l;
        for (const auto& e : j)
            l.append(fromJson(e));
        return l;
    }
    case values::Json::value_t::object: {
        py::dict d;
        for (const auto& [k, e] : j.items())
            d[py::str(k)] = fromJson(e);
        return d;
    }
    default:
        return py::none();
    }
}

// Each alternative goes through py::cast: long long to int, double to float, bool to bool and
// string to str.
py::object fromEventArg(const pyhost::EventArg& a) {
    return std::visit([](const auto& v) -> py::object { return py::cast(v); }, a);
}

// ----- the Python-side objects -----

struct PyEvent {
    uint64_t sequence = 0;
    std::string name;
    py::tuple args;
};

// Reads the events fired after it was made; each read waits at most the
// timeout given (None: until the control closes).
class EventIterator {
public:
    // The queue is subscribed in the initializer, so events fired before construction are never
    // seen. m_queue is declared after m_control, which its initializer uses.
    EventIterator(std::shared_ptr<HostControl> control, std::optional<double> timeout)
        : m_control(std::move(control)), m_timeout(timeout), m_queue(m_control->events().subscribe()) {}
    // Once unsubscribed, the queue no longer receives published events.
    ~EventIterator() { m_control->events().unsubscribe(m_queue); }

    PyEvent next() {
        // The deadline is fixed once per call, so the timeout bounds the whole call rather than
        // each slice; a negative timeout counts as zero.
        auto deadline = std::chrono::steady_clock::now();
        if (m_timeout)
            deadline += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(std::max(*m_timeout, 0.0)));
        for (;;) {
            std::optional<pyhost::Event> e;
            {
                py::gil_scoped_release release;
                // Each pop waits at most one slice so signals are checked every 50 ms; with a
                // timeout of 0.12 s the slices are about 50, 50 and 20 ms.
                int sliceMs = static_cast<int>(kSlice.count());
                if (m_timeout) {
                    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now());
                    sliceMs = static_cast<int>(std::clamp<long long>(left.count(), 0, sliceMs));
                }
                e = m_queue->pop(sliceMs);
            }
            // The event is turned into Python objects only after the release scope ended, with the
            // GIL held again.
            if (e) {
                PyEvent out;
                out.sequence = e->sequence;
                out.name = e->name;
                py::list args;
                for (const auto& a : e->args)
                    args.append(fromEventArg(a));
                out.args = py::tuple(args);
                return out;
            }
            // A pending signal such as Ctrl-C raises its exception instead of continuing the wait.
            if (PyErr_CheckSignals() != 0)
                throw py::error_already_set();
            // Iteration ends when the queue is closed and drained, or when the timeout passed with
            // no event; with timeout None only a close ends it.
            if (m_queue->closed() || (m_timeout && std::chrono::steady_clock::now() >= deadline))
                throw py::stop_iteration();
        }
    }
    uint64_t dropped() const { return m_queue->dropped(); }

private:
    std::shared_ptr<HostControl> m_control;
    std::optional<double> m_timeout;
    std::shared_ptr<pyhost::EventQueue> m_queue;
};

// The Python object of a control: the control lives on the host thread as
// long as this handle is open.
class ControlHandle {
public:
    // The control is opened on the host thread before the constructor returns, and a failed open
    // throws out of it. Ctrl-C does not interrupt the open but is raised once the open has
    // finished.
    ControlHandle() : m_control(std::make_shared<HostControl>()) {
        auto c = m_control;
        onHost(nullptr, [c] { c->open(); });
    }
    ~ControlHandle() {
        // Closes only while the host thread still runs, and any failure is swallowed because a
        // destructor must not throw.
        if (m_open && QtHost::running()) {
            try {
                close();
            } catch (...) {
                // A control that cannot be closed now goes with the host.
            }
        }
    }

    void close() {
        if (!m_open)
            return;
        // m_open is cleared before the host call, so the handle counts as closed even when closing
        // throws or is interrupted.
        m_open = false;
        auto c = m_control;
        onHost(nullptr, [c] { c->closeOnHost(); });
    }
    bool closed() const { return !m_open; }

    // Every operation except close and closed goes through here, so a closed handle fails before
    // anything is posted.
    const std::shared_ptr<HostControl>& control() {
        if (!m_open)
            throw CallFailure("the control is closed");
        return m_control;
    }

    py::object call(const py::object& method, const py::args& args) {
        // Arguments are converted before the host call while the GIL is held, since conversion
        // reads Python objects.
        QVariantList in = toVariants(args);
        auto c = control();
        QVariant out;
        // An int is a dispatch id and anything else is cast to a name; a bool is kept off the id
        // path even though it is an int subclass.
        if (py::isinstance<py::int_>(method) && !py::isinstance<py::bool_>(method)) {
            const int id = method.cast<int>();
            out = onHost(c, [c, id, in] {
                // The Use guard defers a concurrent close until the call returns, and a close
                // asked for meanwhile interrupts the call.
                HostControl::Use use(*c);
                return c->callById(id, in);
            });
        } else {
            const QByteArray name = QByteArray::fromStdString(method.cast<std::string>());
            out = onHost(c, [c, name, in] {
                HostControl::Use use(*c);
                return c->call(name, in);
            });
        }
        return fromVariant(out);
    }

    bool has(const std::string& name) {
        auto c = control();
        const QByteArray n = QByteArray::fromStdString(name);
        return onHost(c, [c, n] {
            HostControl::Use use(*c);
            return c->has(n);
        });
    }

    std::vector<std::string> methods() {
        auto c = control();
        // The names come back as Qt strings and are turned into std::string on the calling thread
        // after the host work ended.
        const QStringList names = onHost(c, [c] {
            HostControl::Use use(*c);
            return c->methods();
        });
        std::vector<std::string> out;
        for (const QString& n : names)
            out.push_back(n.toStdString());
        return out;
    }

    // Runs on the calling thread without onHost, and path is used only for the file answer.
    void answer(const std::string& kind, const std::string& path) {
        using A = plat::HeadlessPrompts::Answer;
        A a;
        if (kind == "ok")
            a.kind = A::Ok;
        else if (kind == "cancel")
            a.kind = A::Cancel;
        else if (kind == "yes")
            a.kind = A::Yes;
        else if (kind == "no")
            a.kind = A::No;
        else if (kind == "file") {
            a.kind = A::File;
            a.path = path;
        } else {
            throw CallFailure("an answer is ok, cancel, yes, no or file, not '" + kind + "'");
        }
        control()->prompts().queue(a);
    }

    // Returns a raw pointer that Python takes over under the take_ownership policy of the binding.
    EventIterator* events(std::optional<double> timeout) { return new EventIterator(control(), timeout); }

    // ----- the drive session -----

    void link(const pyhost::LinkOptions& options) {
        auto c = control();
        // The check and the install happen in one host-thread task, so two link calls cannot both
        // install a session.
        onHost(c, [c, options] {
            HostControl::Use use(*c);
            if (c->link())
                throw CallFailure("the control holds a drive session already");
            auto link = std::make_unique<pyhost::DriveLink>(*c, options);
            pyhost::DriveLink* l = link.get();
            c->setLink(std::move(link));
            // A start that throws removes the link it just installed, so a later link call can try
            // again.
            try {
                l->start();
            } catch (...) {
                c->setLink(nullptr);
                throw;
            }
        });
    }

    // Runs one drive operation on the host thread, fails when no link is installed, and turns the
    // JSON result into Python values.
    template <class F> py::object onLink(F f) {
        auto c = control();
        values::Json out = onHost(c, [c, f] {
            HostControl::Use use(*c);
            if (!c->link())
                throw CallFailure("no drive is connected on this control");
            return f(*c->link());
        });
        return fromJson(out);
    }

    py::dict linkInfo() {
        auto c = control();
        values::Json out = onHost(c, [c] {
            HostControl::Use use(*c);
            values::Json j;
            if (pyhost::DriveLink* l = c->link()) {
                j["family"] = values::familyName(l->family());
                j["bus_interface"] = l->busInterface();
                if (l->node())
                    j["node"] = *l->node();
            }
            return j;
        });
        // With no link the JSON stays null and an empty dict comes back; node appears only when
        // the link has one.
        return out.is_null() ? py::dict() : fromJson(out).cast<py::dict>();
    }

private:
    std::shared_ptr<HostControl> m_control;
    bool m_open = true;
};

// An interrupted failure becomes KeyboardInterrupt. Otherwise tamsel.Error is built with the text
// as its argument, and number and abort_code are set, each None when absent.
void raiseFailure(const CallFailure& f) {
    if (f.interrupted) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        return;
    }
    py::object error = py::reinterpret_borrow<py::object>(g_error)(py::str(f.what()));
    error.attr("text") = py::str(f.what());
    error.attr("number") = f.number ? py::object(py::int_(*f.number)) : py::none();
    error.attr("abort_code") = f.abortCode ? py::object(py::int_(*f.abortCode)) : py::none();
    PyErr_SetObject(g_error, error.ptr());
}

} // namespace

PYBIND11_MODULE(_tamsel, m) {
    m.doc() = "The control's automation interface for Python (the extension behind the package tamsel).";
    m.attr("__version__") = TAMSEL_VERSION;

    // Class-level defaults make the three attributes exist even on an Error raised from Python
    // code.
    g_error =
        PyErr_NewExceptionWithDoc("tamsel.Error",
                                  "A call the tool refused or a transfer that failed.\n\n"
                                  "text: what failed and where; number: the tool's error number (a PROFIdrive\n"
                                  "error value) or None; abort_code: the SDO abort code of a CANopen transfer or None.",
                                  PyExc_Exception, nullptr);
    py::setattr(g_error, "text", py::str(""));
    py::setattr(g_error, "number", py::none());
    py::setattr(g_error, "abort_code", py::none());
    m.attr("Error") = py::handle(g_error);
    // CallFailure and ControlCallError become tamsel.Error or KeyboardInterrupt; any other
    // exception leaves this lambda and goes to pybind11's remaining translators.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p)
                std::rethrow_exception(p);
        } catch (const CallFailure& f) {
            raiseFailure(f);
        } catch (const cli::ControlCallError& e) {
            // ControlCallError brings only text, so number and abort_code are None.
            raiseFailure(CallFailure(e.what()));
        }
    });

    py::class_<PyEvent>(m, "Event", "One event the control fired: its name, its arguments and its place in order.")
        .def_readonly("sequence", &PyEvent::sequence, "1 for the control's first event, then one more for each")
        .def_readonly("name", &PyEvent::name, "the event's name, as OnItemStateChanged")
        .def_readonly("args", &PyEvent::args, "the event's arguments")
        .def("__repr__", [](const PyEvent& e) {
            // sequence, name and the args tuple's repr in one string.
            return "Event(" + std::to_string(e.sequence) + ", " + e.name + py::repr(e.args).cast<std::string>() + ")";
        });

    // The iterator returns itself from __iter__, so a for loop reads it directly; __next__ ends
    // with StopIteration on close or timeout.
    py::class_<EventIterator>(m, "EventIterator", "The control's events in the order they were fired.")
        .def("__iter__", [](EventIterator& it) -> EventIterator& { return it; })
        .def("__next__", &EventIterator::next)
        .def_property_readonly("dropped", &EventIterator::dropped, "events lost because this reader fell far behind");

    py::class_<pyhost::LinkOptions>(m, "LinkOptions")
        .def(py::init<>())
        .def_readwrite("can", &pyhost::LinkOptions::can)
        .def_readwrite("card", &pyhost::LinkOptions::card)
        .def_readwrite("serial", &pyhost::LinkOptions::serial)
        .def_readwrite("baud", &pyhost::LinkOptions::baud)
        .def_readwrite("profibus", &pyhost::LinkOptions::profibus)
        .def_readwrite("node", &pyhost::LinkOptions::node)
        .def_readwrite("bitrate", &pyhost::LinkOptions::bitrate)
        .def_readwrite("eds", &pyhost::LinkOptions::eds)
        .def_readwrite("scan_ms", &pyhost::LinkOptions::scanMs)
        .def_readwrite("startup_ms", &pyhost::LinkOptions::startupMs)
        .def_readwrite("transfer_ms", &pyhost::LinkOptions::transferMs);

    // Each method below reaches the host thread through the handle, so every one of them fails
    // once the handle is closed.
    py::class_<ControlHandle>(m, "Control", "The control, loaded as the hosts load it.")
        .def(py::init<>())
        .def("call", &ControlHandle::call, py::arg("method"),
             "call(method, *args): a method of the control by name or dispatch id; int, str, bool,\n"
             "float and bytes in, the method's result out (None for a method without one)")
        .def("has", &ControlHandle::has, py::arg("name"), "whether the control has a method of that name")
        .def("methods", &ControlHandle::methods, "the names of the control's automation and extension methods")
        .def("close", &ControlHandle::close, "destroys the control; its directory's worker ends with it")
        .def_property_readonly("closed", &ControlHandle::closed)
        .def("answer", &ControlHandle::answer, py::arg("kind"), py::arg("path") = std::string(),
             "queues the answer to the control's next question: ok, cancel, yes, no, or file with its path")
        .def("_events", &ControlHandle::events, py::arg("timeout") = py::none(),
             py::return_value_policy::take_ownership)
        .def("_link", &ControlHandle::link, py::arg("options"))
        .def("_link_info", &ControlHandle::linkInfo)
        .def("_read", [](ControlHandle& h,
                         const std::string& a) { return h.onLink([a](pyhost::DriveLink& l) { return l.read(a); }); })
        .def("_write",
             [](ControlHandle& h, const std::string& a, const std::string& v) {
                 return h.onLink([a, v](pyhost::DriveLink& l) { return l.write(a, v); });
             })
        .def("_dump", [](ControlHandle& h) { return h.onLink([](pyhost::DriveLink& l) { return l.dump(); }); })
        .def("_load", [](ControlHandle& h, const std::string& p) {
            return h.onLink([p](pyhost::DriveLink& l) { return l.load(p); });
        });

    // The GIL is released while the host stops, so other Python threads can run meanwhile.
    m.def("_shutdown", [] {
        py::gil_scoped_release release;
        QtHost::shutdown();
    });
}
