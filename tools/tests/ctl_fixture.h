// tavmsctl run as a user runs it, against a simulator in the test's
// process: its exit status, stdout, stderr, and what reached the server.
#ifndef TAVMS_TOOLS_TESTS_CTL_FIXTURE_H
#define TAVMS_TOOLS_TESTS_CTL_FIXTURE_H

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "sim_fixture.h"

using Json = nlohmann::json;

namespace {
struct CtlRun {
    int status = -1;
    std::string out;
    std::string err;
};

inline bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

inline off_t sizeOf(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The names in `folder` that `wanted` takes.
template <class Wanted> std::vector<std::string> namesIn(const std::string &folder, Wanted wanted) {
    std::vector<std::string> found;
    DIR *d = opendir(folder.c_str());
    for (dirent *e = d ? readdir(d) : nullptr; e; e = readdir(d)) {
        std::string name = e->d_name;
        if (wanted(name)) {
            found.push_back(name);
        }
    }
    if (d) {
        closedir(d);
    }
    return found;
}

inline bool endsWithPart(const std::string &name) {
    return name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0;
}

// The names in `dir` that end in ".part".
inline std::vector<std::string> partFiles(const std::string &dir) {
    return namesIn(dir, endsWithPart);
}

// The part files a run writing `target` has made beside it, as paths:
// TARGET.XXXXXX.part.
inline std::vector<std::string> partFilesFor(const std::string &target) {
    size_t slash = target.rfind('/');
    std::string folder = target.substr(0, slash), base = target.substr(slash + 1);
    std::vector<std::string> found = namesIn(folder, [&base](const std::string &name) {
        return name.size() == base.size() + 12 && name.compare(0, base.size() + 1, base + ".") == 0 &&
               endsWithPart(name);
    });
    for (std::string &name : found) {
        name = folder + "/" + name;
    }
    return found;
}

// The size of the one part file of `target`, -1 while there is none.
inline off_t partSizeFor(const std::string &target) {
    std::vector<std::string> parts = partFilesFor(target);
    return parts.size() == 1 ? sizeOf(parts[0]) : -1;
}

// Every line of `out` parsed as JSON; a line that does not parse (invalid
// UTF-8 included) fails the test.
inline std::vector<Json> jsonLines(const std::string &out) {
    std::vector<Json> objects;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        std::string line = out.substr(start, end - start);
        start = end == std::string::npos ? out.size() : end + 1;
        try {
            objects.push_back(Json::parse(line));
        } catch (const Json::exception &e) {
            ADD_FAILURE() << "not JSON: " << e.what() << ": " << line;
        }
    }
    return objects;
}

// The program under test: the build's, or another one named in
// TAVMSCTL_UNDER_TEST (to run these tests against an older build).
inline std::string tavmsctlPath() {
    const char *other = getenv("TAVMSCTL_UNDER_TEST");
    return other && *other ? other : TAVMSCTL_PATH;
}

inline int waitStatus(pid_t pid) {
    int raw = 0;
    waitpid(pid, &raw, 0);
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}
} // namespace

class Ctl : public SimTest {
protected:
    // The library keeps its request lock in a folder per user; each test
    // gets one of its own, so that a test holding the lock long (a stalled
    // login) makes no other test's requests wait past their deadline.
    Ctl() : lockDir(path("lock")) { mkdir(lockDir.c_str(), 0700); }

    // The shell command of tavmsctl with the test's addresses in front of
    // `args`, its stderr into a file of the test, stdin empty; `redirect`
    // comes last, and so can change any of them.
    std::string command(const std::string &args, const std::string &redirect = "") {
        return "XDG_RUNTIME_DIR='" + lockDir + "' exec " + tavmsctlPath() + " --x " +
               sides.xText() + " --y " + sides.yText() + " --timeouts 2 " + args + " 2>'" +
               path("ctl.stderr") + "' </dev/null " + redirect;
    }

    CtlRun ctl(const std::string &args, const std::string &redirect = "") {
        return runLine(command(args, redirect));
    }

    // Runs a shell command line that runs tavmsctl with its stderr in
    // ctl.stderr, as command() makes it.
    CtlRun runLine(const std::string &line) {
        CtlRun r;
        FILE *pipe = popen(line.c_str(), "r");
        if (!pipe) {
            ADD_FAILURE() << "popen failed";
            return r;
        }
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            r.out.append(buffer, n);
        }
        int raw = pclose(pipe);
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        r.err = text("ctl.stderr");
        return r;
    }

    // Starts tavmsctl in the background; its stdout goes to ctl.stdout.
    pid_t spawn(const std::string &args) {
        return spawnLine(command(args) + " >'" + path("ctl.stdout") + "'");
    }

    // Starts a shell command line in the background.
    pid_t spawnLine(const std::string &line) {
        pid_t pid = fork();
        if (pid == 0) {
            execl("/bin/sh", "sh", "-c", line.c_str(), (char *)nullptr);
            _exit(127);
        }
        return pid;
    }

    std::string text(const std::string &name) const {
        tavtest::Bytes b = readFile(name);
        return std::string(b.begin(), b.end());
    }

    bool serverSawAConnection() const {
        return text("server.log").find("connection from") != std::string::npos;
    }

    std::string lockDir;
};

// A simulator serving an image, for the tests of what reaches an output.
class CtlOutput : public Ctl {
protected:
    void SetUp() override {
        image = tavtest::pattern(300001, 7);
        writeFile("guest.img", image);
        startSim();
    }

    // The two ways a record reaches a file: a record command and a
    // download, with what each writes.
    struct Writer {
        const char *command;
        size_t size;
    };
    std::vector<Writer> writers() const {
        return {{"config get --out", 1584}, {"backup --out", image.size()}};
    }

    tavtest::Bytes image;
};

#endif
