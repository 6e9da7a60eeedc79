// One named entry of an archive held in memory, read into memory (the update archive's program).
#include <algorithm>

#include "platform/archive_extract.h"
#include "platform/archive_reader.h"

namespace corvel::platform {

using archive_detail::ArchiveReader;
using archive_detail::DataError;
using archive_detail::DataSink;
using archive_detail::entry_name;
using archive_detail::holds_more_than;
using archive_detail::unpacks_to_more_than;
using archive_detail::Utf8Names;
using archive_detail::zip_name_with_nul;

namespace {

using Step = ExtractError::Step;

// An entry's data in memory.
class MemorySink final : public DataSink {
 public:
  // Resizing to `offset` before appending fills any gap past the current end with zero bytes,
  // which is how a hole reads as zeros here; the DataSink contract keeps `offset` at or beyond
  // what was already written.
  Status write_at(uint64_t offset, std::string_view bytes) override {
    data.resize(offset);
    data.append(bytes);
    return {};
  }
  // Pads the trailing hole of a sparse entry with zeros: for example, 100 bytes written with a
  // declared size of 150 leaves 50 zero bytes at the end.
  Status end_at(uint64_t size) override {
    data.resize(size);
    return {};
  }
  std::string data;
};

}  // namespace

std::expected<std::optional<std::string>, ExtractError> read_archive_entry(
    std::string_view archive, std::string_view name, const ReadEntryOptions& options) {
  // Each error carries the entry's stored name in two of the ExtractError fields, and
  // ExtractError::text picks which field to show by step.
  const auto error = [](Step step, std::string detail, std::string entry = {}) {
    return std::unexpected(ExtractError{step, {}, entry, entry, std::move(detail)});
  };
  // Kept alive for the whole read, so names flagged as UTF-8 reach the library whole; the thread's
  // previous locale comes back on return.
  const Utf8Names utf8_names;
  auto reader = ArchiveReader::open_memory(archive, options.format);
  if (!reader) return error(Step::ReadArchive, reader.error());
  // The library would cut a zip name at a NUL byte, so the central directory is scanned separately
  // first; read_at clamps the offset to the archive's end.
  if (options.format == ArchiveFormat::Zip) {
    const auto read_at = [archive](uint64_t offset, size_t length, std::string& out) {
      out.assign(archive.substr(std::min<uint64_t>(offset, archive.size()), length));
      return true;
    };
    if (auto nul = zip_name_with_nul(archive.size(), read_at)) {
      return error(Step::UnsafeName, "name with a NUL byte", std::move(*nul));
    }
  }
  // Without a cap the limit is UINT64_MAX, so copy_data's size checks never trip.
  const uint64_t limit = options.max_unpacked_bytes.value_or(UINT64_MAX);
  uint64_t entries = 0;
  for (;;) {
    auto header = reader->next();
    if (!header) return error(Step::ReadEntry, header.error());
    if (*header == nullptr) return std::nullopt;
    // Every header counts, matching or not, so with a cap of 3 the fourth header fails even if the
    // wanted entry comes later.
    if (options.max_entries && ++entries > *options.max_entries) {
      return error(Step::TooManyEntries, holds_more_than(*options.max_entries));
    }
    const std::string stored = entry_name(*header);
    // Names that cannot be cleaned are skipped, not refused. Only a regular file that is not a
    // hard link can match, and the first match ends the search.
    auto clean = clean_entry_name(stored);
    if (!clean || *clean != name || archive_entry_filetype(*header) != AE_IFREG ||
        archive_entry_hardlink(*header) != nullptr) {
      continue;
    }
    if (auto started = reader->start_data(*header); !started) {
      return error(Step::ReadEntry, started.error(), stored);
    }
    MemorySink sink;
    auto copied = reader->copy_data(*header, sink, limit);
    if (!copied) {
      // Other read and write failures are both reported as Step::WriteFile.
      if (copied.error().kind == DataError::Kind::TooLarge) {
        return error(Step::TooLarge, unpacks_to_more_than(limit), stored);
      }
      return error(Step::WriteFile, copied.error().detail, stored);
    }
    return std::move(sink.data);
  }
}

}  // namespace corvel::platform
