#include "commands/sessions/jsonl/line_members.h"

#include <simdjson.h>

#include <cstring>
#include <memory>

namespace corvel::sessions {

LineMembers::LineMembers(std::initializer_list<std::string_view> top, std::string_view nest,
                         std::initializer_list<std::string_view> nested)
    : nest_name_(nest) {
  for (const auto name : top) top_.push_back(Slot{name, false, {}});
  for (const auto name : nested) nested_.push_back(Slot{name, false, {}});
}

void LineMembers::reset() {
  for (auto& slot : top_) slot.is_string = false;
  for (auto& slot : nested_) slot.is_string = false;
  object_ = nest_present_ = nest_object_ = in_nest_ = pending_nest_ = false;
  depth_ = 0;
  pending_ = nullptr;
}

namespace {

// Lines up to this long are parsed first with a faster parser that builds a document; its
// memory grows with the longest line it was given.
constexpr size_t kFastParseLimit = 16 * 1024;

// The faster parser of this thread, and the copy of the line it reads (it needs some bytes to
// spare after the text).
struct FastParser {
  simdjson::dom::parser parser;
  std::unique_ptr<char[]> text;
  size_t capacity = 0;
};
thread_local FastParser fast_parser;

}  // namespace

bool LineMembers::parse(std::string_view json) {
  reset();
  // The faster parser refuses some texts that are JSON (numbers beyond 64 bits, nesting deeper
  // than it supports): whatever it refuses, the other one decides.
  if (json.size() <= kFastParseLimit && parse_fast(json)) return true;
  reset();
  if (nlohmann::json::sax_parse(json.begin(), json.end(), this)) return true;
  reset();
  return false;
}

bool LineMembers::parse_fast(std::string_view json) {
  FastParser& fast = fast_parser;
  if (fast.capacity < json.size() + simdjson::SIMDJSON_PADDING) {
    fast.capacity = json.size() + simdjson::SIMDJSON_PADDING;
    fast.text.reset(new char[fast.capacity]);
  }
  std::memcpy(fast.text.get(), json.data(), json.size());
  std::memset(fast.text.get() + json.size(), 0, simdjson::SIMDJSON_PADDING);
  simdjson::dom::element root;
  if (fast.parser.parse(fast.text.get(), json.size(), false).get(root) != simdjson::SUCCESS) {
    return false;
  }
  simdjson::dom::object object;
  if (root.get_object().get(object) != simdjson::SUCCESS) return true;  // found nothing
  object_ = true;
  // A member given twice counts with its last value: the members are taken in order.
  const auto take = [](std::vector<Slot>& slots, std::string_view name,
                       simdjson::dom::element value) {
    Slot* slot = find(slots, name);
    if (slot == nullptr) return;
    std::string_view text;
    slot->is_string = value.get_string().get(text) == simdjson::SUCCESS;
    if (slot->is_string) slot->value.assign(text);
  };
  for (const auto member : object) {
    take(top_, member.key, member.value);
    if (nest_name_.empty() || member.key != nest_name_) continue;
    nest_present_ = true;
    for (auto& slot : nested_) slot.is_string = false;
    simdjson::dom::object nest;
    nest_object_ = member.value.get_object().get(nest) == simdjson::SUCCESS;
    if (!nest_object_) continue;
    for (const auto inner : nest) take(nested_, inner.key, inner.value);
  }
  return true;
}

bool LineMembers::parse(std::istream& json) {
  reset();
  if (nlohmann::json::sax_parse(json, this)) return true;
  reset();
  return false;
}

const std::string* LineMembers::top(size_t i) const {
  return object_ && top_[i].is_string ? &top_[i].value : nullptr;
}

const std::string* LineMembers::nested(size_t i) const {
  return object_ && nest_object_ && nested_[i].is_string ? &nested_[i].value : nullptr;
}

LineMembers::Slot* LineMembers::find(std::vector<Slot>& slots, std::string_view name) {
  for (auto& slot : slots) {
    if (slot.name == name) return &slot;
  }
  return nullptr;
}

void LineMembers::value(std::string* text) {
  if (pending_nest_) {
    // The nested object's name given a value that is not an object: it exists, holding nothing.
    nest_present_ = true;
    nest_object_ = false;
    for (auto& slot : nested_) slot.is_string = false;
    pending_nest_ = false;
  }
  if (pending_ == nullptr) return;
  pending_->is_string = text != nullptr;
  if (text) pending_->value = std::move(*text);
  pending_ = nullptr;
}

bool LineMembers::null() {
  value(nullptr);
  return true;
}
bool LineMembers::boolean(bool) {
  value(nullptr);
  return true;
}
bool LineMembers::number_integer(int64_t) {
  value(nullptr);
  return true;
}
bool LineMembers::number_unsigned(uint64_t) {
  value(nullptr);
  return true;
}
bool LineMembers::number_float(double, const std::string&) {
  value(nullptr);
  return true;
}
bool LineMembers::string(std::string& text) {
  value(&text);
  return true;
}
bool LineMembers::binary(nlohmann::json::binary_t&) {
  value(nullptr);
  return true;
}

bool LineMembers::start_object(size_t) {
  if (depth_ == 0) {
    object_ = true;
  } else if (pending_nest_) {
    nest_present_ = nest_object_ = true;
    for (auto& slot : nested_) slot.is_string = false;
    pending_nest_ = false;
    in_nest_ = true;
  } else {
    value(nullptr);
  }
  ++depth_;
  return true;
}

bool LineMembers::end_object() {
  --depth_;
  if (depth_ == 1) in_nest_ = false;
  return true;
}

bool LineMembers::start_array(size_t) {
  if (depth_ > 0) value(nullptr);
  ++depth_;
  return true;
}

bool LineMembers::end_array() {
  --depth_;
  return true;
}

bool LineMembers::key(std::string& name) {
  pending_ = nullptr;
  pending_nest_ = false;
  if (depth_ == 1) {
    pending_ = find(top_, name);
    pending_nest_ = !nest_name_.empty() && name == nest_name_;
  } else if (depth_ == 2 && in_nest_) {
    pending_ = find(nested_, name);
  }
  return true;
}

}  // namespace corvel::sessions
