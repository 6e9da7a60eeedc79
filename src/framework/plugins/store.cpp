// The key-value store: each store is one JSON object kept in memory and in a file of the same
// name in the application's data folder, written whole and atomically. The page loads a store
// by its file name and then refers to it by a resource id.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/fs.h"
#include "common/json.h"
#include "framework/data_directory.h"
#include "framework/plugins/plugins.h"

namespace corvel::framework {
namespace {
namespace fs = std::filesystem;

// Where a store's file lives: the data folder and the file inside it.
struct StorePath {
  fs::path folder;
  fs::path file;
};

class Store final : public Resource {
 public:
  Store(StorePath path, Json defaults, bool auto_save)
      : folder_(std::move(path.folder)),
        file_(std::move(path.file)),
        defaults_(std::move(defaults)),
        auto_save_(auto_save) {}

  const fs::path& file() const { return file_; }

  // Reads the file; a file that does not exist gives the defaults.
  Status load() {
    std::lock_guard lock(mutex_);
    return load_locked();
  }

  // Runs `read` on the entries under the store's lock.
  template <class F>
  auto read(F&& reader) {
    std::lock_guard lock(mutex_);
    return reader(std::as_const(data_));
  }

  // Runs `change` on the entries; when it reports a change and the store saves by itself,
  // writes the file. The result is `change`'s value.
  template <class F>
  Result<Json> change(F&& changer) {
    std::lock_guard lock(mutex_);
    bool changed = false;
    Json result = changer(data_, changed);
    if (changed && auto_save_) {
      if (auto saved = save_locked(); !saved) return fail(saved.error());
    }
    return result;
  }

  Status reload() {
    std::lock_guard lock(mutex_);
    return load_locked();
  }

  Status reset() {
    std::lock_guard lock(mutex_);
    data_ = defaults_;
    return auto_save_ ? save_locked() : Status{};
  }

  Status save() {
    std::lock_guard lock(mutex_);
    return save_locked();
  }

 private:
  Status load_locked() {
    struct stat st {};
    if (::lstat(file_.c_str(), &st) != 0 && errno == ENOENT) {
      data_ = defaults_;
      return {};
    }
    auto text = read_file(file_);
    if (!text)
      return fail(fmt::format("failed to read store {}: {}", file_.string(), text.error()));
    auto parsed = parse_json<Json>(*text);
    if (!parsed && parsed.error() == kJsonTooDeep) {
      return fail(fmt::format("store {} is {}", file_.string(), kJsonTooDeep));
    }
    if (!parsed || !parsed->is_object()) {
      return fail(fmt::format("store {} does not hold a JSON object", file_.string()));
    }
    data_ = std::move(*parsed);
    return {};
  }

  Status save_locked() {
    std::error_code ec;
    // The data folder holds the web view's storage too: one that is not there (never made, or gone
    // since start-up, which made it the user's alone) is made so. One that cannot be was reported
    // at start-up and is written to all the same, as the web view does.
    if (!fs::is_directory(folder_, ec)) (void)prepare_data_directory(folder_);
    fs::create_directories(file_.parent_path(), ec);
    if (ec) {
      return fail(
          fmt::format("failed to create the folder of store {}: {}", file_.string(), ec.message()));
    }
    // The page may keep secrets in a store: only the user reads a new file.
    auto written = write_file_atomic(file_, data_.dump(2) + "\n", WriteOptions{0600});
    if (!written) {
      return fail(fmt::format("failed to write store {}: {}", file_.string(), written.error()));
    }
    return {};
  }

  std::mutex mutex_;
  const fs::path folder_;
  const fs::path file_;
  const Json defaults_;
  const bool auto_save_;
  Json data_ = Json::object();
};

// The loaded stores by file, so that loading a file twice gives the same store.
struct Registry {
  std::mutex mutex;
  std::map<fs::path, uint32_t> ids;
};

std::string arg_error(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

Result<std::string> text_arg(const Json& payload, std::string_view command, const char* key) {
  if (!payload.is_object() || !payload.contains(key)) {
    return fail(arg_error(command, key, "missing required key"));
  }
  if (!payload[key].is_string()) return fail(arg_error(command, key, "expected a string"));
  return payload[key].get<std::string>();
}

// The data folder and the store file of a name the page gave: a relative path of plain
// components inside the data folder.
Result<StorePath> store_file(const PluginContext& context, std::string_view command,
                             const std::string& name) {
  const fs::path relative(name);
  bool plain = !name.empty() && name.find('\0') == std::string::npos && relative.is_relative();
  for (const fs::path& part : relative) {
    if (part.empty() || part == "." || part == "..") plain = false;
  }
  if (!plain || name.back() == '/') {
    return fail(arg_error(command, "path", fmt::format("not a store file name: {}", name)));
  }
  auto folder = data_directory(context.manifest);
  if (!folder) return fail("the application's data folder cannot be located");
  return StorePath{*folder, *folder / relative};
}

Result<std::shared_ptr<Store>> store_arg(const Json& payload, PluginContext& context,
                                         std::string_view command) {
  if (!payload.is_object() || !payload.contains("rid")) {
    return fail(arg_error(command, "rid", "missing required key"));
  }
  const Json& rid = payload["rid"];
  if (!rid.is_number_unsigned() || rid.get<uint64_t>() > UINT32_MAX) {
    return fail(arg_error(command, "rid", "expected a resource id"));
  }
  auto store = context.resources.get<Store>(rid.get<uint32_t>());
  if (!store) return fail(fmt::format("resource id {} is not a loaded store", rid.dump()));
  return store;
}

Reply status_reply(const Status& status) {
  if (!status) return fail(status.error());
  return Json(nullptr);
}

// An optional object member of an object: absent or null gives an empty object.
Result<Json> object_member(const Json& holder, const char* key, std::string_view command,
                           std::string_view shown) {
  if (!holder.contains(key) || holder[key].is_null()) return Json::object();
  if (!holder[key].is_object()) return fail(arg_error(command, shown, "expected an object"));
  return holder[key];
}

using StoreCommand = std::function<Reply(const Json&, PluginContext&, Store&)>;

// A command on a loaded store, named by the payload's `rid`.
PluginCommand on_store(std::string_view name, StoreCommand run) {
  return {name, Execution::Short,
          [name, run = std::move(run)](const Json& payload, PluginContext& context) -> Reply {
            auto store = store_arg(payload, context, name);
            if (!store) return fail(store.error());
            return run(payload, context, **store);
          }};
}

// A command that reads the payload's `key` of a loaded store.
PluginCommand on_key(std::string_view name,
                     std::function<Reply(const Json&, Store&, const std::string&)> run) {
  return on_store(
      name,
      [name, run = std::move(run)](const Json& payload, PluginContext&, Store& store) -> Reply {
        auto key = text_arg(payload, name, "key");
        if (!key) return fail(key.error());
        return run(payload, store, *key);
      });
}

}  // namespace

Plugin store_plugin() {
  auto registry = std::make_shared<Registry>();
  std::vector<PluginCommand> commands;

  // load {path, options?: {defaults?: object, autoSave?: boolean}} -> resource id. A file that
  // is already loaded gives its store again.
  commands.push_back(
      {"load", Execution::Short, [registry](const Json& payload, PluginContext& context) -> Reply {
         auto name = text_arg(payload, "load", "path");
         if (!name) return fail(name.error());
         auto file = store_file(context, "load", *name);
         if (!file) return fail(file.error());
         auto options = object_member(payload, "options", "load", "options");
         if (!options) return fail(options.error());
         auto defaults = object_member(*options, "defaults", "load", "options.defaults");
         if (!defaults) return fail(defaults.error());
         const Json auto_save = options->value("autoSave", Json(true));
         if (!auto_save.is_boolean() && !auto_save.is_null()) {
           return fail(arg_error("load", "options.autoSave", "expected a boolean"));
         }

         std::lock_guard lock(registry->mutex);
         if (auto it = registry->ids.find(file->file); it != registry->ids.end()) {
           if (context.resources.get<Store>(it->second)) return Json(it->second);
           registry->ids.erase(it);  // closed meanwhile
         }
         auto store = std::make_shared<Store>(*file, std::move(*defaults),
                                              auto_save.is_null() || auto_save.get<bool>());
         if (auto loaded = store->load(); !loaded) return fail(loaded.error());
         const uint32_t rid = context.resources.add(store);
         registry->ids[file->file] = rid;
         return Json(rid);
       }});

  // get_store {path} -> the resource id of the loaded store, or null.
  commands.push_back({"get_store", Execution::Short,
                      [registry](const Json& payload, PluginContext& context) -> Reply {
                        auto name = text_arg(payload, "get_store", "path");
                        if (!name) return fail(name.error());
                        auto file = store_file(context, "get_store", *name);
                        if (!file) return fail(file.error());
                        std::lock_guard lock(registry->mutex);
                        auto it = registry->ids.find(file->file);
                        if (it == registry->ids.end()) return Json(nullptr);
                        if (!context.resources.get<Store>(it->second)) {
                          registry->ids.erase(it);
                          return Json(nullptr);
                        }
                        return Json(it->second);
                      }});

  commands.push_back(on_key("set", [](const Json& payload, Store& store, const std::string& key) {
    if (!payload.contains("value"))
      return Reply(fail(arg_error("set", "value", "missing required key")));
    const Json value = payload["value"];
    return store.change([&](Json& data, bool& changed) {
      changed = true;
      data[key] = value;
      return Json(nullptr);
    });
  }));
  // get -> [value, true], or [null, false] when the key is not there.
  commands.push_back(on_key("get", [](const Json&, Store& store, const std::string& key) {
    return Reply(store.read([&](const Json& data) {
      auto it = data.find(key);
      return it == data.end() ? Json::array({nullptr, false}) : Json::array({*it, true});
    }));
  }));
  commands.push_back(on_key("has", [](const Json&, Store& store, const std::string& key) {
    return Reply(store.read([&](const Json& data) { return Json(data.contains(key)); }));
  }));
  // delete -> whether the key was there.
  commands.push_back(on_key("delete", [](const Json&, Store& store, const std::string& key) {
    return store.change([&](Json& data, bool& changed) {
      changed = data.erase(key) > 0;
      return Json(changed);
    });
  }));
  commands.push_back(on_store("clear", [](const Json&, PluginContext&, Store& store) {
    return store.change([](Json& data, bool& changed) {
      changed = !data.empty();
      data = Json::object();
      return Json(nullptr);
    });
  }));
  // reset: back to the defaults the store was loaded with.
  commands.push_back(on_store("reset", [](const Json&, PluginContext&, Store& store) {
    return status_reply(store.reset());
  }));
  commands.push_back(on_store("keys", [](const Json&, PluginContext&, Store& store) {
    return Reply(store.read([](const Json& data) {
      Json keys = Json::array();
      for (const auto& [key, value] : data.items()) keys.push_back(key);
      return keys;
    }));
  }));
  commands.push_back(on_store("values", [](const Json&, PluginContext&, Store& store) {
    return Reply(store.read([](const Json& data) {
      Json values = Json::array();
      for (const auto& [key, value] : data.items()) values.push_back(value);
      return values;
    }));
  }));
  commands.push_back(on_store("entries", [](const Json&, PluginContext&, Store& store) {
    return Reply(store.read([](const Json& data) {
      Json entries = Json::array();
      for (const auto& [key, value] : data.items()) entries.push_back(Json::array({key, value}));
      return entries;
    }));
  }));
  commands.push_back(on_store("length", [](const Json&, PluginContext&, Store& store) {
    return Reply(store.read([](const Json& data) { return Json(data.size()); }));
  }));
  // reload: the file's entries again, dropping what was not saved.
  commands.push_back(on_store("reload", [](const Json&, PluginContext&, Store& store) {
    return status_reply(store.reload());
  }));
  commands.push_back(on_store("save", [](const Json&, PluginContext&, Store& store) {
    return status_reply(store.save());
  }));
  return Plugin{"store", std::move(commands)};
}

}  // namespace corvel::framework
