// Temporary platform roots for tests.
#include "tests/support/phone_root.h"

#include "platform/root/phone_path.h"
#include "platform/syscfg/syscfg.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The roots that are not removed yet.
std::vector<temp_phone_root *> &live_roots()
{
    static std::vector<temp_phone_root *> roots;
    return roots;
}

} // namespace

temp_phone_root::temp_phone_root() : owner_(::getpid())
{
    std::string tmpl = (fs::temp_directory_path() / "phone-root-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    if (const char *r = std::getenv(PHONE_ROOT_ENV)) {
        had_root_ = true;
        saved_root_ = r;
    }
    if (const char *d = std::getenv(SYSCFG_DB_ENV)) {
        had_db_ = true;
        saved_db_ = d;
    }
    ::setenv(PHONE_ROOT_ENV, dir_.c_str(), 1);
    ::unsetenv(SYSCFG_DB_ENV);
    live_roots().push_back(this);
    // A case that ends its process through exit() (a death test's child)
    // still takes its roots along; registered after the list, so it runs
    // while the list is there.
    static const bool at_exit = std::atexit(remove_own_phone_roots) == 0;
    (void)at_exit;
}

temp_phone_root::~temp_phone_root()
{
    std::erase(live_roots(), this);
    if (had_root_)
        ::setenv(PHONE_ROOT_ENV, saved_root_.c_str(), 1);
    else
        ::unsetenv(PHONE_ROOT_ENV);
    if (had_db_)
        ::setenv(SYSCFG_DB_ENV, saved_db_.c_str(), 1);
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::string temp_phone_root::make_path(std::string_view path) const
{
    std::string p = phone_path(path);
    std::error_code ec;
    fs::create_directories(fs::path(p).parent_path(), ec);
    return p;
}

void remove_own_phone_roots()
{
    std::error_code ec;
    for (temp_phone_root *r : live_roots())
        if (r->owner_ == ::getpid())
            fs::remove_all(r->dir_, ec);
}

std::string stored_setting(const char *key)
{
    const char *v = getsyscfg(key);
    return v ? v : "(unset)";
}
