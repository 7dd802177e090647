#pragma once
// The boxes a service watches besides [connection]'s: the `[[watch]]` tables of the
// configuration file, each a device, a box, its download folder, optional name templates and
// which `[[after_download]]` actions run for it.
#include <optional>
#include <string>
#include <vector>

#include "config/handoff_config.h"
#include "config/toml_fwd.h"

namespace pellora {

struct WatchConfig {
    std::string device;  // as the file writes it (an address or host name, maybe with :port)
    std::string box;
    std::string download_folder;
    // The [settings] templates when not given.
    std::optional<std::string> file_name_template;
    std::optional<std::string> subfolder_template;
    // The names (or labels) of the [[after_download]] actions that run for this box; not given:
    // every enabled action; empty: none.
    std::optional<std::vector<std::string>> actions;
    // A file the box's PIN is read from (a relative path as resolve_secret_file finds it); empty:
    // the PIN stored for the device and box.
    std::string pin_file;
};

struct Watches {
    std::vector<WatchConfig> watches;   // the usable tables, in file order
    std::vector<std::string> problems;  // "watch #N: what"; a table with one is not watched
};

// The `watch` value of a configuration document (an array of tables), read leniently as
// `[[after_download]]` is: missing device, box or folder, a template that cannot be used, an
// action name no `[[after_download]]` table has, or the same device and box twice are said,
// and such a table is left out. `actions` are the file's `[[after_download]]` tables.
Watches read_watches(const TomlValue& document, const std::vector<HandoffAction>& actions);

// Whether `a` and `b` name the same device (case and surrounding blanks aside) and box.
bool same_watched_box(const std::string& device_a, const std::string& box_a,
                      const std::string& device_b, const std::string& box_b);

// `actions` as this box runs them: every one keeps its place (a retry finds an action by place
// and label), those the table does not name are switched off.
std::vector<HandoffAction> actions_for_watch(const WatchConfig& watch,
                                             std::vector<HandoffAction> actions);

}  // namespace pellora
