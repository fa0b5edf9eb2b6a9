// What every fuzz target shares: the reach mark and a platform root of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// libFuzzer's entries; the replay main calls them the same way.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size);
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);

// A target calls this when an input went the whole way a peer's bytes go (the
// message parsed, the answer matched its query): the replay fails on a corpus
// where no input does, since such a target tests nothing.
void fuzz_reached(void);
long fuzz_reached_count(void);

// Makes a platform root of the process's own (PHONE_ROOT and the store in
// it), removed at exit, and returns it. The same root on every call.
const std::string &fuzz_root(void);

// Writes `bytes` to `path` under the root (folders made); the full path.
std::string fuzz_write_file(const std::string &path, std::string_view bytes);

// Reads up to `size` bytes of the input in turn, for targets that take a few
// switches before the bytes they feed on.
struct fuzz_input {
    const uint8_t *data;
    std::size_t size;

    uint8_t take_byte(void)
    {
        if (size == 0)
            return 0;
        --size;
        return *data++;
    }
    std::string_view rest(void) const { return {reinterpret_cast<const char *>(data), size}; }
};
