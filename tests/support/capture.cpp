// Descriptor capture for tests: the descriptor is pointed at an unlinked file.
#include "tests/support/capture.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

// Points the descriptor at a temporary file for the object's lifetime, then restores the saved
// original. Stdio is flushed before each switch and each read, so buffered output lands on the
// right side.
fd_capture::fd_capture(int fd) : fd_(fd)
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "capture-XXXXXX").string();
    file_ = ::mkstemp(tmpl.data());
    if (file_ < 0)
        throw std::runtime_error("mkstemp failed");
    ::unlink(tmpl.c_str());
    std::fflush(nullptr);
    saved_ = ::dup(fd_);
    ::dup2(file_, fd_);
}

fd_capture::~fd_capture()
{
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    ::close(file_);
}

std::string fd_capture::text()
{
    std::fflush(nullptr);
    std::string out;
    char buf[4096];
    off_t at = 0;
    ssize_t n;
    // pread leaves alone the file offset shared with the captured descriptor, so later writes
    // still append.
    while ((n = ::pread(file_, buf, sizeof buf, at)) > 0) {
        out.append(buf, n);
        at += n;
    }
    return out;
}
