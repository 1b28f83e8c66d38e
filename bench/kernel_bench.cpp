// Nanoseconds per distance call for each metric and kernel form at common
// embedding widths. Both vectors stay in L1, so this measures the arithmetic,
// not memory bandwidth. Besides the three kernels it times COSINE with both
// norms computed beforehand (cosine_distance_with_norms, "cosine_cached").
// After the usual table it prints how the forms compare.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "metric.h"

namespace {

using lumora::KernelForm;

constexpr const char* kMetrics[] = {"l2", "cosine", "cosine_cached", "dot"};
constexpr size_t kDims[] = {128, 384, 768, 1536};

std::string run_name(const std::string& metric, const std::string& form, size_t dim) {
  return metric + "/" + form + "/" + std::to_string(dim);
}

// Rows of an index start wherever the row width puts them, so by default the
// vectors are only float-aligned within a cache line (offset 4 bytes);
// --aligned puts them on 64-byte boundaries instead.
bool g_cache_line_aligned = false;

struct Vectors {
  std::unique_ptr<float, decltype(&std::free)> storage{nullptr, &std::free};
  float* a = nullptr;
  float* b = nullptr;
};

Vectors make_vectors(size_t dim) {
  const size_t offset = g_cache_line_aligned ? 0 : 1;
  const size_t stride = (dim + offset + 15) / 16 * 16;
  Vectors v;
  v.storage.reset(static_cast<float*>(std::aligned_alloc(64, 2 * stride * sizeof(float))));
  v.a = v.storage.get() + offset;
  v.b = v.storage.get() + stride + offset;
  std::mt19937 rng(static_cast<uint32_t>(dim));
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  for (size_t i = 0; i < dim; ++i) {
    v.a[i] = value(rng);
    v.b[i] = value(rng);
  }
  return v;
}

// The kernels live in another translation unit, so each call really runs.
void measure(benchmark::State& state, const KernelForm& form, const std::string& metric,
             size_t dim) {
  const Vectors v = make_vectors(dim);
  const float* a = v.a;
  const float* b = v.b;
  if (metric == "cosine_cached") {
    const float norm_a = form.cosine_norm(a, dim), norm_b = form.cosine_norm(b, dim);
    for (auto _ : state) {
      benchmark::DoNotOptimize(form.cosine_with_norms(a, b, dim, norm_a, norm_b));
    }
  } else {
    const lumora::DistanceFn fn = metric == "l2" ? form.l2 : metric == "dot" ? form.dot : form.cosine;
    for (auto _ : state) benchmark::DoNotOptimize(fn(a, b, dim));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(dim));
}

// The console table, followed by ratios of CPU time per metric and dimension.
// CPU time is disturbed less than wall time by other processes on a busy
// machine.
class SpeedupReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With --benchmark_repetitions the median replaces the single runs.
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Iteration ||
          (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")) {
        nanoseconds_[run.run_name.str()] = run.GetAdjustedCPUTime();
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    print_ratios("avx2 over scalar", "scalar", "avx2", "");
    print_ratios("avx512 over avx2", "avx2", "avx512", "");
    for (const char* form : {"scalar", "avx2", "avx512"}) {
      print_ratios(std::string("cached-norm cosine over full cosine, ") + form, form, form,
                   "cosine");
    }
  }

 private:
  // slow time / fast time for each metric (or only `only_metric`, compared
  // with its cached-norm variant) at each dimension measured.
  void print_ratios(const std::string& title, const std::string& slow, const std::string& fast,
                    const std::string& only_metric) {
    std::ostream& out = GetOutputStream();
    bool titled = false;
    for (const char* metric : kMetrics) {
      if (!only_metric.empty() && metric != only_metric) continue;
      const std::string fast_metric = only_metric.empty() ? metric : only_metric + "_cached";
      std::string line = std::string("  ") + metric + ":";
      bool any = false;
      for (size_t dim : kDims) {
        const auto s = nanoseconds_.find(run_name(metric, slow, dim));
        const auto f = nanoseconds_.find(run_name(fast_metric, fast, dim));
        if (s == nanoseconds_.end() || f == nanoseconds_.end()) continue;
        char cell[48];
        std::snprintf(cell, sizeof cell, "  %zu: %.2fx", dim, s->second / f->second);
        line += cell;
        any = true;
      }
      if (!any) continue;
      if (!titled) out << "\n" << title << " (CPU ns / CPU ns)\n";
      titled = true;
      out << line << "\n";
    }
  }

  std::map<std::string, double> nanoseconds_;
};

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--aligned") {
      g_cache_line_aligned = true;
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      break;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::string forms;
  for (const KernelForm& form : lumora::available_kernel_forms()) {
    forms += std::string(" ") + form.name;
  }
  std::fprintf(stderr, "kernel forms here:%s; vectors %s\n", forms.c_str(),
               g_cache_line_aligned ? "on 64-byte boundaries" : "4 bytes past a 64-byte boundary");
  for (const KernelForm& form : lumora::available_kernel_forms()) {
    for (const char* metric : kMetrics) {
      for (size_t dim : kDims) {
        benchmark::RegisterBenchmark(run_name(metric, form.name, dim).c_str(), measure, form,
                                     std::string(metric), dim)
            ->Unit(benchmark::kNanosecond);
      }
    }
  }
  SpeedupReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
