// Writes the seed corpora of the harnesses into <directory>/{graph,store,
// legacy}: graph and store files saved by the engine itself, and legacy
// records from the test writer (the engine only reads that format).
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "approx/hnsw_index.h"
#include "approx/persistence.h"
#include "disk/store_builder.h"
#include "support/byte_files.h"
#include "support/graph_files.h"

namespace {

namespace fs = std::filesystem;
using namespace lumora;

// Fills a row from a fixed pattern, so every run writes the same seeds. Values are whole numbers
// from -5 to 5: row(4, 1) is {2, 5, -3, 0}. Neighbouring values differ by 3 modulo 11, so a row of
// two or more values is never all zero.
std::vector<float> row(uint64_t dim, uint64_t i) {
  std::vector<float> values(dim);
  for (uint64_t j = 0; j < dim; ++j) values[j] = static_cast<float>((i * 7 + j * 3) % 11) - 5.0f;
  return values;
}

// Reports a failure on stderr and hands back the outcome, so callers can stop at the first error.
bool ok(const Status& status) {
  if (!status) std::fprintf(stderr, "write_seeds: %s\n", status.error().message().c_str());
  return status.has_value();
}

// A graph of `count` rows; `removed` of them tombstoned, then compacted
// when asked.
bool write_graph_seed(const fs::path& path, Metric metric, uint64_t dim, uint64_t count,
                      uint64_t removed, bool compact) {
  // Capacity 64, m 4, ef_construction 16 and seed 7; the fixed seed keeps the graph repeatable.
  auto index = HnswIndex::create(dim, metric, 64, 4, 16, 7);
  if (!index) return false;
  for (uint64_t i = 0; i < count; ++i) {
    if (!ok((*index)->add(i, row(dim, i)))) return false;
  }
  for (uint64_t i = 0; i < removed; ++i) {
    // Removes even ids only (four removals take 0, 2, 4 and 6), so id 1 is still live for the
    // upsert below.
    if (!ok((*index)->remove(i * 2))) return false;
  }
  // Replaces a stored vector, which leaves a tombstone even when `removed` is 0. An empty graph
  // skips this and stays empty.
  if (count > 0 && !ok((*index)->upsert(1, row(dim, 99)))) return false;
  if (compact) (*index)->compact();
  return ok(save_graph(**index, path));
}

bool write_store_seed(const fs::path& path, Metric metric, uint64_t dim, uint64_t count) {
  auto builder = StoreBuilder::create(dim, metric);
  if (!builder) return false;
  for (uint64_t i = 0; i < count; ++i) {
    // Ids run 1, 4, 7 and so on, so an id never equals its row number.
    if (!ok(builder->add(i * 3 + 1, row(dim, i)))) return false;
  }
  return ok(builder->save(path));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: write_seeds <directory>\n");
    return 2;
  }
  const fs::path root = argv[1];
  for (const char* kind : {"graph", "store", "legacy"}) fs::create_directories(root / kind);

  test::LegacyFile version1;
  version1.version = 1;
  version1.pad_to_capacity();
  test::LegacyFile empty;
  empty.make_empty();

  // The chain stops at the first failed write; files written before it stay, and the exit code is
  // 1.
  const bool written =
      write_graph_seed(root / "graph" / "empty", Metric::kL2, 2, 0, 0, false) &&
      write_graph_seed(root / "graph" / "l2", Metric::kL2, 4, 24, 0, false) &&
      write_graph_seed(root / "graph" / "cosine_removed", Metric::kCosine, 3, 16, 4, false) &&
      write_graph_seed(root / "graph" / "dot_compacted", Metric::kDot, 2, 12, 3, true) &&
      write_store_seed(root / "store" / "empty", Metric::kL2, 3, 0) &&
      write_store_seed(root / "store" / "l2", Metric::kL2, 2, 5) &&
      write_store_seed(root / "store" / "cosine", Metric::kCosine, 4, 10) &&
      write_store_seed(root / "store" / "dot", Metric::kDot, 1, 3) &&
      test::write_all(root / "legacy" / "version2", test::LegacyFile{}.bytes()) &&
      test::write_all(root / "legacy" / "version1", version1.bytes()) &&
      test::write_all(root / "legacy" / "empty", empty.bytes());
  return written ? 0 : 1;
}
