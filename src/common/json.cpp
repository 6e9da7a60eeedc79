/*
 * Reads JSON through the library's SAX events into a value built by DomBuilder, whose explicit
 * stack of open containers refuses nesting past kMaxJsonDepth. It writes a value back out with its
 * own stack of containers and member iterators instead of recursion. With keep_number_text, a
 * float whose text the library would not write back identically is kept as a binary value tagged
 * kJsonNumberTextSubtype. json_number_text recognises such a value, and write_json_pretty writes
 * its text verbatim. Both directions turn the library's exceptions into the error text.
 */
#include "common/json.h"

#include <vector>

namespace corvel {
namespace {

// Builds the value from the reader's events (nlohmann's SAX interface), with an explicit stack
// of open containers that may not grow past kMaxJsonDepth.
template <class Json>
class DomBuilder {
 public:
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;

  explicit DomBuilder(JsonReadOptions options) : options_(options) {}

  bool null() { return put(Json(nullptr)) != nullptr; }
  bool boolean(bool value) { return put(Json(value)) != nullptr; }
  bool number_integer(number_integer_t value) { return put(Json(value)) != nullptr; }
  bool number_unsigned(number_unsigned_t value) { return put(Json(value)) != nullptr; }
  // Example: "1.50" parses to 1.5, which dumps as "1.5", so its bytes "1.50" are kept as a tagged
  // binary; "1.5" dumps identically and stays a plain number.
  bool number_float(number_float_t value, const string_t& text) {
    Json number(value);
    if (options_.keep_number_text && number.dump() != text) {
      number = Json::binary(typename binary_t::container_type(text.begin(), text.end()),
                            kJsonNumberTextSubtype);
    }
    return put(std::move(number)) != nullptr;
  }
  bool string(string_t& value) { return put(Json(std::move(value))) != nullptr; }
  bool binary(binary_t& value) { return put(Json(std::move(value))) != nullptr; }

  bool start_object(std::size_t) { return open(Json::object()); }
  // operator[] adds the member with a null value, which put then overwrites through member_; a key
  // repeated in the text reaches the same slot, so its last value wins.
  bool key(string_t& name) {
    member_ = &(*open_.back())[name];
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }
  Json take() { return std::move(root_); }

 private:
  // Places a value where the reader stands: the root, the next array element or the member
  // whose key was just read.
  Json* put(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    // Every pointer in open_ is a container on the path from the root to the reader's position,
    // and only the innermost one gets new members, so the outer pointers stay valid.
    Json* parent = open_.back();
    if (parent->is_array()) {
      parent->push_back(std::move(value));
      return &parent->back();
    }
    *member_ = std::move(value);
    return member_;
  }

  bool open(Json container) {
    // open_.size() counts containers already open, so with 512 open the 513th level is refused:
    // 512 nested arrays parse, 513 fail with kJsonTooDeep before anything is placed.
    if (open_.size() >= kMaxJsonDepth) {
      error_ = kJsonTooDeep;
      return false;
    }
    open_.push_back(put(std::move(container)));
    return true;
  }

  // No empty check: the reader sends an end only after its matching start.
  bool close() {
    open_.pop_back();
    return true;
  }

  JsonReadOptions options_;
  Json root_;
  std::vector<Json*> open_;
  Json* member_ = nullptr;
  std::string error_;
};

template <class Json>
std::string quoted(const typename Json::string_t& text) {
  // The strict handler throws on invalid UTF-8; write_json_pretty's catch turns that into its
  // error.
  return Json(text).dump(-1, ' ', false, Json::error_handler_t::strict);
}

}  // namespace

template <class Json>
Result<Json> parse_json(std::string_view text, JsonReadOptions options) {
  DomBuilder<Json> builder(options);
  try {
    // Strict mode (true) makes any text after the one value an error; false leaves comments an
    // error.
    if (!Json::sax_parse(text, &builder, Json::input_format_t::json, true, false)) {
      return fail(builder.error());
    }
  } catch (const typename Json::exception& e) {
    return fail(e.what());
  }
  return builder.take();
}

bool is_lone_surrogate_error(std::string_view error) {
  // The reader's two texts: "surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF" and
  // "surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF".
  return error.find("invalid string: surrogate U+") != std::string_view::npos;
}

bool is_unterminated_string_error(std::string_view error) {
  return error.find("invalid string: missing closing quote") != std::string_view::npos;
}

template <class Json>
std::optional<std::string_view> json_number_text(const Json& value) {
  if (!value.is_binary()) return std::nullopt;
  const auto& bytes = value.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != kJsonNumberTextSubtype) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

template <class Json>
Result<std::string> write_json_pretty(const Json& root, int indent) {
  struct Open {
    const Json* container;
    typename Json::const_iterator next;
  };
  std::string out;
  std::vector<Open> open;
  const auto new_line = [&] {
    out += '\n';
    out.append(open.size() * static_cast<size_t>(indent), ' ');
  };
  // Writes a scalar or an empty container whole; opens a container that has members.
  const auto write = [&](const Json& value) -> Status {
    if (value.is_structured()) {
      out += value.is_object() ? '{' : '[';
      if (value.empty()) {
        out += value.is_object() ? '}' : ']';
      } else {
        open.push_back({&value, value.cbegin()});
      }
      return {};
    }
    if (value.is_binary()) {
      const auto number = json_number_text(value);
      if (!number) return fail("a binary value cannot be written as JSON");
      out += *number;
      return {};
    }
    out += value.dump(-1, ' ', false, Json::error_handler_t::strict);
    return {};
  };
  try {
    if (auto written = write(root); !written) return fail(written.error());
    // Example, indent 2, {"a":[1]}: "{", a line at two spaces with "\"a\": [", a line at four with
    // "1", then the array pops and "]" lands at two spaces, the object pops and "}" at none, as
    // dump(2) would write it.
    while (!open.empty()) {
      Open& top = open.back();
      if (top.next == top.container->cend()) {
        const bool object = top.container->is_object();
        // Popping before new_line indents the closing bracket at the parent's level.
        open.pop_back();
        new_line();
        out += object ? '}' : ']';
        continue;
      }
      // Each member but the first is preceded by a comma, placed before its new line.
      if (top.next != top.container->cbegin()) out += ',';
      new_line();
      if (top.container->is_object()) {
        out += quoted<Json>(top.next.key());
        out += ": ";
      }
      const Json& value = *top.next;
      ++top.next;  // before write(), which may grow `open` and move `top`
      if (auto written = write(value); !written) return fail(written.error());
    }
  } catch (const typename Json::exception& e) {
    return fail(e.what());
  }
  return out;
}

// Instances for the two value types the header declares extern, so including files do not compile
// these templates themselves.
template Result<nlohmann::json> parse_json(std::string_view, JsonReadOptions);
template Result<nlohmann::ordered_json> parse_json(std::string_view, JsonReadOptions);
template std::optional<std::string_view> json_number_text(const nlohmann::json&);
template std::optional<std::string_view> json_number_text(const nlohmann::ordered_json&);
template Result<std::string> write_json_pretty(const nlohmann::json&, int);
template Result<std::string> write_json_pretty(const nlohmann::ordered_json&, int);

}  // namespace corvel
