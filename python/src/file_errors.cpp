/*
 * Raises engine errors through raise_engine_error, then attaches notes to the pending exception,
 * leaving its type and message unchanged. Path-based failures get their format looked up here,
 * while byte-based ones arrive with it; both end in the same format comparison.
 */
#include "file_errors.h"

#include "error_mapping.h"
#include "guards.h"

namespace lumora::py {

namespace {

// The note for a file of format `found` given to a call that reads `reads`,
// or null when the file is not recognisably the other kind.
const char* other_kind_note(FileFormat found, Reads reads) {
  // Both graph formats count as one kind, so kLegacyGraph given to a kStore reader gets the
  // ApproxIndex note, while kStore given to kStore gets null.
  const bool graph = found == FileFormat::kGraph || found == FileFormat::kLegacyGraph;
  if (reads == Reads::kGraph && found == FileFormat::kStore) {
    return "this is a disk store file (DiskIndexBuilder.save, FlatIndex.save): read it with "
           "DiskIndex.open or FlatIndex.load";
  }
  if (reads == Reads::kStore && graph) {
    return "this is an ApproxIndex graph file (ApproxIndex.save): read it with ApproxIndex.load";
  }
  return nullptr;
}

void note_other_kind(FileFormat found, Reads reads) {
  if (const char* note = other_kind_note(found, reads)) {
    note_raised([note] { return PyUnicode_FromString(note); });
  }
}

}  // namespace

PyObject* raise_file_error(const EngineError& error, const char* doing, const std::string& path,
                           Reads reads) {
  const bool corrupt = error.kind() == ErrorKind::kCorruptFile;
  const bool io = error.kind() == ErrorKind::kIo || error.kind() == ErrorKind::kFileNotFound;
  // Stays kUnknown for I/O errors and saves, so the final note_other_kind call adds nothing.
  FileFormat found = FileFormat::kUnknown;
  if (corrupt && reads != Reads::kNothing) {
    found = without_gil([&] { return file_format_at(path); });
  }
  // Must precede the notes, since note_raised takes the pending exception.
  raise_engine_error(error);
  if (!corrupt && !io) return nullptr;
  note_raised([&] {
    PyObject* name = PyUnicode_DecodeFSDefaultAndSize(path.data(),
                                                       static_cast<Py_ssize_t>(path.size()));
    // A null here makes note_raised drop the note and keep the original error.
    if (name == nullptr) return name;
    PyObject* note = PyUnicode_FromFormat("while %s %R", doing, name);
    Py_DECREF(name);
    return note;
  });
  note_other_kind(found, reads);
  return nullptr;
}

PyObject* raise_bytes_error(const EngineError& error, FileFormat found, Reads reads) {
  raise_engine_error(error);
  if (error.kind() == ErrorKind::kCorruptFile) note_other_kind(found, reads);
  return nullptr;
}

}  // namespace lumora::py
