// Decodes a disk store file. An accepted file opens as a reader that finds
// every row under its id, and a builder given those rows in order writes the
// input back byte for byte.
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "coding.h"
#include "disk/store_builder.h"
#include "disk/store_format.h"
#include "disk/store_reader.h"
#include "fuzz_support.h"
#include "support/byte_files.h"

namespace {

using lumora::fuzz::Choices;

// A scratch directory for the builder's saves, in memory where possible.
const std::string& scratch_directory() {
  static const std::string directory = [] {
    std::string pattern =
        std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/lumora_fuzz_XXXXXX";
    ABORT_UNLESS(mkdtemp(pattern.data()) != nullptr);
    return pattern;
  }();
  return directory;
}

// The input as a file the reader can open by path, without touching a disk.
class MemoryFile {
 public:
  MemoryFile(const uint8_t* data, size_t size) : fd_(memfd_create("store", MFD_CLOEXEC)) {
    ABORT_UNLESS(fd_ >= 0);
    ABORT_UNLESS(size == 0 || write(fd_, data, size) == static_cast<ssize_t>(size));
  }
  ~MemoryFile() { close(fd_); }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

uint64_t id_at(const uint8_t* data, uint64_t row) {
  return lumora::decode_fixed<uint64_t>(data + lumora::kStoreHeaderSize + 8 * row);
}

// A batch of the query twice: both rows are the single search, bit for bit.
void check_batch(const lumora::StoreReader& reader, std::span<const float> query, uint64_t k,
                 Choices& choices) {
  const std::span<const float> queries[] = {query, query};
  auto table = reader.search_batch(queries, k, 1 + choices.next() % 2);
  ABORT_UNLESS(table.has_value() && table->rows == 2);
  auto hits = reader.search(query, k);
  for (uint64_t row = 0; row < 2; ++row) lumora::fuzz::check_row(*table, row, *hits);
}

// get_batch of two stored rows (by their row numbers) copies what the file
// holds at those rows.
void check_get_batch(const lumora::StoreReader& reader, const uint8_t* data, Choices& choices) {
  const uint64_t dim = reader.dimension();
  const uint64_t rows[] = {choices.next() % reader.size(), choices.next() % reader.size()};
  const uint64_t ids[] = {id_at(data, rows[0]), id_at(data, rows[1])};
  std::vector<float> out(2 * dim);
  ABORT_UNLESS(reader.get_batch(ids, out).has_value());
  const uint8_t* vectors = data + lumora::kStoreHeaderSize + 8 * reader.size();
  for (size_t i = 0; i < 2; ++i) {
    ABORT_UNLESS(std::memcmp(out.data() + i * dim, vectors + 4 * dim * rows[i], 4 * dim) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumora;
  // The checks read the file in place and want 8-byte alignment.
  std::vector<uint64_t> words((size + 7) / 8);
  if (size > 0) std::memcpy(words.data(), data, size);
  const auto file = std::as_bytes(std::span(words)).first(size);
  auto layout = read_store_header(file.first(std::min(size, kStoreHeaderSize)));
  if (!layout || !check_store_length(*layout, size) || !check_store_values(*layout, file)) {
    ABORT_UNLESS(!StoreReader::open(MemoryFile(data, size).path()));
    return 0;
  }

  const MemoryFile input(data, size);
  auto reader = StoreReader::open(input.path());
  if (!reader) return 0;  // a repeated id
  ABORT_UNLESS(reader->size() == layout->count && reader->dimension() == layout->dimension);
  // The one header-only form the reader takes and no builder can write.
  if (layout->dimension == 0) return 0;

  auto builder = StoreBuilder::create(layout->dimension, reader->metric());
  ABORT_UNLESS(builder.has_value());
  for (uint64_t row = 0; row < layout->count; ++row) {
    auto vector = reader->get(id_at(data, row));
    ABORT_UNLESS(vector.has_value());
    ABORT_UNLESS(builder->add(id_at(data, row), *vector).has_value());
  }
  // A query has `dimension` floats, which only stored rows bound: an empty
  // store may declare any dimension.
  if (layout->count > 0) {
    Choices choices(data, size);
    std::vector<float> query(layout->dimension);
    for (float& value : query) value = static_cast<float>(choices.next() % 17) - 8.0f;
    const uint64_t k = 1 + choices.next() % 8;
    auto hits = reader->search(query, k);
    ABORT_UNLESS(hits.has_value() && hits->size() == std::min(k, reader->size()));
    for (const SearchHit& hit : *hits) ABORT_UNLESS(reader->contains(hit.id));
    check_batch(*reader, query, k, choices);
    check_get_batch(*reader, data, choices);
  }

  const std::string saved = scratch_directory() + "/store.lmra";
  ABORT_UNLESS(builder->save(saved).has_value());
  ABORT_UNLESS(test::read_bytes(saved) == std::vector<uint8_t>(data, data + size));
  ABORT_UNLESS(StoreReader::open(saved).has_value());
  return 0;
}
