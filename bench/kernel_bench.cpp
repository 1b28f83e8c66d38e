// Nanoseconds per distance call for each metric and kernel form at common
// embedding widths. Both vectors stay in L1, so this measures the arithmetic,
// not memory bandwidth. Besides the three kernels it times COSINE with both
// norms computed beforehand (cosine_distance_with_norms, "cosine_cached"),
// and each form's block kernels ("l2_block" ...: one vector against as many
// as the form's block width, reported per distance in the pair_ns column).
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

constexpr const char* kMetrics[] = {"l2",       "cosine",       "cosine_cached", "dot",
                                    "l2_block", "cosine_block", "dot_block"};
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

// One vector against the block kernel's width of others, each distance
// reported as pair_ns; the others sit one after another like stored rows.
void measure_block(benchmark::State& state, const KernelForm& form, lumora::Metric metric,
                   size_t dim) {
  const lumora::BlockKernel kernel = form.block_kernel(metric);
  std::vector<Vectors> others;
  const float* many[lumora::kMaxBlockWidth];
  float terms[lumora::kMaxBlockWidth] = {};
  for (size_t p = 0; p < kernel.width; ++p) {
    others.push_back(make_vectors(dim));
    many[p] = others.back().b;
    if (kernel.term != nullptr) terms[p] = kernel.term(many[p], dim);
  }
  const Vectors v = make_vectors(dim);
  const float one_term = kernel.term != nullptr ? kernel.term(v.a, dim) : 0.0f;
  float out[lumora::kMaxBlockWidth];
  for (auto _ : state) {
    kernel.distances(v.a, one_term, many, terms, dim, out);
    benchmark::DoNotOptimize(out);
  }
  const double pairs = static_cast<double>(state.iterations() * kernel.width);
  state.SetItemsProcessed(static_cast<int64_t>(pairs) * static_cast<int64_t>(dim));
  state.counters["width"] = static_cast<double>(kernel.width);
  state.counters["pair_ns"] =
      benchmark::Counter(pairs * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The kernels live in another translation unit, so each call really runs.
void measure(benchmark::State& state, const KernelForm& form, const std::string& metric,
             size_t dim) {
  if (metric.ends_with("_block")) {
    const std::string base = metric.substr(0, metric.size() - 6);
    const lumora::Metric code = base == "l2"       ? lumora::Metric::kL2
                                : base == "cosine" ? lumora::Metric::kCosine
                                                   : lumora::Metric::kDot;
    measure_block(state, form, code, dim);
    return;
  }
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
        // Block runs are kept per distance, comparable with single calls.
        const auto width = run.counters.find("width");
        const double per = width == run.counters.end() ? 1.0 : width->second.value;
        nanoseconds_[run.run_name.str()] = run.GetAdjustedCPUTime() / per;
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    print_ratios("avx2 over scalar", "scalar", "avx2", "", "");
    print_ratios("avx512 over avx2", "avx2", "avx512", "", "");
    for (const char* form : {"scalar", "avx2", "avx512"}) {
      print_ratios(std::string("cached-norm cosine over full cosine, ") + form, form, form,
                   "cosine", "_cached");
    }
    for (const char* form : {"avx2", "avx512"}) {
      for (const char* metric : {"l2", "dot"}) {
        print_ratios(std::string("block kernel over single kernel per distance, ") + form, form,
                     form, metric, "_block");
      }
      print_ratios(std::string("block kernel over single kernel per distance, ") + form, form,
                   form, "cosine_cached", "_block");
    }
  }

 private:
  // slow time / fast time for each metric (or only `only_metric`, compared
  // with the variant named by appending `suffix`; cosine_cached compares
  // with cosine_block) at each dimension measured.
  void print_ratios(const std::string& title, const std::string& slow, const std::string& fast,
                    const std::string& only_metric, const std::string& suffix) {
    std::ostream& out = GetOutputStream();
    for (const char* metric : kMetrics) {
      if (!only_metric.empty() && metric != only_metric) continue;
      const std::string base = only_metric == "cosine_cached" ? "cosine" : only_metric;
      const std::string fast_metric = only_metric.empty() ? metric : base + suffix;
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
      // Consecutive calls with one title share its heading.
      if (title != last_title_) out << "\n" << title << " (CPU ns / CPU ns)\n";
      last_title_ = title;
      out << line << "\n";
    }
  }

  std::map<std::string, double> nanoseconds_;
  std::string last_title_;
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
