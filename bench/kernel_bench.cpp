// Nanoseconds per distance call for each metric and kernel form at common
// embedding widths. Both vectors stay in L1, so this measures the arithmetic,
// not memory bandwidth. After the usual table it prints how much faster the
// vectorised form is than the scalar one.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "metric.h"

namespace {

using lumora::DistanceFn;

struct Kernel {
  const char* metric;
  const char* form;
  DistanceFn fn;
};

constexpr Kernel kKernels[] = {
    {"l2", "scalar", lumora::scalar::l2_distance},
    {"l2", "avx2", lumora::avx2::l2_distance},
    {"cosine", "scalar", lumora::scalar::cosine_distance},
    {"cosine", "avx2", lumora::avx2::cosine_distance},
    {"dot", "scalar", lumora::scalar::dot_distance},
    {"dot", "avx2", lumora::avx2::dot_distance},
};

constexpr size_t kDims[] = {128, 384, 768, 1536};

std::string run_name(const char* metric, const char* form, size_t dim) {
  return std::string(metric) + "/" + form + "/" + std::to_string(dim);
}

void measure(benchmark::State& state, DistanceFn fn, size_t dim) {
  std::mt19937 rng(static_cast<uint32_t>(dim));
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::vector<float> a(dim), b(dim);
  for (size_t i = 0; i < dim; ++i) {
    a[i] = value(rng);
    b[i] = value(rng);
  }
  // The kernels live in another translation unit, so each call really runs.
  for (auto _ : state) benchmark::DoNotOptimize(fn(a.data(), b.data(), dim));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(dim));
}

// The console table, followed by scalar time / vectorised time per metric
// and dimension. The ratio uses CPU time, which other processes on a busy
// machine disturb less than wall time.
class SpeedupReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        nanoseconds_[run.benchmark_name()] = run.GetAdjustedCPUTime();
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::ostream& out = GetOutputStream();
    out << "\nvectorised speed-up (scalar CPU ns / avx2 CPU ns)\n";
    for (const char* metric : {"l2", "cosine", "dot"}) {
      out << "  " << metric << ":";
      for (size_t dim : kDims) {
        const auto scalar = nanoseconds_.find(run_name(metric, "scalar", dim));
        const auto avx2 = nanoseconds_.find(run_name(metric, "avx2", dim));
        if (scalar == nanoseconds_.end() || avx2 == nanoseconds_.end()) continue;
        char cell[48];
        std::snprintf(cell, sizeof cell, "  %zu: %.1fx", dim, scalar->second / avx2->second);
        out << cell;
      }
      out << "\n";
    }
  }

 private:
  std::map<std::string, double> nanoseconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const bool vectorised = lumora::vectorised_kernels_available();
  if (!vectorised) std::fprintf(stderr, "no AVX2+FMA here: measuring the scalar forms only\n");
  for (const Kernel& kernel : kKernels) {
    if (std::string(kernel.form) == "avx2" && !vectorised) continue;
    for (size_t dim : kDims) {
      benchmark::RegisterBenchmark(run_name(kernel.metric, kernel.form, dim).c_str(), measure,
                                   kernel.fn, dim)
          ->Unit(benchmark::kNanosecond);
    }
  }
  SpeedupReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
