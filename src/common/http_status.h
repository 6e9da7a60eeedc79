// The standard reason phrases of the HTTP status codes.
#pragma once

#include <optional>
#include <string_view>

namespace corvel {

// "Not Found" for 404; none for a code without a standard phrase.
std::optional<std::string_view> http_reason_phrase(long code);

}  // namespace corvel
