// Unpacking a skill package (zip) into one target folder, through the program's one extractor,
// in the skill commands' own words.
#include <fmt/format.h>

#include <algorithm>

#include "commands/skills/skill_package.h"
#include "common/strings.h"
#include "common/test_override.h"

namespace corvel::skills {
namespace fs = std::filesystem;

namespace {

// When set, this is called after each entry that extract_skill_package sees, with the target
// folder and the entry's name.
constinit TestOverride<std::function<void(const fs::path&, const std::string&)>> g_after_entry;

using Step = platform::ExtractError::Step;

// What the message of each step carries after its fixed words.
enum class Fill {
  Detail,          // the extractor's text
  EntryAndDetail,  // the entry's name (when it is known) and the extractor's text
  // Only the entry's name follows the fixed words; the extractor's text is left out.
  Name,
  // The name is always written, even when empty, then ": " and the extractor's text.
  NameAndDetail,
  Nothing,
};

// One row of kWordings: the extractor step it answers, the fixed words that open the message, and
// what follows them.
struct Wording {
  Step step;
  std::string_view words;
  Fill fill;
};

// Searched front to back by skill_error, so a step without a row falls back to the extractor's own
// text. For TooManyEntries and TooLarge, the detail finishes the sentence that starts with "Skill
// archive ".
constexpr Wording kWordings[] = {
    {Step::CreateTarget, "Failed to create skills directory: ", Fill::Detail},
    {Step::OpenArchive, "Failed to open skill package: ", Fill::Detail},
    {Step::ReadArchive, "Failed to read skill package: ", Fill::Detail},
    {Step::ReadEntry, "Failed to read zip entry: ", Fill::EntryAndDetail},
    {Step::UnsafeName, "Skill archive contains unsafe path: ", Fill::Name},
    {Step::EmptyName, "Skill archive contains an empty path", Fill::Nothing},
    {Step::Refused, "Failed to read zip entry: ", Fill::NameAndDetail},
    {Step::TooManyEntries, "Skill archive ", Fill::Detail},
    {Step::TooLarge, "Skill archive ", Fill::Detail},
    {Step::ResolveTarget, "Failed to resolve skills directory: ", Fill::Detail},
    {Step::CreateParent, "Failed to create skill directory: ", Fill::EntryAndDetail},
    {Step::ResolveParent, "Failed to resolve target directory: ", Fill::EntryAndDetail},
    {Step::Escapes, "Skill archive escapes target directory: ", Fill::Name},
    {Step::ThroughLink, "Skill archive escapes target directory: ", Fill::Name},
    {Step::CreateFolder, "Failed to create directory: ", Fill::EntryAndDetail},
    {Step::CreateFile, "Failed to write skill file: ", Fill::EntryAndDetail},
    {Step::WriteFile, "Failed to extract skill file: ", Fill::EntryAndDetail},
};

// Builds the user-facing message for a failed extraction. The entry name is normalised first, then
// the first row whose step matches picks the format; for example, ReadEntry for entry "a\b.md"
// with detail "bad crc" gives "Failed to read zip entry: a/b.md: bad crc".
std::string skill_error(const platform::ExtractError& error) {
  // Names are shown as stored, with "/" for every "\" (a NUL byte as "\0", after that).
  std::string name = error.name;
  std::replace(name.begin(), name.end(), '\\', '/');
  name = platform::shown_name(name);
  for (const Wording& w : kWordings) {
    if (w.step != error.step) continue;
    switch (w.fill) {
      case Fill::Detail:
        return fmt::format("{}{}", w.words, error.detail);
      case Fill::EntryAndDetail:
        // An entry step can fail before any name is known; then the name and its ": " are left out
        // so no empty name is shown.
        if (name.empty()) return fmt::format("{}{}", w.words, error.detail);
        return fmt::format("{}{}: {}", w.words, name, error.detail);
      case Fill::Name:
        return fmt::format("{}{}", w.words, name);
      case Fill::NameAndDetail:
        return fmt::format("{}{}: {}", w.words, name, error.detail);
      case Fill::Nothing:
        return std::string(w.words);
    }
  }
  // Reached only for a step that has no row in kWordings.
  return error.text();
}

}  // namespace

void set_after_entry_for_testing(
    std::optional<std::function<void(const fs::path&, const std::string&)>> hook) {
  g_after_entry.set(std::move(hook));
}

Result<std::vector<std::string>> extract_skill_package(const fs::path& archive_path,
                                                       const fs::path& target,
                                                       const SkillInstallLimits& limits,
                                                       platform::ExtractJournal* journal) {
  // Filled by on_entry during extraction; folder entries are not added, so the result lists
  // written files only.
  std::vector<std::string> written;
  const platform::ExtractOptions options{
      .format = platform::ArchiveFormat::Zip,
      .max_entries = limits.max_entries,
      .max_unpacked_bytes = limits.max_unpacked_bytes,
      .journal = journal,
      .on_entry =
          [&](const platform::ExtractedEntry& entry) {
            // The callback holds references to written and target, both of which live until this
            // function returns.
            if (entry.kind == platform::ExtractedEntry::Kind::File) written.push_back(entry.name);
            if (auto hook = g_after_entry.get()) (*hook)(target, entry.name);
          },
  };
  // On failure the names collected so far are discarded, and only the reworded error is returned.
  if (auto done = platform::extract_archive(archive_path, target, options); !done) {
    return fail(skill_error(done.error()));
  }
  return written;
}

}  // namespace corvel::skills
