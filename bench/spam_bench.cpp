// The spam pattern matched word by word against regexec on the same text, on
// a 1 KB datagram and on the largest one: repeated "ByE ", which keeps regexec
// starting a chain at every word.
#include "vorda/phone/transport.h"

#include <benchmark/benchmark.h>

#include <regex.h>
#include <string>

namespace {

std::string byes(std::size_t size)
{
    std::string s;
    while (s.size() < size)
        s += "ByE ";
    s.resize(size);
    return s;
}

void BM_spam_linear(benchmark::State &state)
{
    spam_pattern pattern;
    if (spam_pattern_compile(gs_spam_pattern, &pattern) != 0) {
        state.SkipWithError("pattern does not compile");
        return;
    }
    std::string text = byes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(spam_pattern_match(&pattern, text.c_str()));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_spam_linear)->Arg(1024)->Arg(65000);

void BM_spam_regexec(benchmark::State &state)
{
    regex_t re;
    if (regcomp(&re, gs_spam_pattern, REG_EXTENDED | REG_NOSUB) != 0) {
        state.SkipWithError("pattern does not compile");
        return;
    }
    std::string text = byes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(regexec(&re, text.c_str(), 0, nullptr, 0));
    regfree(&re);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_spam_regexec)->Arg(1024)->Arg(65000)->Unit(benchmark::kMillisecond);

} // namespace
