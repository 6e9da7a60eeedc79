// The taking back of installs that died (killed, or ended by a power loss), from their records.
//
// A record is read only when it is a regular file of the user's that no one else can write, named
// as the program names records, and nobody holds it locked (its install holds it while it runs).
// Its header is read and judged first: a record of another machine, of another pid namespace of
// this boot, or of a process that still runs, is left. Then its body is read, only the part
// written (up to its zero tail), and checked whole before any act (record_format.h, plan.h). A
// record cut short (its tail zeros from inside an entry, as an unsynced file is left by a power
// loss) is acted on up to its last whole entry; the roll back's rules (rollback.h) keep the
// user's file whatever the cut lost. A record that does not check out in any other way (a damaged
// header or entry, entries out of order, a path outside the folders its install took, a record of
// another version, longer than any install writes) is not acted on: it is set aside (renamed
// "<name>.set-aside", never read again), the reason goes to the log (standard error), and the
// roll-back copies it names in the program's own hidden names are given visible names beside
// their paths. Once a record has been acted on or set aside, the roll-back copies of its install
// that it does not name (a damaged or lost entry) are given back too (left_copies.h), so that no
// user's file is left only in a hidden file. Nothing in a record can stop the program.
#pragma once

#include <filesystem>

namespace corvel::platform {

// Takes back (or finishes, when its commit had begun) every install whose record in `records`
// shows it dead. One clearing at a time in this process.
void clear_dead_install_journals(const std::filesystem::path& records);

}  // namespace corvel::platform
