// The exact batch scan both ways on the same rows and queries: row by row
// (every pair through the block kernel) and through the product screen,
// with the share of pairs the screen left to the kernel. bench/bench.py
// batch writes the rows and queries as raw float32 files and runs this once
// per configuration:
//   batch_ways ROWS QUERIES DIM METRIC K THREADS REPEAT
// METRIC is L2, COSINE or DOT. Prints one line:
//   row_by_row_seconds screen_seconds rescored_share row_by_row_cpu screen_cpu
// (best of REPEAT runs each, seconds per query; the last two in processor
// time of the whole process, which a busy machine inflates less).
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "exact_scan.h"
#include "metric.h"

namespace {

std::vector<float> read_floats(const char* path) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    std::perror(path);
    std::exit(2);
  }
  std::vector<float> values;
  float buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, sizeof(float), 4096, file)) > 0) {
    values.insert(values.end(), buffer, buffer + got);
  }
  std::fclose(file);
  return values;
}

lumora::Metric metric_named(const std::string& name) {
  if (name == "L2") return lumora::Metric::kL2;
  if (name == "COSINE") return lumora::Metric::kCosine;
  return lumora::Metric::kDot;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s ROWS QUERIES DIM METRIC K THREADS REPEAT\n", argv[0]);
    return 2;
  }
  const size_t dim = std::strtoull(argv[3], nullptr, 10);
  const lumora::Metric metric = metric_named(argv[4]);
  const uint64_t k = std::strtoull(argv[5], nullptr, 10);
  const size_t threads = std::strtoull(argv[6], nullptr, 10);
  const int repeat = std::atoi(argv[7]);
  const std::vector<float> rows = read_floats(argv[1]);
  const std::vector<float> query_values = read_floats(argv[2]);
  const uint64_t count = rows.size() / dim;
  std::vector<uint64_t> ids(count);
  for (uint64_t r = 0; r < count; ++r) ids[r] = r;
  std::vector<float> norms;
  if (metric == lumora::Metric::kCosine) {
    for (uint64_t r = 0; r < count; ++r) norms.push_back(lumora::cosine_norm(&rows[r * dim], dim));
  }
  const lumora::StoredRows stored{rows.data(), ids.data(), count, dim,
                                  norms.empty() ? nullptr : norms.data()};
  std::vector<std::span<const float>> queries;
  for (size_t at = 0; at + dim <= query_values.size(); at += dim) {
    queries.emplace_back(&query_values[at], dim);
  }
  double best[2] = {1e300, 1e300}, best_cpu[2] = {1e300, 1e300};
  double share = 0.0;
  for (int round = 0; round < repeat; ++round) {
    int way_index = 0;
    for (const lumora::BatchWay way :
         {lumora::BatchWay::kRowByRow, lumora::BatchWay::kProductScreen}) {
      lumora::ScreenCounts counts;
      const double cpu_start = std::clock();
      const auto start = std::chrono::steady_clock::now();
      lumora::scan_nearest_batch(stored, queries, metric, k, threads, way, &counts);
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const double cpu = (std::clock() - cpu_start) / CLOCKS_PER_SEC;
      const double n = static_cast<double>(queries.size());
      best[way_index] = std::min(best[way_index], seconds / n);
      best_cpu[way_index] = std::min(best_cpu[way_index], cpu / n);
      if (way == lumora::BatchWay::kProductScreen) {
        share = static_cast<double>(counts.rescored) / static_cast<double>(counts.pairs);
      }
      ++way_index;
    }
  }
  std::printf("%.9f %.9f %.6f %.9f %.9f\n", best[0], best[1], share, best_cpu[0], best_cpu[1]);
  return 0;
}
