// One named entry of an archive held in memory, read into memory (the update archive's program).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/archive/extract.h"
#include "platform/archive/reader.h"

namespace corvel::platform {

using archive_detail::ArchiveReader;
using archive_detail::DataError;
using archive_detail::DataSink;
using archive_detail::holds_more_than;
using archive_detail::ReadFault;
using archive_detail::unpacks_to_more_than;
using archive_detail::Utf8Names;

namespace {

using Step = ExtractError::Step;

// An entry's data in memory.
class MemorySink final : public DataSink {
 public:
  Status write_at(uint64_t offset, std::string_view bytes) override {
    data.resize(offset);
    data.append(bytes);
    return {};
  }
  Status end_at(uint64_t size) override {
    data.resize(size);
    return {};
  }
  std::string data;
};

}  // namespace

std::expected<std::optional<std::string>, ExtractError> read_archive_entry(
    std::string_view archive, std::string_view name, const ReadEntryOptions& options) {
  const auto error = [&options](Step step, std::string detail, std::string entry = {}) {
    return std::unexpected(
        ExtractError{step, options.archive_name, entry, entry, std::move(detail)});
  };
  const auto fault = [&error](const ReadFault& fault) {
    return error(fault.step, fault.detail, fault.name);
  };
  const Utf8Names utf8_names;
  auto reader = ArchiveReader::open_memory(archive, options.format);
  if (!reader) return fault(reader.error());
  const uint64_t limit = options.max_unpacked_bytes.value_or(UINT64_MAX);
  uint64_t entries = 0;
  std::optional<std::string> found;
  // After the entry is found, the rest of the archive is passed over to its end, each header read,
  // so that a fault there (the entry's data not ending where its size says) is seen.
  for (;;) {
    auto header = reader->next();
    if (!header) return fault(header.error());
    if (*header == nullptr) return found;
    if (options.max_entries && ++entries > *options.max_entries) {
      return error(Step::TooManyEntries, holds_more_than(*options.max_entries));
    }
    if (found) continue;
    const std::string& stored = reader->name();
    auto clean = clean_entry_name(stored);
    if (!clean || *clean != name || archive_entry_filetype(*header) != AE_IFREG ||
        archive_entry_hardlink(*header) != nullptr) {
      continue;
    }
    if (auto started = reader->start_data(); !started) {
      return error(Step::ReadEntry, started.error(), stored);
    }
    MemorySink sink;
    auto copied = reader->copy_data(*header, sink, limit);
    if (!copied) {
      if (copied.error().kind == DataError::Kind::TooLarge) {
        return error(Step::TooLarge, unpacks_to_more_than(limit), stored);
      }
      return error(Step::WriteFile, copied.error().detail, stored);
    }
    found = std::move(sink.data);
  }
}

}  // namespace corvel::platform
