// The plugins the application registers, in their registration order.
#pragma once

#include "framework/ipc.h"

namespace corvel::framework {

Plugin shell_plugin();
Plugin dialog_plugin();
Plugin store_plugin();
Plugin http_plugin();
Plugin updater_plugin();
Plugin process_plugin();
Plugin clipboard_manager_plugin();

}  // namespace corvel::framework
