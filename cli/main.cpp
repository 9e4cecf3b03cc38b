// tamsel-cli: a command-line host of the control. It finds the control
// through the registry store like any host, runs a script of automation
// calls and prints results, events and prompts.
#include <algorithm>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <utility>
#include <vector>
#include <QApplication>

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <QDir>
#include <QFileInfo>
#include <QWidget>

#include "cli/CommandLine.h"
#include "cli/Install.h"
#include "cli/OneShotRun.h"
#include "cli/Runner.h"
#include "cli/SignalWatcher.h"
#include "cli/values/Outcome.h"
#include "ui/ControlLoader.h"
#include "platform/Registry.h"

namespace {

constexpr const char* kProgId = "QUILLONACTIVEX.QuillonActiveXCtrl.1";

void printLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void printError(const std::string& line) {
    std::fprintf(stderr, "tamsel-cli: %s\n", line.c_str());
    std::fflush(stderr);
}

int usage() {
    std::fprintf(stderr,
                 "usage: tamsel-cli [--fast-scan] [--bus-log] [--profinet IFACE [--station NAME]] FILE\n"
                 "                            run a script (- reads standard input)\n"
                 "       tamsel-cli --install install the folders and register the control\n"
                 "%s"
                 "\n"
                 "  --fast-scan  the CANopen bus scan asks every node id at once (the default\n"
                 "               of the one-shot commands)\n"
                 "  --bus-log    every CAN frame of the run goes to a candump log beside\n"
                 "               the trace file\n"
                 "  --profinet IFACE  bus interface 10 (PROFIdrive over PROFINET) runs on\n"
                 "               this network interface\n"
                 "  --station NAME    the name of station it looks for (default: the one\n"
                 "               station that answers)\n"
                 "Each switch sets its registry value (Options) for this run only.\n",
                 cli::oneShotUsage());
    return cli::kExitScriptError;
}

// The folders --install registers, found from this program's own place so
// that a build tree and an installed tree (a package unpacked anywhere)
// both work: an installed tree keeps the libraries in lib/tamsel/, the
// build in lib/; both keep the data in share/tamsel/ beside bin/.
QString treeRoot() { return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/..")); }

QString libraryFolder() {
    const QString installed = treeRoot() + QStringLiteral("/lib/tamsel");
    if (QFileInfo::exists(installed + QStringLiteral("/libQuillonActiveX.so")))
        return installed;
    return treeRoot() + QStringLiteral("/lib");
}

int install() {
    plat::RegistryStore store(plat::RegistryStore::defaultPath());
    cli::InstallContext context;
    context.libDir = libraryFolder().toStdString();
    context.appDir = (treeRoot() + QStringLiteral("/share/tamsel")).toStdString();
    context.store = &store;
    return cli::runInstallation(context, printLine, printError) ? cli::kExitOk : cli::kExitFailed;
}

// Options values of this run only (cli/main's switches).
struct RunOptions {
    bool fastScan = false;
    bool busLog = false;
    std::string profinetInterface; // empty: not given
    std::string station;
    bool stationGiven = false;
};

// The PROFINET interface and station for bus interface 10, through the
// control's own extension; false (and said why) when it refuses them.
bool chooseProfinet(QWidget* control, const RunOptions& options) {
    short choice = -1;
    const bool called =
        QMetaObject::invokeMethod(control, "SetProfinetInterface", Qt::DirectConnection, Q_RETURN_ARG(short, choice),
                                  Q_ARG(QString, QString::fromStdString(options.profinetInterface)),
                                  Q_ARG(QString, QString::fromStdString(options.station)));
    if (!called) {
        printError("the control does not take a PROFINET interface");
        return false;
    }
    if (choice == 1)
        printError("--profinet: no Ethernet interface named \"" + options.profinetInterface + "\"");
    else if (choice == 2)
        printError("--station: \"" + options.station + "\" is no valid name of station");
    else if (choice != 0)
        printError("--profinet: refused (" + std::to_string(choice) + ")");
    return choice == 0;
}

int runScript(const std::string& source, const RunOptions& options) {
    std::ifstream file;
    std::istream* in = &std::cin;
    if (source != "-") {
        file.open(source);
        if (!file) {
            printError("cannot read " + source);
            return cli::kExitScriptError;
        }
        in = &file;
    }
    plat::RegistryStore store(plat::RegistryStore::defaultPath());
    std::string error;
    auto library = controlloader::ControlLibrary::loadByProgId(store, kProgId, error);
    if (!library) {
        printError(error + " (run tamsel-cli --install first)");
        return cli::kExitScriptError;
    }
    for (const auto& [on, name] : {std::pair{options.fastScan, "FastScan"}, std::pair{options.busLog, "BusLog"}})
        if (on && !library->setOption(name, 1)) {
            printError(library->path() + " does not take the value " + name);
            return cli::kExitScriptError;
        }
    std::unique_ptr<QWidget> control(library->createControl(nullptr));
    if (!control) {
        printError("the control library refused to create " + library->classId());
        return cli::kExitScriptError;
    }
    if (!options.profinetInterface.empty() && !chooseProfinet(control.get(), options))
        return cli::kExitScriptError;
    // The control's constructor may have installed dialogs; this host
    // answers from the script.
    std::setlocale(LC_NUMERIC, "C");
    int status = cli::kExitOk;
    int signalNumber = 0;
    {
        cli::Runner runner(control.get(), printLine, printError);
        library->setPrompts(&runner.prompts());
        runner.setTestRunner(
            [&library](const std::string& file, const std::string& suite, const std::string& junit,
                       const cli::Runner::Output& out) { return library->runTests(file, suite, junit, out); });
        cli::SignalWatcher watcher([&](int signal) {
            signalNumber = signal;
            runner.interrupt();
        });
        if (!watcher.ok()) {
            printError("cannot watch for signals");
            return cli::kExitScriptError;
        }
        status = runner.run(*in);
        // Destroying the control shuts the directory down (the bus is
        // closed) before the prompt handler goes away.
        control.reset();
        library->setPrompts(nullptr);
        if (runner.interrupted()) {
            printError("interrupted; the directory was shut down");
            status = 128 + (signalNumber ? signalNumber : SIGINT);
        }
    }
    return status;
}

// A one-shot command: the line was checked before Qt started.
int runOneShot(cli::OneShot shot) {
    plat::RegistryStore store(plat::RegistryStore::defaultPath());
    std::string error;
    auto library = controlloader::ControlLibrary::loadByProgId(store, kProgId, error);
    if (!library) {
        printError(error + " (run tamsel-cli --install first)");
        return cli::kExitScriptError;
    }
    std::setlocale(LC_NUMERIC, "C");
    cli::OneShotContext context;
    context.library = library.get();
    context.store = &store;
    context.out = printLine;
    context.err = [](const std::string& line) {
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    };
    return cli::runOneShot(std::move(shot), context);
}

// No display is needed: the control's face draws offscreen. A script run
// from a service account or over ssh often has no runtime folder; Qt
// would make one in /tmp itself, but with a warning on every run. Make the
// same private folder quietly.
void prepareEnvironment() {
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (!std::getenv("XDG_RUNTIME_DIR")) {
        const std::string runtime = "/tmp/runtime-" + std::to_string(::getuid());
        if ((::mkdir(runtime.c_str(), 0700) == 0 || errno == EEXIST) && ::chmod(runtime.c_str(), 0700) == 0)
            setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (cli::isOneShotLine(args)) {
        std::string error;
        auto shot = cli::parseOneShot(args, &error);
        if (!shot) {
            // A script reading the error as JSON gets it as JSON even when
            // the rest of the line could not be read.
            if (std::find(args.begin(), args.end(), "--json") != args.end()) {
                values::Failure failure;
                failure.exitCode = values::kExitBadInput;
                failure.message = error;
                std::fprintf(stderr, "%s\n",
                             values::Json{{"error", values::failureJson(failure)}}
                                 .dump(-1, ' ', false, values::Json::error_handler_t::replace)
                                 .c_str());
            } else {
                std::fprintf(stderr, "tamsel-cli: %s\n", error.c_str());
            }
            return values::kExitBadInput;
        }
        prepareEnvironment();
        QApplication app(argc, argv);
        std::setlocale(LC_NUMERIC, "C");
        return runOneShot(std::move(*shot));
    }
    RunOptions options;
    int first = 1;
    for (; first < argc; ++first) {
        const std::string a = argv[first];
        if (a == "--fast-scan")
            options.fastScan = true;
        else if (a == "--bus-log")
            options.busLog = true;
        else if ((a == "--profinet" || a == "--station") && first + 1 < argc) {
            const std::string value = argv[++first];
            if (a == "--profinet")
                options.profinetInterface = value;
            else {
                options.station = value;
                options.stationGiven = true;
            }
        } else
            break;
    }
    if (argc - first != 1 || (options.stationGiven && options.profinetInterface.empty()))
        return usage();
    const std::string argument = argv[first];
    if (first > 1 && argument == "--install")
        return usage();
    if (argument == "-h" || argument == "--help") {
        usage();
        return cli::kExitOk;
    }
    prepareEnvironment();
    QApplication app(argc, argv);
    // QApplication took the user's locale; numbers are read and written
    // in the C form.
    std::setlocale(LC_NUMERIC, "C");
    if (argument == "--install")
        return install();
    if (!argument.empty() && argument[0] == '-' && argument != "-")
        return usage();
    return runScript(argument, options);
}
