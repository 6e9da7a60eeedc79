// Self-update: ask the update feed whether a newer version exists, download it with progress
// messages, test its minisign signature with the manifest's public key and replace the running
// executable with the one file of the update archive.
#include "framework/plugins/updater.h"

#include <fmt/format.h>

#include "framework/plugins/plugins.h"
#include "framework/plugins/updater_internal.h"

namespace corvel::framework {
namespace {

using self_update::PendingUpdate;
using self_update::read_id;
using self_update::UpdateBytes;

// Reads the public key from the manifest's "updater" settings and tests the signature before
// anything else. An unsigned or altered archive is therefore never unpacked, and the target is
// never resolved or touched. Only after extraction succeeds is the target path asked for and
// replaced.
Status install_bytes(const PendingUpdate& update, const std::string& bytes,
                     const PluginContext& context, const InstallTarget& target) {
  const auto& updater = context.manifest.plugins.contains("updater")
                            ? context.manifest.plugins["updater"]
                            : nlohmann::ordered_json();
  if (!updater.is_object() || !updater.contains("pubkey") || !updater["pubkey"].is_string()) {
    return fail("No update public key is configured");
  }
  if (auto ok = verify_minisign(bytes, update.signature, updater["pubkey"].get<std::string>());
      !ok) {
    return ok;
  }
  auto binary = extract_update_binary(bytes, self_update::archive_name(update.url));
  if (!binary) return fail(binary.error());
  auto path = target();
  if (!path) return fail(path.error());
  return replace_file_atomically(*path, *binary);
}

// Installs an update fetched earlier by "download": "updateRid" names the PendingUpdate from
// "check", and "bytesRid" names the UpdateBytes. The bytes resource is closed only after a
// successful install, so after a failure the same id can be installed again. The PendingUpdate
// stays in the table either way.
Reply install_with(const Json& payload, PluginContext& context, const InstallTarget& target) {
  auto update_rid = read_id(payload, "updateRid");
  if (!update_rid) return fail(update_rid.error());
  auto bytes_rid = read_id(payload, "bytesRid");
  if (!bytes_rid) return fail(bytes_rid.error());
  auto update = context.resources.get<PendingUpdate>(*update_rid);
  if (!update) return fail("invalid update id");
  auto bytes = context.resources.get<UpdateBytes>(*bytes_rid);
  if (!bytes) return fail("invalid update bytes id");
  if (auto ok = install_bytes(*update, bytes->data, context, target); !ok) return fail(ok.error());
  context.resources.close(*bytes_rid);
  return Json(nullptr);
}

Reply download_and_install_with(const Json& payload, PluginContext& context,
                                const InstallTarget& target) {
  auto bytes_rid = self_update::download_update(payload, context);
  if (!bytes_rid) return fail(bytes_rid.error());
  // download_update stores the bytes as a new resource, and take removes them again at once. The
  // bytes therefore leave the table whether or not the install succeeds.
  auto bytes = context.resources.take(*bytes_rid);
  // read_id cannot fail here, because download_update has already returned an error for a bad
  // "rid".
  auto update = context.resources.get<PendingUpdate>(*read_id(payload, "rid"));
  const auto* data = dynamic_cast<UpdateBytes*>(bytes.get());
  if (!update || data == nullptr) return fail("invalid update id");
  if (auto ok = install_bytes(*update, data->data, context, target); !ok) return fail(ok.error());
  return Json(nullptr);
}

}  // namespace

Plugin updater_plugin_for(InstallTarget target) {
  // All four commands run as Execution::Long. "install" and "download_and_install" copy target
  // into their lambdas, so both use the target given here.
  return Plugin{"updater",
                {{"check", Execution::Long, self_update::check},
                 {"download", Execution::Long, self_update::download},
                 {"install", Execution::Long,
                  [target](const Json& payload, PluginContext& context) {
                    return install_with(payload, context, target);
                  }},
                 {"download_and_install", Execution::Long,
                  [target](const Json& payload, PluginContext& context) {
                    return download_and_install_with(payload, context, target);
                  }}}};
}

Plugin updater_plugin() {
  return updater_plugin_for(self_update::running_executable);
}

}  // namespace corvel::framework
