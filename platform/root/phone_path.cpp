// Platform root: prefixes fixed platform paths with $PHONE_ROOT.
#include "platform/root/phone_path.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

std::string phone_path(std::string_view path)
{
    const char *root = std::getenv(PHONE_ROOT_ENV);
    // An empty value counts as unset.
    if (root == nullptr || *root == '\0')
        return std::string(path);
    std::string out(root);
    // "/a/" + "/tmp/x" must not become "/a//tmp/x": tests compare paths as texts.
    while (!out.empty() && out.back() == '/')
        out.pop_back();
    // A relative path gets its separator here: "/a" and "x" give "/a/x". A root of "/" has been
    // stripped to nothing by now, so "/tmp/x" stays unchanged.
    if (!path.empty() && path.front() != '/')
        out.push_back('/');
    out.append(path);
    return out;
}

int phone_make_parent_dirs(const std::string &path)
{
    // Starts at 1 to pass over a leading slash: "/a/b/c" makes "/a", then "/a/b".
    for (std::size_t i = 1; i < path.size(); ++i) {
        if (path[i] != '/' || path[i - 1] == '/')
            continue;
        // A folder that already exists is no error and keeps its mode.
        if (::mkdir(path.substr(0, i).c_str(), 0700) != 0 && errno != EEXIST)
            return -1;
    }
    return 0;
}

bool phone_root_given(const char *program, bool on_host)
{
    const char *root = std::getenv(PHONE_ROOT_ENV);
    if (on_host || (root != nullptr && *root != '\0'))
        return true;
    std::fprintf(stderr,
                 "%s: PHONE_ROOT is not set: set it to a platform root, or give --host on the "
                 "phone itself\n",
                 program);
    return false;
}
