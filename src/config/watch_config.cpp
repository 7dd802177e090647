/*
 * Reads the watched boxes from a parsed document, checks them, and narrows the hand-off actions
 * for one box. Reading never stops at the first mistake: problems are collected as numbered
 * messages beside the entries that passed, and an entry with any problem is left out whole. Action
 * names are compared by label both when an entry is checked and when its actions are later picked,
 * so a name accepted here is also found there if the same list is passed.
 */
#include "config/watch_config.h"

#include <algorithm>

#include "config/name_rules.h"
#include "config/toml_io.h"
#include "support/utils.h"

namespace pellora {

namespace {

// Separates two cases that both return nullopt: a missing key is silent, since some keys are
// optional, while a value of the wrong type also adds a message. That message alone is enough to
// reject the entry.
template <typename T>
std::optional<T> watch_value(const TomlTable& table, const char* key,
                             std::vector<std::string>& problems) {
    const auto it = table.find(key);
    if (it == table.end()) {
        return std::nullopt;
    }
    try {
        return toml::get<T>(it->second);
    } catch (const std::exception&) {
        problems.push_back(std::string("'") + key + "' has the wrong type");
        return std::nullopt;
    }
}

bool names_action(const std::vector<HandoffAction>& actions, const std::string& name) {
    return std::any_of(actions.begin(), actions.end(),
                       [&](const HandoffAction& a) { return handoff_label(a) == name; });
}

}  // namespace

// The printer's address ignores ASCII case and the box name does not: "Printer1" and " printer1 "
// are the same device, but "Scan" and "scan" are two boxes.
bool same_watched_box(const std::string& device_a, const std::string& box_a,
                      const std::string& device_b, const std::string& box_b) {
    return ascii_lower(trim(device_a)) == ascii_lower(trim(device_b)) && trim(box_a) == trim(box_b);
}

Watches read_watches(const TomlValue& document, const std::vector<HandoffAction>& actions) {
    Watches out;
    if (!document.is_table()) {
        return out;
    }
    const TomlTable& root = document.as_table();
    const auto it = root.find("watch");
    if (it == root.end()) {
        return out;
    }
    // A single [watch] table arrives here as a table, not an array, and gets this hint.
    if (!it->second.is_array()) {
        out.problems.push_back("watch: write each watched box as a [[watch]] table");
        return out;
    }
    // Runs parallel to out.watches. If table 2 of 3 is rejected it holds 1 and 3, so a message can
    // name the position in the file instead of the index in the list.
    std::vector<std::size_t> numbers;  // of the tables kept, for the duplicate's message
    std::size_t n = 0;
    for (const TomlValue& element : it->second.as_array()) {
        // Counted before any check, so rejected tables use up a number too.
        ++n;
        const std::string where = "watch #" + std::to_string(n) + ": ";
        if (!element.is_table()) {
            out.problems.push_back(where + "not a table");
            continue;
        }
        const TomlTable& table = element.as_table();
        std::vector<std::string> problems;
        WatchConfig w;
        w.device =
            std::string(trim(watch_value<std::string>(table, "device", problems).value_or("")));
        w.box = std::string(trim(watch_value<std::string>(table, "box", problems).value_or("")));
        w.download_folder =
            watch_value<std::string>(table, "download_folder", problems).value_or("");
        // These stay optional, unlike the texts above: an absent value remains distinct from an
        // empty one, and for `actions` the two have different effects in actions_for_watch.
        w.file_name_template = watch_value<std::string>(table, "file_name_template", problems);
        w.subfolder_template = watch_value<std::string>(table, "subfolder_template", problems);
        w.actions = watch_value<std::vector<std::string>>(table, "actions", problems);
        w.pin_file = watch_value<std::string>(table, "pin_file", problems).value_or("");
        // A misspelt key is reported, and the table rejected, because ignoring it would silently
        // drop the setting it was meant to change.
        for (const auto& entry : table) {
            // A plain reference: a lambda may not capture a structured binding before C++20's
            // relaxation, which clang does not have yet.
            const std::string& key = entry.first;
            static constexpr const char* KNOWN[] = {
                "device",  "box",     "download_folder", "file_name_template", "subfolder_template",
                "actions", "pin_file"};
            if (std::none_of(std::begin(KNOWN), std::end(KNOWN),
                             [&](const char* k) { return key == k; })) {
                problems.push_back("'" + key + "' is no key of a [[watch]] table");
            }
        }
        if (w.device.empty()) {
            problems.push_back("'device' is missing (the printer's address)");
        }
        if (w.box.empty()) {
            problems.push_back("'box' is missing (the scan box's name)");
        }
        // Trimmed for the test alone; the folder is stored as written.
        if (trim(w.download_folder).empty()) {
            problems.push_back("'download_folder' is missing");
        }
        if (w.file_name_template) {
            if (auto p = file_name_template_problem(*w.file_name_template)) {
                problems.push_back(*p);
            }
        }
        if (w.subfolder_template) {
            if (auto p = subfolder_template_problem(*w.subfolder_template)) {
                problems.push_back(*p);
            }
        }
        if (w.actions) {
            // An empty list passes, as there is no name to look up.
            for (const std::string& name : *w.actions) {
                if (!names_action(actions, name)) {
                    problems.push_back("'" + name + "' names no [[after_download]] action");
                }
            }
        }
        // Compared with accepted entries only, so the first valid entry for a box wins and a
        // rejected one does not block a later correct one.
        if (problems.empty()) {
            for (std::size_t i = 0; i < out.watches.size(); ++i) {
                const WatchConfig& other = out.watches[i];
                if (same_watched_box(other.device, other.box, w.device, w.box)) {
                    problems.push_back("box '" + w.box + "' on " + w.device +
                                       " is watched by watch #" + std::to_string(numbers[i]) +
                                       " already");
                    break;
                }
            }
        }
        for (const std::string& p : problems) {
            out.problems.push_back(where + p);
        }
        if (problems.empty()) {
            // `w` is moved from here and must not be read afterwards; the message loop above uses
            // `problems`, not `w`.
            out.watches.push_back(std::move(w));
            numbers.push_back(n);
        }
    }
    return out;
}

// Works on its own copy of the list and returns it at full length and in the same order. Without
// an `actions` key it comes back unchanged; with an empty list each action is switched off.
std::vector<HandoffAction> actions_for_watch(const WatchConfig& watch,
                                             std::vector<HandoffAction> actions) {
    if (!watch.actions) {
        return actions;
    }
    for (HandoffAction& a : actions) {
        const std::string label = handoff_label(a);
        if (std::find(watch.actions->begin(), watch.actions->end(), label) ==
            watch.actions->end()) {
            // Only ever switches off. With A and B enabled and a list naming B, A is disabled; an
            // action already disabled stays so even when the list names it.
            a.enabled = false;
        }
    }
    return actions;
}

}  // namespace pellora
