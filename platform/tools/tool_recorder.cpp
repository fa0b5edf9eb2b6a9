// The outside tools that palto starts, lurvin and pushrec, on a host: each
// run appends one record to "<root>/var/log/<tool>.rec", the root being the
// folder its copy is installed in as "<root>/usr/bin/<tool>":
//
//   run
//   arg lurvin          one line per argument, argv[0] first
//   env 12              the size of its environment (pushrec gets none)
//   sig PIPE default    the actions it was started with ("ignored" leaked)
//   sig CHLD default
//   end
//
// It reads no environment: pushrec runs with an empty one.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

extern char **environ;

namespace {

constexpr const char *INSTALL_DIR = "/usr/bin/";

// "<root>/var/log/<tool>.rec" from "<root>/usr/bin/<tool>"; "" otherwise.
std::string record_path(const std::string &self)
{
    std::size_t slash = self.rfind('/');
    if (slash == std::string::npos)
        return "";
    const std::string dir = self.substr(0, slash + 1), name = self.substr(slash + 1);
    if (!dir.ends_with(INSTALL_DIR) || name.empty())
        return "";
    const std::string root = dir.substr(0, dir.size() - std::strlen(INSTALL_DIR));
    for (const char *sub : {"/var", "/var/log"})
        if (::mkdir((root + sub).c_str(), 0700) != 0 && errno != EEXIST)
            return "";
    return root + "/var/log/" + name + ".rec";
}

} // namespace

int main(int argc, char **argv)
{
    char self[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return 1;
    self[n] = '\0';
    const std::string path = record_path(self);
    if (path.empty()) {
        std::fprintf(stderr, "%s: not installed as <platform root>/usr/bin/<tool>\n", self);
        return 1;
    }
    std::string rec = "run\n";
    for (int i = 0; i < argc; ++i)
        rec += std::string("arg ") + argv[i] + "\n";
    std::size_t env = 0;
    for (char **e = environ; e != nullptr && *e != nullptr; ++e)
        ++env;
    rec += "env " + std::to_string(env) + "\n";
    for (auto [name, number] : {std::pair{"PIPE", SIGPIPE}, {"CHLD", SIGCHLD}}) {
        struct sigaction sa {};
        ::sigaction(number, nullptr, &sa);
        rec +=
            std::string("sig ") + name + (sa.sa_handler == SIG_IGN ? " ignored\n" : " default\n");
    }
    rec += "end\n";
    // One write: runs at the same time do not mix their records.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return 1;
    bool ok = ::write(fd, rec.data(), rec.size()) == static_cast<ssize_t>(rec.size());
    return ::close(fd) == 0 && ok ? 0 : 1;
}
