// The members of one JSON line that a session reader looks for, found without building the
// document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <istream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::sessions {

// What one parsed line holds of the members looked for: string members of the top-level
// object, and string members of one object that is itself a top-level member (`payload`).
// A member given twice counts with its last value, as when the line is read into a document.
class LineMembers {
 public:
  LineMembers(std::initializer_list<std::string_view> top, std::string_view nest = {},
              std::initializer_list<std::string_view> nested = {});

  // Parses one JSON text; false (and nothing found) when it is not exactly one JSON value.
  bool parse(std::string_view json);
  bool parse(std::istream& json);

  bool object() const { return object_; }
  // The member of the top-level object by its place in `top`, when it is a string.
  const std::string* top(size_t i) const;
  bool nest_present() const { return nest_present_; }
  // The member of the nested object by its place in `nested`, when that object and the string
  // member exist.
  const std::string* nested(size_t i) const;

  // The parser's event interface (nlohmann SAX).
  bool null();
  bool boolean(bool);
  bool number_integer(int64_t);
  bool number_unsigned(uint64_t);
  bool number_float(double, const std::string&);
  bool string(std::string& value);
  bool binary(nlohmann::json::binary_t&);
  bool start_object(size_t);
  bool key(std::string& name);
  bool end_object();
  bool start_array(size_t);
  bool end_array();
  bool parse_error(size_t, const std::string&, const nlohmann::json::exception&) { return false; }

 private:
  struct Slot {
    std::string_view name;
    bool is_string = false;
    std::string value;
  };
  void reset();
  bool parse_fast(std::string_view json);
  void value(std::string* text);  // a member's value: a string, or anything else (null)
  static Slot* find(std::vector<Slot>& slots, std::string_view name);

  std::vector<Slot> top_;
  std::string_view nest_name_;
  std::vector<Slot> nested_;
  bool object_ = false;
  bool nest_present_ = false;
  bool nest_object_ = false;
  size_t depth_ = 0;
  bool in_nest_ = false;       // inside the nested object, one level down
  Slot* pending_ = nullptr;    // the slot whose value comes next
  bool pending_nest_ = false;  // the value that comes next is the nested object's member
};

}  // namespace corvel::sessions
