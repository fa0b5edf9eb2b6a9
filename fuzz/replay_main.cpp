// Replays inputs through a fuzz target without libFuzzer, so that the
// sanitizer build of g++ runs every corpus and kept crash on each test run.
//
//   <target> [--reach DIR...] [--any DIR...]
// Every file of every folder is run. Some file of the --reach folders must go
// the target's whole way (fuzz_reached); --any folders (kept crashes) may be
// empty or missing.
#include "fuzz/fuzz_support.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> files_of(const fs::path &dir)
{
    std::vector<fs::path> out;
    std::error_code ec;
    if (fs::is_regular_file(dir, ec)) {
        out.push_back(dir);
        return out;
    }
    for (fs::recursive_directory_iterator
             it(dir, fs::directory_options::follow_directory_symlink, ec),
         end;
         !ec && it != end; it.increment(ec))
        if (it->is_regular_file() && it->path().filename().string().front() != '.')
            out.push_back(it->path());
    std::sort(out.begin(), out.end());
    return out;
}

bool run_file(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "replay: cannot read %s\n", p.c_str());
        return false;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    // A copy of exactly the input's size, so a read past it is caught.
    std::vector<uint8_t> exact(bytes);
    LLVMFuzzerTestOneInput(exact.empty() ? nullptr : exact.data(), exact.size());
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);
    bool must_reach = false;
    long files = 0, reach_files = 0;
    long reached_in_reach = 0;
    bool ok = true;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--reach") {
            must_reach = true;
            continue;
        }
        if (a == "--any") {
            must_reach = false;
            continue;
        }
        for (const fs::path &p : files_of(a)) {
            long before = fuzz_reached_count();
            ok = run_file(p) && ok;
            ++files;
            if (must_reach) {
                ++reach_files;
                reached_in_reach += fuzz_reached_count() > before;
            }
        }
    }
    std::printf("replayed %ld inputs, %ld of %ld corpus inputs went the whole way\n", files,
                reached_in_reach, reach_files);
    if (reach_files == 0) {
        std::fprintf(stderr, "replay: the corpus is empty\n");
        return 1;
    }
    if (reached_in_reach == 0) {
        std::fprintf(stderr, "replay: no corpus input reached the code under test\n");
        return 1;
    }
    return ok ? 0 : 1;
}
