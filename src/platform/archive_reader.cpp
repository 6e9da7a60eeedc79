// The archive library under the extractor: reading entries and their data.
#include "platform/archive_reader.h"

#include <fmt/format.h>

#include "common/quantities.h"
#include "common/strings.h"

namespace corvel::platform::archive_detail {

namespace {

constexpr size_t kBlock = 8192;

std::optional<std::string> decoded(const char* raw) {
  if (raw == nullptr) return std::nullopt;
  return decode_stored_name(raw);
}

}  // namespace

Utf8Names::Utf8Names() {
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  if (utf8 != locale_t{}) previous_ = ::uselocale(utf8);
}

Utf8Names::~Utf8Names() {
  if (previous_ != locale_t{}) ::uselocale(previous_);
}

// Names without the UTF-8 flag reach the library's narrow form unconverted (it converts only on
// Windows); names flagged as UTF-8 reach it as UTF-8 (see Utf8Names). Either way the bytes go
// through the one decoding.
std::string entry_name(archive_entry* entry) {
  if (auto name = decoded(archive_entry_pathname(entry))) return std::move(*name);
  if (const char* utf8 = archive_entry_pathname_utf8(entry)) return utf8;
  return {};
}

std::optional<std::string> hardlink_name(archive_entry* entry) {
  if (auto name = decoded(archive_entry_hardlink(entry))) return name;
  if (const char* utf8 = archive_entry_hardlink_utf8(entry)) return utf8;
  return std::nullopt;
}

std::optional<std::string> symlink_target(archive_entry* entry) {
  if (auto name = decoded(archive_entry_symlink(entry))) return name;
  if (const char* utf8 = archive_entry_symlink_utf8(entry)) return utf8;
  return std::nullopt;
}

Result<ArchiveReader::Handle> ArchiveReader::make(ArchiveFormat format) {
  Handle reader(archive_read_new());
  if (!reader) return fail("out of memory");
  if (format == ArchiveFormat::Zip) {
    archive_read_support_format_zip(reader.get());
  } else {
    archive_read_support_filter_all(reader.get());
    archive_read_support_format_tar(reader.get());
    archive_read_support_format_gnutar(reader.get());
  }
  return reader;
}

Result<ArchiveReader> ArchiveReader::open_fd(int fd, ArchiveFormat format) {
  auto handle = make(format);
  if (!handle) return fail(handle.error());
  ArchiveReader reader(std::move(*handle));
  // A descriptor that can seek lets the zip reader use the central directory.
  if (archive_read_open_fd(reader.handle_.get(), fd, kBlock) != ARCHIVE_OK) {
    return fail(reader.error());
  }
  return reader;
}

Result<ArchiveReader> ArchiveReader::open_memory(std::string_view bytes, ArchiveFormat format) {
  auto handle = make(format);
  if (!handle) return fail(handle.error());
  ArchiveReader reader(std::move(*handle));
  if (archive_read_open_memory(reader.handle_.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return fail(reader.error());
  }
  return reader;
}

// The library's text, without the line end that some of its texts carry.
std::string ArchiveReader::error() const {
  const char* text = archive_error_string(handle_.get());
  std::string out = text != nullptr ? utf8_lossy(text) : std::string("unknown archive error");
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

Result<archive_entry*> ArchiveReader::next() {
  archive_entry* header = nullptr;
  const int status = archive_read_next_header(handle_.get(), &header);
  if (status == ARCHIVE_EOF) return nullptr;
  if (status < ARCHIVE_WARN) return fail(error());
  return header;
}

Status ArchiveReader::start_data(archive_entry* entry) {
  first_status_ = ARCHIVE_EOF;
  first_size_ = 0;
  if (archive_entry_size_is_set(entry) && archive_entry_size(entry) == 0) return {};
  first_status_ =
      archive_read_data_block(handle_.get(), &first_data_, &first_size_, &first_offset_);
  // A warning here is a fault of the data (a bad checksum), as the library's own reads take it.
  if (first_status_ != ARCHIVE_OK && first_status_ != ARCHIVE_EOF) return fail(error());
  return {};
}

std::expected<uint64_t, DataError> ArchiveReader::copy_data(archive_entry* entry, DataSink& sink,
                                                            uint64_t limit) {
  const auto too_large = [] { return std::unexpected(DataError{DataError::Kind::TooLarge, {}}); };
  const bool sized = archive_entry_size_is_set(entry);
  const uint64_t declared = sized ? static_cast<uint64_t>(archive_entry_size(entry)) : 0;
  if (sized && declared > limit) return too_large();

  uint64_t end = 0;
  int status = first_status_;
  const void* data = first_data_;
  size_t size = first_size_;
  la_int64_t offset = first_offset_;
  while (status == ARCHIVE_OK) {
    if (offset < 0 || static_cast<uint64_t>(offset) < end) {
      return std::unexpected(DataError{DataError::Kind::Read, "data blocks out of order"});
    }
    const uint64_t at = static_cast<uint64_t>(offset);
    if (at > limit || size > limit - at) return too_large();
    if (auto written = sink.write_at(at, std::string_view(static_cast<const char*>(data), size));
        !written) {
      return std::unexpected(DataError{DataError::Kind::Write, written.error()});
    }
    end = at + size;
    status = archive_read_data_block(handle_.get(), &data, &size, &offset);
  }
  first_status_ = ARCHIVE_EOF;
  if (status != ARCHIVE_EOF) return std::unexpected(DataError{DataError::Kind::Read, error()});
  if (!sized) return end;
  // What a sparse entry leaves out at its end is a hole; anything else that differs from the
  // size the header gives is damage the library did not see.
  const bool sparse = archive_entry_sparse_count(entry) > 0;
  if (end > declared || (end < declared && !sparse)) {
    return std::unexpected(
        DataError{DataError::Kind::Read,
                  fmt::format("the entry holds {} bytes where its header says {}", end, declared)});
  }
  if (auto ended = sink.end_at(declared); !ended) {
    return std::unexpected(DataError{DataError::Kind::Write, ended.error()});
  }
  return declared;
}

std::string holds_more_than(uint64_t entries) {
  return fmt::format("holds more than {} entries", entries);
}

std::string unpacks_to_more_than(uint64_t bytes) {
  return fmt::format("unpacks to more than {}", describe_size(bytes));
}

}  // namespace corvel::platform::archive_detail
