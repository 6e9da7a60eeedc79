// The archive library under the extractor: reading entries and their data.
#include "platform/archive/reader.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "common/crc32.h"
#include "common/fs.h"
#include "common/quantities.h"
#include "common/strings.h"

namespace corvel::platform::archive_detail {

namespace {

using Step = ExtractError::Step;

constexpr size_t kBlock = 8192;

std::optional<std::string> decoded(const char* raw) {
  if (raw == nullptr) return std::nullopt;
  return decode_stored_name(raw);
}

}  // namespace

// A zip's bytes as the library reads them, block by block, seeking where it asks: the archive's,
// with the overlays of its checked entries laid over them.
class ArchiveReader::Source {
 public:
  Source(uint64_t size, ReadAt read_at, std::vector<Overlay> overlays)
      : size_(size), read_at_(std::move(read_at)), overlays_(std::move(overlays)) {}

  int open(archive* a) {
    archive_read_set_callback_data(a, this);
    archive_read_set_read_callback(a, read);
    archive_read_set_seek_callback(a, seek);
    archive_read_set_skip_callback(a, skip);
    return archive_read_open1(a);
  }

 private:
  static la_ssize_t read(archive* a, void* data, const void** buffer) {
    auto* self = static_cast<Source*>(data);
    const size_t length = static_cast<size_t>(std::min<uint64_t>(kBlock, self->size_ - self->at_));
    if (length == 0) return 0;
    if (!self->read_at_(self->at_, length, self->block_)) {
      archive_set_error(a, EIO, "the archive cannot be read");
      return ARCHIVE_FATAL;
    }
    for (const Overlay& overlay : self->overlays_) {
      const uint64_t begin = std::max(overlay.offset, self->at_);
      const uint64_t end = std::min(overlay.offset + overlay.bytes.size(), self->at_ + length);
      for (uint64_t at = begin; at < end; ++at) {
        self->block_[at - self->at_] = overlay.bytes[at - overlay.offset];
      }
    }
    self->at_ += length;
    *buffer = self->block_.data();
    return static_cast<la_ssize_t>(length);
  }
  static la_int64_t seek(archive*, void* data, la_int64_t offset, int whence) {
    auto* self = static_cast<Source*>(data);
    const la_int64_t base = whence == SEEK_SET   ? 0
                            : whence == SEEK_CUR ? static_cast<la_int64_t>(self->at_)
                                                 : static_cast<la_int64_t>(self->size_);
    if (offset < -base) return ARCHIVE_FATAL;
    self->at_ = std::min(static_cast<uint64_t>(base + offset), self->size_);
    return static_cast<la_int64_t>(self->at_);
  }
  static la_int64_t skip(archive*, void* data, la_int64_t request) {
    auto* self = static_cast<Source*>(data);
    const uint64_t step =
        std::min(static_cast<uint64_t>(std::max<la_int64_t>(request, 0)), self->size_ - self->at_);
    self->at_ += step;
    return static_cast<la_int64_t>(step);
  }

  uint64_t size_;
  ReadAt read_at_;
  std::vector<Overlay> overlays_;
  uint64_t at_ = 0;
  std::string block_;
};

ArchiveReader::ArchiveReader(Handle handle, ArchiveFormat format)
    : handle_(std::move(handle)), format_(format) {}
ArchiveReader::ArchiveReader(ArchiveReader&&) noexcept = default;
ArchiveReader& ArchiveReader::operator=(ArchiveReader&&) noexcept = default;
ArchiveReader::~ArchiveReader() = default;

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

std::expected<ArchiveReader, ReadFault> ArchiveReader::open(
    ArchiveFormat format, const std::function<int(archive*)>& open, uint64_t size,
    const ReadAt& read_at) {
  auto handle = make(format);
  if (!handle) return std::unexpected(ReadFault{Step::ReadArchive, {}, handle.error()});
  ArchiveReader reader(std::move(*handle), format);
  if (format == ArchiveFormat::Tar) {
    if (open(reader.handle_.get()) != ARCHIVE_OK) {
      return std::unexpected(ReadFault{Step::ReadArchive, {}, reader.error()});
    }
    return reader;
  }
  // A zip's entries are read before the library reads anything, which then reads the archive
  // with their overlays; the library's failure to open it comes first all the same.
  auto entries = read_zip_entries(size, read_at);
  std::vector<Overlay> overlays;
  if (entries) {
    for (const ZipEntry& entry : *entries) {
      if (entry.file_attributes) overlays.push_back(*entry.file_attributes);
    }
  }
  reader.source_ = std::make_unique<Source>(size, read_at, std::move(overlays));
  if (reader.source_->open(reader.handle_.get()) != ARCHIVE_OK) {
    return std::unexpected(ReadFault{Step::ReadArchive, {}, reader.error()});
  }
  if (!entries) return std::unexpected(std::move(entries.error()));
  reader.zip_entries_ = std::move(*entries);
  return reader;
}

std::expected<ArchiveReader, ReadFault> ArchiveReader::open_fd(int fd, ArchiveFormat format) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(ReadFault{Step::ReadArchive, {}, errno_text(errno)});
  }
  const auto read_at = [fd](uint64_t offset, size_t length, std::string& out) {
    out.resize(length);
    size_t got = 0;
    while (got < length) {
      const ssize_t n =
          ::pread(fd, out.data() + got, length - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    out.resize(got);
    return got == length;
  };
  // The library reads a tar from the descriptor, a zip through `read_at` (Source), seeking to
  // its central directory.
  return open(
      format, [fd](archive* a) { return archive_read_open_fd(a, fd, kBlock); },
      static_cast<uint64_t>(st.st_size), read_at);
}

std::expected<ArchiveReader, ReadFault> ArchiveReader::open_memory(std::string_view bytes,
                                                                   ArchiveFormat format) {
  const auto read_at = [bytes](uint64_t offset, size_t length, std::string& out) {
    if (offset > bytes.size() || length > bytes.size() - offset) return false;
    out.assign(bytes.substr(offset, length));
    return true;
  };
  return open(
      format,
      [bytes](archive* a) { return archive_read_open_memory(a, bytes.data(), bytes.size()); },
      bytes.size(), read_at);
}

// The library's text, without the line end that some of its texts carry.
std::string ArchiveReader::error() const {
  const char* text = archive_error_string(handle_.get());
  std::string out = text != nullptr ? utf8_lossy(text) : std::string("unknown archive error");
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::expected<archive_entry*, ReadFault> ArchiveReader::next() {
  zip_current_.reset();
  archive_entry* header = nullptr;
  const int status = archive_read_next_header(handle_.get(), &header);
  if (format_ == ArchiveFormat::Zip) return next_zip(header, status);
  if (status == ARCHIVE_EOF) return nullptr;
  // ARCHIVE_RETRY is a header that cannot be read (the library would look for the next one).
  // Right after an entry it is most often that entry's data not ending where its size says, the
  // next header being looked for at the wrong place: the fault names that entry.
  if (status < ARCHIVE_WARN || status == ARCHIVE_RETRY) {
    if (!had_entry_) return std::unexpected(ReadFault{Step::ReadEntry, {}, error()});
    return std::unexpected(
        ReadFault{Step::ReadEntry, name_, fmt::format("{} after this entry", error())});
  }
  had_entry_ = true;
  name_ = entry_name(header);
  return header;
}

std::expected<archive_entry*, ReadFault> ArchiveReader::next_zip(archive_entry* header,
                                                                 int status) {
  constexpr std::string_view kMisplaced = "not read where the central directory says";
  const bool listed = zip_next_ < zip_entries_.size();
  if (status == ARCHIVE_EOF) {
    if (!listed) return nullptr;
    return std::unexpected(
        ReadFault{Step::ReadEntry, zip_entries_[zip_next_].name, std::string(kMisplaced)});
  }
  if (!listed) {
    return std::unexpected(ReadFault{Step::ReadEntry,
                                     status >= ARCHIVE_WARN ? entry_name(header) : "",
                                     "not in the central directory"});
  }
  const ZipEntry& expected = zip_entries_[zip_next_];
  const auto fault = [&](std::string detail) {
    return std::unexpected(ReadFault{Step::ReadEntry, expected.name, std::move(detail)});
  };
  // The one warning that does not matter: a name flagged as UTF-8 that is not, which the library
  // cannot convert; the entry's name comes from the checked list.
  const bool name_warning =
      expected.bad_utf8_flag && error().starts_with("Pathname cannot be converted");
  if (status < ARCHIVE_WARN || status == ARCHIVE_RETRY ||
      (status == ARCHIVE_WARN && !name_warning)) {
    return fault(error());
  }
  // The library read this entry's local header where the checked list has it: its data starts
  // right after (after a link's target, which the library reads with the header).
  const la_int64_t at = archive_filter_bytes(handle_.get(), 0);
  const bool link = archive_entry_filetype(header) == AE_IFLNK;
  if (at < 0 || (static_cast<uint64_t>(at) != expected.header_end &&
                 !(link && static_cast<uint64_t>(at) > expected.header_end &&
                   static_cast<uint64_t>(at) - expected.header_end <= expected.compressed))) {
    return fault(std::string(kMisplaced));
  }
  zip_current_ = zip_next_++;
  name_ = expected.name;
  return header;
}

Status ArchiveReader::start_data() {
  first_status_ = ARCHIVE_EOF;
  first_size_ = 0;
  first_offset_ = 0;
  if (zip_current_ && !zip_entries_[*zip_current_].read_data) return {};
  first_status_ =
      archive_read_data_block(handle_.get(), &first_data_, &first_size_, &first_offset_);
  // A warning here is a fault of the data (a bad checksum, a wrong size), as the library's own
  // reads take it.
  if (first_status_ != ARCHIVE_OK && first_status_ != ARCHIVE_EOF) return fail(error());
  return {};
}

std::expected<uint64_t, DataError> ArchiveReader::copy_data(archive_entry* entry, DataSink& sink,
                                                            uint64_t limit) {
  const auto too_large = [] { return std::unexpected(DataError{DataError::Kind::TooLarge, {}}); };
  const auto bad = [](std::string detail) {
    return std::unexpected(DataError{DataError::Kind::Read, std::move(detail)});
  };
  // A zip entry's size and CRC are those of its checked headers.
  const ZipEntry* zip = zip_current_ ? &zip_entries_[*zip_current_] : nullptr;
  std::optional<uint64_t> declared;
  if (zip != nullptr) {
    declared = zip->size;
  } else if (archive_entry_size_is_set(entry)) {
    declared = static_cast<uint64_t>(archive_entry_size(entry));
  }
  if (declared && *declared > limit) return too_large();

  uint64_t end = 0;
  uint32_t crc = 0;
  int status = first_status_;
  const void* data = first_data_;
  size_t size = first_size_;
  la_int64_t offset = first_offset_;
  while (status == ARCHIVE_OK) {
    if (offset < 0 || static_cast<uint64_t>(offset) < end) return bad("data blocks out of order");
    const uint64_t at = static_cast<uint64_t>(offset);
    if (at > limit || size > limit - at) return too_large();
    if (declared && (at > *declared || size > *declared - at)) {
      return bad(fmt::format("the entry holds more than the {} bytes its header says", *declared));
    }
    const std::string_view bytes(static_cast<const char*>(data), size);
    if (auto written = sink.write_at(at, bytes); !written) {
      return std::unexpected(DataError{DataError::Kind::Write, written.error()});
    }
    if (zip != nullptr) crc = crc32_update(crc, bytes);
    end = at + size;
    status = archive_read_data_block(handle_.get(), &data, &size, &offset);
  }
  first_status_ = ARCHIVE_EOF;
  if (status != ARCHIVE_EOF) return bad(error());
  if (!declared) return end;
  // What a sparse entry leaves out at its end is a hole; anything else that differs from the
  // size the header gives is damage the library did not see.
  const bool sparse = archive_entry_sparse_count(entry) > 0;
  if (end < *declared && !sparse) {
    return bad(fmt::format("the entry holds {} bytes where its header says {}", end, *declared));
  }
  if (zip != nullptr && crc != zip->crc) {
    return bad("its data does not match the CRC in its headers");
  }
  if (auto ended = sink.end_at(*declared); !ended) {
    return std::unexpected(DataError{DataError::Kind::Write, ended.error()});
  }
  return *declared;
}

std::string holds_more_than(uint64_t entries) {
  return fmt::format("holds more than {} entries", entries);
}

std::string unpacks_to_more_than(uint64_t bytes) {
  return fmt::format("unpacks to more than {}", describe_size(bytes));
}

}  // namespace corvel::platform::archive_detail
