// Throughput of each datagram wrapping on 1 KB datagrams, beside a plain copy
// of the same bytes.
#include "bench/bench_support.h"
#include "vorda/runtime/options.h"
#include "platform/syscfg/syscfg.h"
#include "vorda/sip/avs.h"
#include "vorda/sip/et263.h"
#include "vorda/sip/fast_crypt.h"
#include "vorda/sip/n2c.h"
#include "vorda/sip/rc4.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Runs each wrapping over the same SIP-like text and reports bytes per second, with BM_memcpy as
// the floor to compare against. Benchmarks that need tables or switches call ensure_root() first,
// which builds one temporary platform root for the whole process. Transforms that keep the length
// run over their own output or into a second buffer, while the AVS and N2C ones copy a fresh
// datagram in on every pass, so their figures include that copy.
constexpr int DATAGRAM = 1024;

// A platform root of the bench's own, with tables of its own for AVS and N2C.
struct bench_root {
    std::string dir;

    // The order matters: PHONE_ROOT and the table files must be in place before the load and init
    // calls at the end. Each ofstream is a temporary, so its file is flushed and closed by the end
    // of its statement.
    bench_root()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "wrap-bench-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        ::setenv("PHONE_ROOT", dir.c_str(), 1);
        std::filesystem::create_directories(dir + "/etc/vorda");
        std::string avs(AVS_TABLE_SIZE, '\0');
        // 73 is odd, so any 256 entries in a row hold each byte value once: 41, 114, 187, then 260
        // wraps to 4.
        for (int i = 0; i < AVS_TABLE_SIZE; ++i)
            avs[i] = static_cast<char>(i * 73 + 41);
        std::ofstream(dir + AVS_TABLE_DEFAULT_PATH, std::ios::binary) << avs;
        std::string map(N2C_MAP_SIZE, '\0');
        // A reversal that undoes itself: 0 gives 255 and 255 gives 0.
        for (int i = 0; i < N2C_MAP_SIZE; ++i)
            map[i] = static_cast<char>(255 - i);
        std::ofstream(dir + N2C_TABLE_DEFAULT_PATH, std::ios::binary) << map;
        fast_crypt_load_key();
        avs_crypt_init();
        gi_et263_crypt = 1;
    }
    ~bench_root() { std::filesystem::remove_all(dir); }
};

void ensure_root()
{
    // Built by whichever benchmark asks first, since a filter may leave some out, and removed at
    // process exit.
    static bench_root root;
}

std::string sip_datagram()
{
    std::string s = "REGISTER sip:example.com SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.10:5060\r\n";
    // The two opening lines take 68 bytes and each filler 48, so twenty fillers reach 1028 and the
    // resize cuts the last four bytes.
    while (s.size() < DATAGRAM)
        s += "X-Filler: abcdefghijklmnopqrstuvwxyz0123456789\r\n";
    s.resize(DATAGRAM);
    return s;
}

void BM_memcpy(benchmark::State &state)
{
    std::string in = sip_datagram();
    std::vector<char> out(DATAGRAM);
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), DATAGRAM);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * DATAGRAM);
}
BENCHMARK(BM_memcpy);

void BM_fast_encrypt(benchmark::State &state)
{
    ensure_root();
    std::string data = sip_datagram();
    for (auto _ : state) {
        // Works in place, so each pass encrypts the result of the one before and no copy is timed.
        fast_encrypt(data.data(), DATAGRAM, data.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * DATAGRAM);
}
BENCHMARK(BM_fast_encrypt);

void BM_fast_decrypt(benchmark::State &state)
{
    ensure_root();
    std::string data = sip_datagram();
    for (auto _ : state) {
        fast_decrypt(data.data(), DATAGRAM, data.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * DATAGRAM);
}
BENCHMARK(BM_fast_decrypt);

// A fresh key schedule per datagram, as the transport does.
void BM_rc4(benchmark::State &state)
{
    const char *key = "rc4-key";
    std::string data = sip_datagram();
    for (auto _ : state) {
        // The key setup is inside the loop and so part of the figure. With the same key each time,
        // every second pass restores the plain text.
        rc4_state st;
        rc4_setup(&st, key, std::strlen(key));
        rc4_crypt(&st, data.data(), DATAGRAM);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * DATAGRAM);
}
BENCHMARK(BM_rc4);

void BM_et263(benchmark::State &state)
{
    ensure_root();
    std::string data = sip_datagram();
    for (auto _ : state) {
        et263_crypt(data.data(), DATAGRAM);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * DATAGRAM);
}
BENCHMARK(BM_et263);

void BM_TKPT_Secret(benchmark::State &state)
{
    ensure_root();
    std::string in = sip_datagram();
    std::vector<uint8_t> out(DATAGRAM);
    for (auto _ : state) {
        TKPT_Secret(reinterpret_cast<const uint8_t *>(in.data()), DATAGRAM, 7, 0x5a, out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * DATAGRAM);
}
BENCHMARK(BM_TKPT_Secret);

// Each pass restores the datagram first (one copy) and wraps it.
void BM_avs_encrypt(benchmark::State &state)
{
    ensure_root();
    quiet_output quiet;
    std::string text = sip_datagram();
    char *buf = static_cast<char *>(std::malloc(DATAGRAM + AVS_HEADER_SIZE));
    for (auto _ : state) {
        // The previous pass left wrapped bytes here. avs_encrypt takes the pointer's address and
        // can replace the block, so the copy and the final free use whatever buf holds by then.
        std::memcpy(buf, text.data(), DATAGRAM);
        benchmark::DoNotOptimize(avs_encrypt(&buf, DATAGRAM));
    }
    std::free(buf);
    state.SetBytesProcessed(state.iterations() * DATAGRAM);
}
BENCHMARK(BM_avs_encrypt);

void BM_avs_decrypt(benchmark::State &state)
{
    ensure_root();
    quiet_output quiet;
    std::string text = sip_datagram();
    char *wrapped = static_cast<char *>(std::malloc(DATAGRAM));
    std::memcpy(wrapped, text.data(), DATAGRAM);
    // Wrapped once outside the timed loop. n is the wrapped length and sizes the copy, while the
    // throughput below counts only the DATAGRAM plain bytes, as for encryption.
    int n = avs_encrypt(&wrapped, DATAGRAM);
    std::vector<char> buf(n);
    for (auto _ : state) {
        std::memcpy(buf.data(), wrapped, n);
        benchmark::DoNotOptimize(avs_decrypt(buf.data(), n));
    }
    std::free(wrapped);
    state.SetBytesProcessed(state.iterations() * DATAGRAM);
}
BENCHMARK(BM_avs_decrypt);

void BM_n2c_encrypt(benchmark::State &state)
{
    ensure_root();
    std::string text = sip_datagram();
    char *buf = static_cast<char *>(std::malloc(DATAGRAM + N2C_HEADER_SIZE + 1));
    for (auto _ : state) {
        std::memcpy(buf, text.data(), DATAGRAM);
        benchmark::DoNotOptimize(n2c_encrypt(&buf, DATAGRAM));
    }
    std::free(buf);
    state.SetBytesProcessed(state.iterations() * DATAGRAM);
}
BENCHMARK(BM_n2c_encrypt);

void BM_n2c_decrypt(benchmark::State &state)
{
    ensure_root();
    std::string text = sip_datagram();
    char *frame = static_cast<char *>(std::malloc(DATAGRAM));
    std::memcpy(frame, text.data(), DATAGRAM);
    int n = n2c_encrypt(&frame, DATAGRAM);
    std::vector<char> work(n);
    // n2c_decrypt needs the address of a pointer; work still owns the memory, so buf is not freed.
    char *buf = work.data();
    for (auto _ : state) {
        std::memcpy(buf, frame, n);
        benchmark::DoNotOptimize(n2c_decrypt(&buf, n));
    }
    std::free(frame);
    state.SetBytesProcessed(state.iterations() * DATAGRAM);
}
BENCHMARK(BM_n2c_decrypt);

} // namespace
