// Redirects file descriptor 1 (where the log writes) to a temporary file
// for the lifetime of the object, so tests can read the log lines.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace zvis::test {

class StdoutCapture {
public:
    StdoutCapture() {
        std::fflush(stdout);
        char name[] = "/tmp/zvis_dfu_stdout_XXXXXX";
        const int fd = mkstemp(name);
        path_ = name;
        saved_ = dup(1);
        dup2(fd, 1);
        close(fd);
    }
    ~StdoutCapture() {
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        std::remove(path_.c_str());
    }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Everything written to standard output so far.
    std::string text() const {
        std::fflush(stdout);
        std::ifstream in(path_);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    bool contains(const std::string& line) const { return text().find(line) != std::string::npos; }

private:
    std::string path_;
    int saved_ = -1;
};

}  // namespace zvis::test
