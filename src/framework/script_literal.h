// Values written into the scripts that carry events to the page: JSON text in pure ASCII.
#pragma once

#include <string>
#include <string_view>

#include "common/request.h"

namespace corvel::framework {

// Appends `value` as JSON text with every character beyond ASCII (and DEL) written as a \u
// escape, as dump(-1, ' ', true) writes it. Bytes in a string that are not UTF-8 become \ufffd,
// one for each maximal ill-formed subpart. Strings, the bulk of what goes to the page (terminal
// output), are copied a run at a time rather than a character at a time.
void append_script_literal(std::string& out, const Json& value);
// The same for one string, without making a value of it.
void append_script_string(std::string& out, std::string_view text);

}  // namespace corvel::framework
