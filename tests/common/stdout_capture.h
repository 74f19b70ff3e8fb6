// Redirects file descriptor 1 (where the log writes) into a temporary file
// while alive, so tests can read the log lines. One owner; not thread-safe
// (the writers it captures may be on any thread).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace zvis::test {

class StdoutCapture {
public:
    StdoutCapture() {
        std::fflush(stdout);
        char name[] = "/tmp/zvis_test_stdout_XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) std::abort();
        path_ = name;
        saved_ = dup(1);
        dup2(fd, 1);
        close(fd);
    }
    ~StdoutCapture() {
        restore();
        std::remove(path_.c_str());
    }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Everything written to standard output so far; the capture goes on.
    // Read through a file of its own, so the writers' offset stays put.
    std::string text() const {
        std::fflush(stdout);
        std::ifstream in(path_);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    bool contains(const std::string& line) const { return text().find(line) != std::string::npos; }

    // Ends the capture (standard output is back) and returns what it got.
    std::string take() {
        restore();
        return text();
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        saved_ = -1;
    }

    std::string path_;
    int saved_ = -1;
};

}  // namespace zvis::test
