// Shared pieces of the fuzz targets.
#include "fuzz/fuzz_support.h"

#include "platform/root/phone_path.h"
#include "platform/syscfg/syscfg.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

long reached;

void remove_root(void)
{
    std::error_code ec;
    // ec takes a file system failure, since an exception leaving an exit handler would call
    // std::terminate.
    std::filesystem::remove_all(fuzz_root(), ec);
}

} // namespace

void fuzz_reached(void)
{
    ++reached;
}

long fuzz_reached_count(void)
{
    return reached;
}

const std::string &fuzz_root(void)
{
    // Never destroyed: the exit handler that removes the folder needs it.
    static const std::string *root = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "phone-fuzz.XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so from here on tmpl holds the folder's
        // real name.
        if (::mkdtemp(tmpl.data()) == nullptr)
            std::abort();
        ::setenv(PHONE_ROOT_ENV, tmpl.c_str(), 1);
        ::setenv(SYSCFG_DB_ENV, (tmpl + "/syscfg.db").c_str(), 1);
        auto *kept = new std::string(tmpl);
        std::atexit(remove_root);
        return kept;
    }();
    return *root;
}

std::string fuzz_write_file(const std::string &path, std::string_view bytes)
{
    // Called for its side effect: the environment is set before phone_path runs.
    fuzz_root();
    std::string full = phone_path(path);
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    // The temporary stream closes at the end of this statement, which flushes the bytes before the
    // path is returned.
    std::ofstream(full, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return full;
}
