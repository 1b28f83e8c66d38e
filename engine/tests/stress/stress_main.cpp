// Runs every operation of the three engines from several threads on shared
// instances for STRESS_SECONDS (default 20) seconds, for the thread
// sanitizer to watch. Batch searches run on two threads of the engine's
// pool, so its tasks meet concurrent writers. Every result is checked only
// for what holds whatever the interleaving: errors are the expected kinds,
// hits are in order.
//
// The disk builder has no lock of its own; like its binding, the program
// serialises add against save with one reader-writer lock. Readers of the
// store file are opened while other threads save over it.
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "approx/hnsw_index.h"
#include "approx/persistence.h"
#include "disk/store_builder.h"
#include "disk/store_reader.h"
#include "flat/exact_index.h"
#include "support/check.h"

namespace {

namespace fs = std::filesystem;
using namespace lumora;

constexpr uint64_t kDim = 8;
constexpr uint64_t kIds = 400;  // ids are drawn from [0, kIds), so they collide
constexpr int kThreads = 4;
constexpr size_t kBatchThreads = 2;  // for every search_batch

// main owns this and joins every worker before it goes out of scope, so the references they hold
// stay valid. Workers call exact and graph with no lock of their own, while each use of builder
// from a worker holds builder_lock. The two paths are set before the threads start and only read
// afterwards.
struct Shared {
  std::unique_ptr<ExactIndex> exact;
  std::unique_ptr<HnswIndex> graph;
  StoreBuilder builder;
  std::shared_mutex builder_lock;
  std::string graph_path;
  std::string store_path;
  std::atomic<bool> stop{false};
  // Totals for the final report only; nothing is ordered by them, so relaxed increments are
  // enough.
  std::atomic<uint64_t> exact_ops{0}, graph_ops{0}, store_ops{0};
};

// Fewer than k hits is accepted, since removals can leave fewer vectors to find. Equal distances
// pass, and an empty or single-hit list skips the loop.
template <typename Hits>
void check_hits(const Hits& hits, uint64_t k) {
  ABORT_UNLESS(hits.has_value());
  ABORT_UNLESS(hits->size() <= k);
  for (size_t i = 1; i < hits->size(); ++i) {
    ABORT_UNLESS((*hits)[i - 1].distance <= (*hits)[i].distance);
  }
}

// Every row of a batch table: hits in order, then only padding.
void check_table(const BatchResult<BatchHits>& table, uint64_t rows, uint64_t k) {
  ABORT_UNLESS(table.has_value());
  ABORT_UNLESS(table->rows == rows && table->width <= k);
  for (uint64_t row = 0; row < rows; ++row) {
    bool padded = false;
    for (uint64_t column = 0; column < table->width; ++column) {
      // Cells are stored row after row: at width 5, row 2 and column 1 give cell 11.
      const uint64_t cell = row * table->width + column;
      const bool padding = is_padding(table->ids[cell], table->distances[cell]);
      ABORT_UNLESS(padding || !padded);
      // The check above has already ruled out padding before a real hit, so cell - 1 holds a real
      // distance here.
      if (column > 0 && !padding) {
        ABORT_UNLESS(table->distances[cell - 1] <= table->distances[cell]);
      }
      padded = padding;
    }
  }
}

// Success always passes. A failure passes only if its kind is listed, so an unexpected error still
// aborts the caller's check.
bool is_one_of(const Status& status, std::initializer_list<ErrorKind> kinds) {
  if (status) return true;
  for (ErrorKind kind : kinds) {
    if (status.error().kind() == kind) return true;
  }
  return false;
}

// Each thread builds its own Worker, so the generator and the vector buffer need no lock; only
// shared_ crosses threads.
class Worker {
 public:
  Worker(Shared& shared, unsigned seed) : shared_(shared), random_(seed), vector_(kDim) {}

  // The flag is polled between steps, so a step in progress finishes before the thread ends. It
  // publishes no other data, so a relaxed load suffices.
  void run() {
    while (!shared_.stop.load(std::memory_order_relaxed)) {
      switch (draw(3)) {
        case 0: exact_step(); break;
        case 1: graph_step(); break;
        default: store_step(); break;
      }
    }
  }

 private:
  uint64_t draw(uint64_t bound) { return random_() % bound; }
  uint64_t id() { return draw(kIds); }
  // Refills the one buffer and returns a view of it, valid until the next call, so two vectors
  // cannot be held at once. Values run from -10 to 10 in steps of 0.01: a draw of 1500 gives 5.
  std::span<const float> vector() {
    for (float& value : vector_) value = static_cast<float>(draw(2001)) / 100.0f - 10.0f;
    return vector_;
  }
  // Each row is copied out before the next call to vector() overwrites the buffer. The result is
  // count * kDim floats, row after row.
  std::vector<float> rows(uint64_t count) {
    std::vector<float> values;
    for (uint64_t i = 0; i < count; ++i) {
      auto row = vector();
      values.insert(values.end(), row.begin(), row.end());
    }
    return values;
  }
  // Three queries for a batch search, their floats kept in `values`.
  std::array<std::span<const float>, 3> queries(const std::vector<float>& values) {
    // The spans start at floats 0, 8 and 16 of `values`, which must hold at least three rows and
    // outlive the search that uses them.
    const std::span<const float> all(values);
    return {all.subspan(0, kDim), all.subspan(kDim, kDim), all.subspan(2 * kDim, kDim)};
  }
  // The six ids may repeat or be absent from the index, so a search among them can find fewer than
  // k hits; check_table accepts the padding.
  std::vector<uint64_t> some_ids() { return {id(), id(), id(), id(), id(), id()}; }
  // get_batch either copies every row or fails as NotFound, when another
  // thread has just removed one of the ids.
  template <typename Index>
  void get_batch(const Index& index) {
    const std::vector<uint64_t> ids = {id(), id()};
    std::vector<float> out(2 * kDim);
    ABORT_UNLESS(is_one_of(index.get_batch(ids, out), {ErrorKind::kNotFound}));
  }

  // Runs one of ten equally likely operations. Results that depend on what other threads have just
  // done, such as get or size, are discarded, because no value could be called wrong.
  void exact_step() {
    ExactIndex& index = *shared_.exact;
    switch (draw(10)) {
      case 0: ABORT_UNLESS(is_one_of(index.add(id(), vector()), {ErrorKind::kDuplicateId})); break;
      case 1: {
        // The draws are independent, so one batch can name the same id twice as well as ids
        // already stored.
        const std::vector<uint64_t> ids = {id(), id(), id()};
        ABORT_UNLESS(is_one_of(index.add_batch(ids, rows(3)), {ErrorKind::kDuplicateId}));
        break;
      }
      case 2: ABORT_UNLESS(is_one_of(index.remove(id()), {ErrorKind::kNotFound})); break;
      case 3: check_hits(index.search(vector(), 5), 5); break;
      case 4: (void)index.get(id()); break;
      case 5: (void)index.contains(id()); break;
      case 6: {
        const std::vector<float> values = rows(3);
        check_table(index.search_batch(queries(values), 5, kBatchThreads), 3, 5);
        break;
      }
      case 7: {
        const std::vector<float> values = rows(3);
        check_table(index.search_batch_among(queries(values), 4, kBatchThreads, some_ids()), 3, 4);
        break;
      }
      case 8: get_batch(index); break;
      default: (void)index.size(); break;
    }
    shared_.exact_ops.fetch_add(1, std::memory_order_relaxed);
  }

  void graph_step() {
    HnswIndex& index = *shared_.graph;
    switch (draw(16)) {
      case 0: ABORT_UNLESS(is_one_of(index.add(id(), vector()), {ErrorKind::kDuplicateId})); break;
      case 1: {
        const std::vector<uint64_t> ids = {id(), id()};
        ABORT_UNLESS(is_one_of(index.add_batch(ids, rows(2)), {ErrorKind::kDuplicateId}));
        break;
      }
      // Unlike add, upsert has no permitted error: it must succeed whether or not the id is
      // present.
      case 2: ABORT_UNLESS(index.upsert(id(), vector()).has_value()); break;
      case 3: ABORT_UNLESS(is_one_of(index.remove(id()), {ErrorKind::kNotFound})); break;
      case 4:
        // The second draw makes this rare: 1/16 times 1/20, about one graph step in 320. relink
        // below is thinned in the same way.
        if (draw(20) == 0) index.compact();
        break;
      case 5: check_hits(index.search(vector(), 4, std::nullopt), 4); break;
      case 6: check_hits(index.search(vector(), 3, 16 + draw(32)), 3); break;
      // Sets 8 to 71 on the shared index while other threads search; the explicit values in the
      // case above run from 16 to 47. Both ranges stay above the k asked for.
      case 7: index.set_ef_search(8 + draw(64)); break;
      case 8: (void)index.get(id()); (void)index.contains(id()); break;
      case 9: (void)index.size(); (void)index.tombstones(); break;
      // Several threads may save to this one path at once, while others load from it; every save
      // must succeed.
      case 10: ABORT_UNLESS(save_graph(index, shared_.graph_path).has_value()); break;
      case 11: {
        const std::vector<float> values = rows(3);
        check_table(index.search_batch(queries(values), 4, std::nullopt, kBatchThreads), 3, 4);
        break;
      }
      case 12: {
        const std::vector<float> values = rows(3);
        check_table(
            index.search_batch_among(queries(values), 3, 24, kBatchThreads, some_ids()), 3, 3);
        break;
      }
      case 13: get_batch(index); break;
      case 14:
        if (draw(20) == 0) index.relink(kBatchThreads);
        break;
      default: {
        // main saves a graph before any thread starts, so a file is there from the first load. The
        // loaded index belongs to this step alone.
        auto loaded = load_graph(shared_.graph_path);
        ABORT_UNLESS(loaded.has_value());
        check_hits((*loaded)->search(vector(), 2, std::nullopt), 2);
        break;
      }
    }
    shared_.graph_ops.fetch_add(1, std::memory_order_relaxed);
  }

  void store_step() {
    switch (draw(5)) {
      case 0: {
        // add changes the builder, so it excludes every save and every other add.
        std::unique_lock lock(shared_.builder_lock);
        ABORT_UNLESS(is_one_of(shared_.builder.add(id(), vector()), {ErrorKind::kDuplicateId}));
        break;
      }
      case 1: {
        // Saving only reads the builder, so saves may overlap one another, all writing to the same
        // path, but never an add.
        std::shared_lock lock(shared_.builder_lock);
        ABORT_UNLESS(shared_.builder.save(shared_.store_path).has_value());
        break;
      }
      case 2: {
        // The reader never changes: its batches run on pooled threads, and
        // get_batch of every stored id succeeds.
        auto reader = StoreReader::open(shared_.store_path);
        ABORT_UNLESS(reader.has_value());
        const std::vector<float> values = rows(3);
        check_table(reader->search_batch(queries(values), 5, kBatchThreads), 3, 5);
        check_table(reader->search_batch_among(queries(values), 2, kBatchThreads, some_ids()), 3, 2);
        const std::vector<uint64_t> stored = reader->ids();
        // Sized to exactly one row per stored id. Before the first add is saved the store is
        // empty, and get_batch must succeed on empty spans too.
        std::vector<float> out(stored.size() * kDim);
        ABORT_UNLESS(reader->get_batch(stored, out).has_value());
        break;
      }
      default: {
        // Another thread may be renaming a new file over this one: the
        // reader sees one complete file, old or new.
        auto reader = StoreReader::open(shared_.store_path);
        ABORT_UNLESS(reader.has_value());
        check_hits(reader->search(vector(), 5), 5);
        // id() draws afresh on each call, so the value is kept to ask both methods about the same
        // id.
        const uint64_t probe = id();
        ABORT_UNLESS(reader->contains(probe) == reader->get(probe).has_value());
        break;
      }
    }
    shared_.store_ops.fetch_add(1, std::memory_order_relaxed);
  }

  Shared& shared_;
  std::mt19937_64 random_;
  std::vector<float> vector_;
};

}  // namespace

// A failed check aborts the process, so reaching the final return means that every check held.
int main() {
  const char* seconds_text = std::getenv("STRESS_SECONDS");
  // Text that is not a number reads as 0, and the workers are then told to stop at once.
  const int seconds = seconds_text != nullptr ? std::atoi(seconds_text) : 20;
  // mkdtemp replaces the X's in place, so the pattern has to be a writable array.
  char pattern[] = "/tmp/lumora_stress_XXXXXX";
  ABORT_UNLESS(mkdtemp(pattern) != nullptr);
  const fs::path directory = pattern;

  auto exact = ExactIndex::create(kDim, Metric::kL2);
  auto graph = HnswIndex::create(kDim, Metric::kCosine, 64, 8, 32, 1);
  auto builder = StoreBuilder::create(kDim, Metric::kDot);
  ABORT_UNLESS(exact && graph && builder);
  Shared shared{.exact = std::move(*exact),
                .graph = std::move(*graph),
                .builder = std::move(*builder),
                .graph_path = (directory / "graph.lmra").string(),
                .store_path = (directory / "store.lmra").string()};
  // Both files must exist before the workers start, since a load or open may be a worker's first
  // step and has to succeed.
  ABORT_UNLESS(save_graph(*shared.graph, shared.graph_path).has_value());
  ABORT_UNLESS(shared.builder.save(shared.store_path).has_value());

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Seeds 1000 to 1003 give each thread its own sequence of draws. t is captured by value
    // because the loop goes on changing it.
    threads.emplace_back([&shared, t] { Worker(shared, 1000 + t).run(); });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  shared.stop = true;
  // Workers may still be saving into the directory, so it is removed only after all have joined.
  for (std::thread& thread : threads) thread.join();
  fs::remove_all(directory);

  std::printf("stress: %d threads, %d s: exact %llu ops, graph %llu ops, store %llu ops\n",
              kThreads, seconds, static_cast<unsigned long long>(shared.exact_ops.load()),
              static_cast<unsigned long long>(shared.graph_ops.load()),
              static_cast<unsigned long long>(shared.store_ops.load()));
  return 0;
}
