// Page loads: the loader's parse of a 60 KiB page beside the library's own
// parse of the same text in the same run (counter ratio_to_library).
#include "palto/browser/page_loader.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int BASELINE_ROUNDS = 200;
constexpr std::size_t PAGE_SIZE = 60 * 1024;

// A menu of call-list entries, each line after a line break as the pages are written.
std::string page_60k()
{
    std::string page = "<?xml version=\"1.0\"?>\n<menu title=\"Calls\" style=\"record\">\n";
    const std::string end = "</menu>\n";
    for (int i = 0; page.size() + end.size() < PAGE_SIZE; ++i) {
        std::string n = std::to_string(100000 + i);
        page += "<item href=\"/pages/record/in-calls.xml?n=" + n + "\" value=\"" + n +
                "\">Caller_" + n + "</item>\n";
    }
    return page + end;
}

template <typename Body>
double per_run_ns(Body body)
{
    auto t0 = clock_type::now();
    for (int i = 0; i < BASELINE_ROUNDS; ++i)
        body();
    return std::chrono::duration<double, std::nano>(clock_type::now() - t0).count() /
           BASELINE_ROUNDS;
}

void BM_load_60k_page(benchmark::State &state)
{
    const std::string page = page_60k();
    double base_ns = per_run_ns([&] {
        mxml_node_t *tree = ::mxmlLoadString(nullptr, page.c_str(), MXML_TEXT_CALLBACK);
        benchmark::DoNotOptimize(tree);
        mxmlDelete(tree);
    });
    int failed = 0;
    auto t0 = clock_type::now();
    for (auto _ : state) {
        mxml_text_source s;
        s.at = reinterpret_cast<const unsigned char *>(page.c_str());
        mxml_node_t *tree = mxml_load_data(nullptr, &s, nullptr, mxml_text_getc);
        if (tree == nullptr)
            ++failed;
        benchmark::DoNotOptimize(tree);
        mxmlDelete(tree);
    }
    double run_ns = std::chrono::duration<double, std::nano>(clock_type::now() - t0).count() /
                    static_cast<double>(state.iterations());
    if (failed)
        state.SkipWithError((std::to_string(failed) + " loads failed").c_str());
    state.counters["page_bytes"] = static_cast<double>(page.size());
    state.counters["library_ns"] = base_ns;
    state.counters["ratio_to_library"] = base_ns > 0 ? run_ns / base_ns : 0;
}
BENCHMARK(BM_load_60k_page)->Unit(benchmark::kMicrosecond);

// A 100-item menu from the web server to the menu frame, beside a plain read
// of the same bytes, goes here with the browser.

} // namespace
