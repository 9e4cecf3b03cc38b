// The world of the one-shot commands' end-to-end tests: tamsel-cli run as
// a program with its stdout and stderr in files of their own, against a
// hub of the test's own (with the simulated CANopen drive unless a test
// says otherwise), and what /usr/bin/python3's json module and
// python3-jsonschema make of its documents.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/HostRunFixture.h"

extern char** environ;

namespace oneshot {

using testenv::binDir;
using testenv::kDriveNode;

struct Outcome {
    int status = -1; // exit code, or 128 + the signal
    std::string out;
    std::string err;
};

inline std::string eds() { return testenv::defaultEdsPath(); }

class OneShotFixture : public testenv::HostRunFixture {
protected:
    void SetUp() override {
        HostRunFixture::SetUp();
        if (HasFatalFailure())
            return;
        if (withCanopenDrive)
            startDrive(drive);
    }

    bool withCanopenDrive = true;

    std::string file(const std::string& name) const { return env.dir().file(name); }

    // Starts tamsel-cli with stdout and stderr in files of their own.
    pid_t start(const std::vector<std::string>& args) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, file("out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, file("err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const std::string program = binDir() + "/tamsel-cli";
        std::vector<char*> argv = {const_cast<char*>(program.c_str())};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }

    // Waits for the program's end, at most a bound generous for a loaded
    // machine; a program still running then is killed and the test fails.
    Outcome finish(pid_t pid) {
        Outcome o;
        int raw = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        pid_t done = 0;
        while ((done = waitpid(pid, &raw, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (done != pid) {
            ::kill(pid, SIGKILL);
            waitpid(pid, &raw, 0);
            ADD_FAILURE() << "tamsel-cli did not end";
        }
        o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        o.out = testenv::readFile(file("out.txt"));
        o.err = testenv::readFile(file("err.txt"));
        return o;
    }

    // The bus of these runs: the simulated CAN adapter, unless the test
    // names another.
    std::vector<std::string> bus = {"--can", "sim"};
    Outcome cli(std::vector<std::string> args) {
        args.insert(args.end(), bus.begin(), bus.end());
        return finish(start(args));
    }

    // What /usr/bin/python3 makes of a text with json.loads: the lines the
    // code prints, with doc bound to the document (each line's document
    // for JSON Lines, as docs).
    std::string python(const std::string& text, const std::string& code) {
        const std::string input = file("python-in.txt");
        const std::string script = file("check.py");
        EXPECT_TRUE(testenv::writeFile(input, text));
        EXPECT_TRUE(testenv::writeFile(script, "import json, sys\n"
                                               "text = open(sys.argv[1], encoding='utf-8').read()\n"
                                               "lines = [l for l in text.splitlines() if l.strip()]\n"
                                               "docs = [json.loads(l) for l in lines] if len(lines) > 1 and "
                                               "text.lstrip().startswith('{') and lines[0].rstrip().endswith('}') "
                                               "else None\n"
                                               "doc = json.loads(text) if docs is None else docs[0]\n"
                                               // Every document read is one the schema allows.
                                               "import jsonschema\n"
                                               "schema = json.load(open(sys.argv[2], encoding='utf-8'))\n"
                                               "check = jsonschema.Draft202012Validator(schema)\n"
                                               "for d in (docs if docs is not None else [doc]):\n"
                                               "    for e in check.iter_errors(d):\n"
                                               "        print('schema:', e.message)\n" +
                                                   code + "\n"));
        return shell("/usr/bin/python3 " + script + " " + input + " " + testenv::sourceDir() +
                     "/cli/tamsel-cli.schema.json");
    }

    // A shell line's standard output (its errors go there too).
    static std::string shell(const std::string& line) {
        std::string out;
        FILE* p = ::popen((line + " 2>&1").c_str(), "r");
        if (!p)
            return "popen failed";
        char buffer[4096];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
            out.append(buffer, n);
        ::pclose(p);
        return out;
    }
};

} // namespace oneshot
