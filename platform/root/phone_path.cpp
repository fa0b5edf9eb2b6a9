// Platform root: prefixes fixed platform paths with $PHONE_ROOT.
#include "platform/root/phone_path.h"

#include <cstdlib>

std::string phone_path(std::string_view path)
{
    const char *root = std::getenv(PHONE_ROOT_ENV);
    if (root == nullptr || *root == '\0')
        return std::string(path);
    std::string out(root);
    // "/a/" + "/tmp/x" must not become "/a//tmp/x": tests compare paths as texts.
    while (!out.empty() && out.back() == '/')
        out.pop_back();
    if (!path.empty() && path.front() != '/')
        out.push_back('/');
    out.append(path);
    return out;
}
