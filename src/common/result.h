// Errors as values: a command's value, or the one error text the front end shows unchanged.
#pragma once

#include <expected>
#include <string>

namespace corvel {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

}  // namespace corvel
