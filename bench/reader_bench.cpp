// Cost of the statistics reader: whole-file reads of 2 KiB to 16 MiB beside a plain read loop
// over the same files, the first-line parse alone, and the machine's own /proc/stat.
//
// Build and run from the top directory (or `bash bench/run.sh`, which also installs
// libbenchmark-dev when it is missing):
//   cmake -S . -B build/bench -DCPU_USAGE_BENCH=ON -DBUILD_TESTING=OFF &&
//   cmake --build build/bench -j && build/bench/bench/reader_bench
//
// After the usual table it prints the reader's time over the plain loop's at each size.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "probe/cpu_usage.hpp"
#include "probe/platform.hpp"

namespace {

constexpr std::string_view asciiLine = "cpu  2255 34 2290 22625563 6290 127 456 0 0 0\n";
// The same fields, with no-break spaces (U+00A0) and ideographic spaces (U+3000) among them.
constexpr std::string_view unicodeLine =
    "cpu\u00A0 2255 34\u30002290 22625563\u00A06290 127\u3000456 0 0 0\n";

struct StatFile {
    std::string label;
    std::size_t size;
    std::string path;
};

// Removed at exit, also when the library ends the process early.
class TemporaryDirectory {
  public:
    TemporaryDirectory() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/reader_bench.XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        path_ = pattern;
    }
    ~TemporaryDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// The kernel's aggregate line, then per-processor lines as filler up to exactly `size` bytes.
std::string statText(std::size_t size) {
    std::string text(asciiLine);
    for (int cpu = 0; text.size() < size; ++cpu) {
        text += "cpu" + std::to_string(cpu) + " 1127 17 1145 11312781 3145 63 228 0 0 0\n";
    }
    text.resize(size);
    text.back() = '\n';
    return text;
}

void writeFile(const std::string& path, const std::string& text) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || std::fwrite(text.data(), 1, text.size(), file) != text.size() ||
        std::fclose(file) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
}

void readAndParse(benchmark::State& state, const std::string& path) {
    std::int64_t bytes = 0;
    for (auto _ : state) {
        const auto text = probe::readWholeFile(path.c_str());
        if (!text) {
            state.SkipWithError(text.error().c_str());
            break;
        }
        auto sample = probe::parseCpuStats(*text);
        if (!sample) {
            state.SkipWithError(sample.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(sample);
        bytes += static_cast<std::int64_t>(text->size());
    }
    state.SetBytesProcessed(bytes);
}

// The buffer is allocated in each pass, uninitialised, as the reader's string is: a buffer
// kept across passes would leave out the allocation and the first touch of its pages, which
// every read of a whole file into fresh memory pays.
void plainRead(benchmark::State& state, const std::string& path) {
    std::int64_t bytes = 0;
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        struct stat info {};
        if (fd < 0 || ::fstat(fd, &info) != 0) {
            state.SkipWithError("open or fstat failed");
            break;
        }
        const auto room = static_cast<std::size_t>(info.st_size) + 1;
        const auto buffer = std::make_unique_for_overwrite<char[]>(room);
        std::size_t used = 0;
        ssize_t got;
        while ((got = ::read(fd, buffer.get() + used, room - used)) > 0) {
            used += static_cast<std::size_t>(got);
        }
        ::close(fd);
        benchmark::DoNotOptimize(buffer.get());
        benchmark::ClobberMemory();
        bytes += static_cast<std::int64_t>(used);
    }
    state.SetBytesProcessed(bytes);
}

void parseLine(benchmark::State& state, std::string_view line) {
    for (auto _ : state) {
        auto sample = probe::parseCpuStats(line);
        benchmark::DoNotOptimize(sample);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}

// The console table, then the reader's time per pass over the plain loop's for each size.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    explicit RatioReporter(std::vector<StatFile> files)
        : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular),
          files_(std::move(files)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // With repetitions, the median stands for the name; without, the single run.
            if (run.error_occurred) continue;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            seconds_[run.run_name.function_name] =
                run.real_accumulated_time / static_cast<double>(run.iterations);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::ostream& out = GetOutputStream();
        for (const StatFile& file : files_) {
            const auto reader = seconds_.find("reader/" + file.label);
            const auto plain = seconds_.find("plain_read/" + file.label);
            if (reader == seconds_.end() || plain == seconds_.end()) continue;
            char line[128];
            std::snprintf(line, sizeof line, "reader / plain read, %-7s %.2f\n",
                          (file.label + ":").c_str(), reader->second / plain->second);
            out << line;
        }
    }

  private:
    std::vector<StatFile> files_;
    std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    // Both lines must give the same sample, or the Unicode case measures the wrong thing.
    if (probe::parseCpuStats(asciiLine) != probe::parseCpuStats(unicodeLine)) {
        std::fputs("the two parse lines give different samples\n", stderr);
        return 1;
    }

    static const TemporaryDirectory directory;
    std::vector<StatFile> files = {
        {"2KiB", 2 << 10, ""},
        {"128KiB", 128 << 10, ""},
        {"1MiB", 1 << 20, ""},
        {"16MiB", 16 << 20, ""},
    };
    for (StatFile& file : files) {
        file.path = directory.path() + "/stat-" + file.label;
        writeFile(file.path, statText(file.size));
        benchmark::RegisterBenchmark(("reader/" + file.label).c_str(), readAndParse, file.path);
        benchmark::RegisterBenchmark(("plain_read/" + file.label).c_str(), plainRead, file.path);
    }
    benchmark::RegisterBenchmark("parse/ascii", parseLine, asciiLine);
    benchmark::RegisterBenchmark("parse/unicode", parseLine, unicodeLine);
    benchmark::RegisterBenchmark("reader/proc_stat", readAndParse, std::string("/proc/stat"));

    RatioReporter reporter(files);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}
