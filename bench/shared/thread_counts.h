#pragma once
// The thread counts a benchmark runs its thread-swept cases at: each program's own list unless
// `--threads 1,2,12` (or `--threads=1,2,12`) names one, taken out of the arguments before the
// benchmark library reads the rest.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// More threads than this is a typo, not a machine.
inline constexpr int kMaxBenchThreads = 1024;

// "1,2,12" as its counts in the order given; a message naming the bad item otherwise.
inline std::expected<std::vector<int>, std::string> parse_thread_counts(std::string_view list) {
    const auto refuse = [list](std::string_view why) {
        return std::unexpected("--threads " + std::string(list) + ": " + std::string(why) +
                               " (a comma-separated list of thread counts from 1 to " + std::to_string(kMaxBenchThreads) +
                               ", such as 1,2,12)");
    };
    std::vector<int> counts;
    for (std::size_t start = 0;;) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        const std::string_view item = list.substr(start, comma - start);
        int n = 0;
        const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), n);
        if (item.empty()) return refuse("an empty count");
        if (ec != std::errc{} || end != item.data() + item.size() || n < 1 || n > kMaxBenchThreads) {
            return refuse("'" + std::string(item) + "' is not a thread count");
        }
        if (std::find(counts.begin(), counts.end(), n) != counts.end()) return refuse(std::to_string(n) + " is named twice");
        counts.push_back(n);
        if (comma == list.size()) return counts;
        start = comma + 1;
    }
}

// The list `--threads` named in this run; none when it named none.
inline std::optional<std::vector<int>>& named_thread_counts() {
    static std::optional<std::vector<int>> counts;
    return counts;
}

// Takes `--threads LIST` out of the arguments into named_thread_counts(); a bad or missing list
// ends the run with the parser's message.
inline void take_threads_flag(std::vector<char*>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const char* arg = args[i];
        std::size_t taken = 0;
        const char* list = nullptr;
        if (std::strcmp(arg, "--threads") == 0) {
            taken = 2;
            list = i + 1 < args.size() ? args[i + 1] : "";
        } else if (std::strncmp(arg, "--threads=", 10) == 0) {
            taken = 1;
            list = arg + 10;
        } else {
            continue;
        }
        auto counts = parse_thread_counts(list);
        if (!counts) {
            std::fprintf(stderr, "%s\n", counts.error().c_str());
            std::exit(2);
        }
        named_thread_counts() = std::move(*counts);
        args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(std::min(i + taken, args.size())));
        --i;
    }
}

// The counts of this run: those `--threads` named, else the program's own.
inline std::vector<int> thread_counts(std::vector<int> own) {
    return named_thread_counts().value_or(std::move(own));
}

// The most threads of this run: the count the single-count cases that stand beside the swept ones
// run at.
inline int widest_thread_count(std::vector<int> own) {
    const std::vector<int> counts = thread_counts(std::move(own));
    return *std::max_element(counts.begin(), counts.end());
}

// A counter's name at a thread count: "<name>_<N>t".
inline std::string thread_counter(std::string_view name, int threads) {
    return std::string(name) + "_" + std::to_string(threads) + "t";
}

// One "threads:N" case per count of this run.
inline benchmark::internal::Benchmark* over_threads(benchmark::internal::Benchmark* bm, std::vector<int> own) {
    for (int n : thread_counts(std::move(own))) bm->Arg(n);
    return bm->ArgName("threads");
}

}  // namespace bench
