// Parse and print of the RFC 4475 messages that libosip2 accepts: the daemon's
// own layer (the NUL-ended parser that its transport uses) beside libosip2's
// osip_message_parse() / osip_message_to_str().
#include "vorda/sip/osip_message.h"
#include "vorda/sip/osip_trace.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Both parsers take them, bodies included (the binary-safe parser refuses a
// body that does not parse; the NUL-ended one must not lose one at a NUL), and
// both printers print them.
const std::vector<std::string> &messages()
{
    // The lambda runs once, on the first call, so both benchmarks work on the same messages in the
    // same order. They call this before their loops, which keeps the parser set-up and the file
    // reading out of the timing.
    static const std::vector<std::string> all = [] {
        parser_init();
        vorda::sip::osip_trace_to_log(TRACE_LEVEL0); // no trace lines in the loop
        std::vector<std::string> out;
        const auto dir = std::filesystem::path(PHONE_SOURCE_DIR) / "tests/data/rfc4475";
        for (const auto &entry : std::filesystem::directory_iterator(dir)) {
            if (entry.path().extension() != ".sip")
                continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream bytes;
            bytes << in.rdbuf();
            // A binary read keeps line ends and NUL bytes as they are in the file.
            std::string text = bytes.str();
            // Each parser fills a message of its own, so that the results can be compared and
            // nothing is left over from another parser.
            osip_message_t *lib = nullptr, *strict = nullptr, *ours = nullptr;
            osip_message_init(&lib);
            osip_message_init(&strict);
            osip_message_init(&ours);
            char *a = nullptr, *b = nullptr;
            std::size_t length = 0;
            // The chain stops at the first step that fails, and a and b stay null if their printer
            // is not reached. Body counts must agree too: with two bodies from the library and one
            // from the NUL-ended parser, the message is left out.
            bool ok = osip_message_parse(lib, text.data(), text.size()) == 0 &&
                      osip_message_to_str(lib, &a, &length) == 0 &&
                      vorda::sip::osip_message_parse2(strict, text.data(), text.size()) == 0 &&
                      vorda::sip::osip_message_parse(ours, text.c_str()) == 0 &&
                      osip_list_size(&ours->bodies) == osip_list_size(&lib->bodies) &&
                      vorda::sip::osip_message_to_str(ours, &b) == 0;
            osip_free(a);
            osip_free(b);
            osip_message_free(lib);
            osip_message_free(strict);
            osip_message_free(ours);
            if (ok)
                out.push_back(text);
        }
        return out;
    }();
    return all;
}

void BM_library_parse_print(benchmark::State &state)
{
    const auto &all = messages();
    for (auto _ : state) {
        for (const std::string &text : all) {
            // A message is made and freed for each text inside the timed loop. The loop below does
            // the same, so both sides carry that cost equally.
            osip_message_t *m = nullptr;
            osip_message_init(&m);
            char *out = nullptr;
            std::size_t length = 0;
            // Results go unchecked here because messages() keeps only texts that passed these same
            // calls.
            osip_message_parse(m, text.data(), text.size());
            osip_message_to_str(m, &out, &length);
            benchmark::DoNotOptimize(out);
            osip_free(out);
            osip_message_free(m);
        }
    }
    // An item is one message, not one pass: 10 iterations over 40 messages would count as 400
    // items.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(all.size()));
}
BENCHMARK(BM_library_parse_print);

void BM_vorda_parse_print(benchmark::State &state)
{
    const auto &all = messages();
    for (auto _ : state) {
        for (const std::string &text : all) {
            osip_message_t *m = nullptr;
            osip_message_init(&m);
            char *out = nullptr;
            // No length is passed, so this parser has to find the end of the text at the NUL.
            vorda::sip::osip_message_parse(m, text.c_str());
            vorda::sip::osip_message_to_str(m, &out);
            benchmark::DoNotOptimize(out);
            osip_free(out);
            osip_message_free(m);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(all.size()));
}
BENCHMARK(BM_vorda_parse_print);

} // namespace
