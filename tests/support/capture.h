// Collects what the code under test writes on a descriptor (standard error by default).
#pragma once

#include <string>
#include <unistd.h>

class fd_capture {
  public:
    explicit fd_capture(int fd = STDERR_FILENO);
    ~fd_capture();
    fd_capture(const fd_capture &) = delete;
    fd_capture &operator=(const fd_capture &) = delete;

    // Everything written since the capture began; the capture goes on.
    std::string text();

  private:
    int fd_;
    int saved_;
    int file_;
};
