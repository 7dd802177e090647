#include "config/handoff_config.h"

#include <algorithm>
#include <stdexcept>

#include "config/toml_io.h"
#include "support/fs_util.h"
#include "support/utils.h"

namespace pellora {

namespace {

// The file's spelling of each kind, searched in both directions. A new kind needs a row here:
// without one it would be written out as "command" and its name refused on reading.
constexpr std::pair<HandoffKind, const char*> KINDS[] = {
    {HandoffKind::command, "command"}, {HandoffKind::ocr, "ocr"},
    {HandoffKind::copy_to, "copy_to"}, {HandoffKind::move_to, "move_to"},
    {HandoffKind::webdav, "webdav"},   {HandoffKind::paperless, "paperless"},
};

// The `{field}` names a text uses; `bad` gets an unclosed brace or a stray "}".
std::vector<std::string> fields_of(std::string_view text, bool& bad) {
    // "{{" and "}}" stand for literal braces and are stepped over as pairs, so "{{a}} {path}"
    // yields only "path". "{}" yields an empty name, which check_fields then reports as unknown.
    std::vector<std::string> out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '{') {
            if (i + 1 < text.size() && text[i + 1] == '{') {
                ++i;
                continue;
            }
            const std::size_t end = text.find('}', i);
            if (end == std::string_view::npos) {
                // With no closing brace the rest of the text cannot be divided into fields, so the
                // scan ends here with the names found so far. A stray "}" below only sets the
                // flag, and later fields are still collected.
                bad = true;
                return out;
            }
            out.emplace_back(text.substr(i + 1, end - i - 1));
            i = end;
        } else if (text[i] == '}') {
            if (i + 1 < text.size() && text[i + 1] == '}') {
                ++i;
                continue;
            }
            bad = true;
        }
    }
    return out;
}

void check_fields(const std::string& text, const char* what, HandoffProblemKind unknown,
                  HandoffProblemKind unmatched, std::vector<HandoffProblem>& problems) {
    bool bad = false;
    for (const std::string& f : fields_of(text, bad)) {
        if (std::find(std::begin(HANDOFF_FIELDS), std::end(HANDOFF_FIELDS), f) ==
            std::end(HANDOFF_FIELDS)) {
            problems.push_back(
                {unknown, f, std::string(what) + " uses the unknown field {" + f + "}"});
        }
    }
    if (bad) {
        problems.push_back(
            {unmatched, "",
             std::string(what) + " has an unmatched brace (write {{ or }} for one)"});
    }
}

bool is_web_url(const std::string& url) {
    return (url.rfind("https://", 0) == 0 && url.size() > 8) ||
           (url.rfind("http://", 0) == 0 && url.size() > 7);
}

template <typename T>
std::optional<T> get(const TomlTable& table, const char* key, std::vector<std::string>& problems,
                     std::vector<std::string>& asked) {
    asked.emplace_back(key);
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

HandoffAction read_action(const TomlTable& table, std::vector<std::string>& problems) {
    HandoffAction a;
    // The keys read below: any other key of the table is a mistake (a misspelt one would be
    // left out of what the action does).
    std::vector<std::string> asked;
    std::vector<std::string> kinds;
    for (const auto& [k, name] : KINDS) {
        kinds.emplace_back(name);
    }
    const auto kind = get<std::string>(table, "action", problems, asked);
    if (!kind) {
        problems.push_back(
            "'action' is missing (command, ocr, copy_to, move_to, webdav or "
            "paperless)");
    } else if (const auto k = handoff_kind_from(*kind)) {
        a.kind = *k;
    } else {
        const auto closest = nearest_name(*kind, kinds);
        problems.push_back("'" + escape_control_chars(*kind) + "' is no action " +
                           (closest ? "— did you mean " + *closest + "? " : std::string()) +
                           "(command, ocr, copy_to, move_to, webdav or paperless)");
    }
    a.enabled = get<bool>(table, "enabled", problems, asked).value_or(true);
    a.name = get<std::string>(table, "name", problems, asked).value_or("");
    a.command = get<std::vector<std::string>>(table, "command", problems, asked)
                    .value_or(std::vector<std::string>{});
    a.timeout_seconds = get<std::int64_t>(table, "timeout_seconds", problems, asked)
                            .value_or(a.kind == HandoffKind::ocr ? 600 : 120);
    a.replaces_file = get<bool>(table, "replaces_file", problems, asked).value_or(false);
    a.language = get<std::string>(table, "language", problems, asked).value_or("eng+kor");
    a.folder = get<std::string>(table, "folder", problems, asked).value_or("");
    a.url = get<std::string>(table, "url", problems, asked).value_or("");
    a.username = get<std::string>(table, "username", problems, asked).value_or("");
    a.trust_on_first_use = get<bool>(table, "trust_on_first_use", problems, asked).value_or(false);
    a.title = get<std::string>(table, "title", problems, asked).value_or("");
    a.tags = get<std::vector<std::int64_t>>(table, "tags", problems, asked)
                 .value_or(std::vector<std::int64_t>{});
    if (const char* key = handoff_secret_file_key(a.kind); *key != '\0') {
        a.secret_file = get<std::string>(table, key, problems, asked).value_or("");
        a.secret_encrypted =
            get<std::string>(table, handoff_secret_encrypted_key(a.kind), problems, asked)
                .value_or("");
    }
    for (const auto& [key, value] : table) {
        if (std::find(asked.begin(), asked.end(), key) == asked.end()) {
            const auto closest = nearest_name(key, asked);
            problems.push_back("unknown key '" + escape_control_chars(key) + "'" +
                               (closest ? " — did you mean " + *closest + "?" : std::string()));
        }
    }
    return a;
}

}  // namespace

const char* handoff_kind_name(HandoffKind kind) {
    for (const auto& [k, name] : KINDS) {
        if (k == kind) {
            return name;
        }
    }
    // Reached only for a value without a row in KINDS; the fallback is the same kind a fresh
    // HandoffAction has.
    return "command";
}

std::optional<HandoffKind> handoff_kind_from(std::string_view name) {
    for (const auto& [k, text] : KINDS) {
        if (name == text) {
            return k;
        }
    }
    return std::nullopt;
}

// An unnamed command is labelled by its program alone, without arguments: {"lpr", "{path}"}
// becomes "command lpr". An ocr action has nothing to add and stays "ocr".
std::string handoff_label(const HandoffAction& a) {
    if (!a.name.empty()) {
        return a.name;
    }
    std::string label = handoff_kind_name(a.kind);
    switch (a.kind) {
        case HandoffKind::command:
            if (!a.command.empty()) {
                label += " " + a.command.front();
            }
            break;
        case HandoffKind::ocr:
            break;
        case HandoffKind::copy_to:
        case HandoffKind::move_to:
            label += " " + a.folder;
            break;
        case HandoffKind::webdav:
        case HandoffKind::paperless:
            label += " " + a.url;
            break;
    }
    return label;
}

std::vector<HandoffProblem> handoff_problems(const HandoffAction& a) {
    using K = HandoffProblemKind;
    std::vector<HandoffProblem> problems;
    switch (a.kind) {
        case HandoffKind::command:
            if (a.command.empty() || a.command.front().empty()) {
                problems.push_back({K::command_missing, "",
                                    "'command' needs the program and its arguments, e.g. "
                                    "[\"lpr\", \"{path}\"]"});
            }
            for (const std::string& arg : a.command) {
                check_fields(arg, "the command", K::unknown_field_in_command,
                             K::unmatched_brace_in_command, problems);
            }
            if (a.replaces_file &&
                std::none_of(a.command.begin(), a.command.end(), [](const std::string& arg) {
                    return arg.find("{output}") != std::string::npos;
                })) {
                problems.push_back({K::replaces_without_output, "",
                                    "'replaces_file' needs {output} among the command's "
                                    "arguments"});
            }
            break;
        case HandoffKind::ocr:
            if (a.language.empty() ||
                a.language.find_first_not_of("abcdefghijklmnopqrstuvwxyz_+") != std::string::npos) {
                problems.push_back({K::bad_language, "",
                                    "'language' takes tesseract's language codes, e.g. "
                                    "\"eng+kor\""});
            }
            break;
        case HandoffKind::copy_to:
        case HandoffKind::move_to:
            if (a.folder.empty() || !utf8_to_path(a.folder).is_absolute()) {
                problems.push_back({K::folder_not_full_path, "", "'folder' needs a full path"});
            }
            break;
        case HandoffKind::webdav:
            if (!is_web_url(a.url)) {
                problems.push_back(
                    {K::url_not_web, "", "'url' needs an https:// (or http://) address"});
            }
            if (a.username.empty()) {
                problems.push_back({K::username_missing, "", "'username' is missing"});
            }
            break;
        case HandoffKind::paperless:
            if (!is_web_url(a.url)) {
                problems.push_back(
                    {K::url_not_web, "", "'url' needs the server's https:// (or http://) address"});
            }
            check_fields(a.title, "the title", K::unknown_field_in_title,
                         K::unmatched_brace_in_title, problems);
            break;
    }
    if (a.timeout_seconds < 1 || a.timeout_seconds > 86400) {
        problems.push_back(
            {K::timeout_out_of_range, "", "'timeout_seconds' must be from 1 to 86400"});
    }
    return problems;
}

std::vector<std::string> handoff_action_problems(const HandoffAction& a) {
    std::vector<std::string> texts;
    for (HandoffProblem& p : handoff_problems(a)) {
        texts.push_back(std::move(p.text));
    }
    return texts;
}

AfterDownload read_after_download(const TomlValue& document) {
    AfterDownload out;
    if (!document.is_table()) {
        // A document that is no table, or one without the key, means no actions and is not a
        // problem.
        return out;
    }
    const TomlTable& root = document.as_table();
    const auto it = root.find("after_download");
    if (it == root.end()) {
        return out;
    }
    if (!it->second.is_array()) {
        out.problems.push_back("after_download: write each action as an [[after_download]] table");
        return out;
    }
    int n = 0;
    for (const TomlValue& element : it->second.as_array()) {
        // Counted before the table check, so the numbers start at 1 and follow positions in the
        // file: if the second element is not a table, the third is still reported as #3.
        ++n;
        if (!element.is_table()) {
            out.problems.push_back("after_download #" + std::to_string(n) + ": not a table");
            continue;
        }
        std::vector<std::string> problems;
        HandoffAction action = read_action(element.as_table(), problems);
        // The values are judged only when every key could be read; otherwise defaults standing in
        // for unreadable keys would draw misleading follow-up complaints. An action that reads
        // well but breaks a rule keeps its enabled flag, so that flag alone does not tell whether
        // it can run.
        if (problems.empty()) {
            for (const std::string& p : handoff_action_problems(action)) {
                problems.push_back(p);
            }
        } else {
            // What the table meant is unclear: it is kept, said, and never run.
            action.enabled = false;
        }
        for (const std::string& p : problems) {
            out.problems.push_back("after_download #" + std::to_string(n) + ": " + p);
        }
        out.actions.push_back(std::move(action));
    }
    return out;
}

TomlValue after_download_to_toml(const std::vector<HandoffAction>& actions) {
    TomlValue::array_type array;
    const HandoffAction defaults;
    for (const HandoffAction& a : actions) {
        TomlTable t;
        t["action"] = handoff_kind_name(a.kind);
        if (!a.name.empty()) {
            t["name"] = a.name;
        }
        if (!a.enabled) {
            t["enabled"] = false;
        }
        if (!a.command.empty()) {
            TomlValue::array_type args;
            for (const std::string& arg : a.command) {
                args.emplace_back(arg);
            }
            t["command"] = TomlValue(std::move(args));
        }
        if (a.timeout_seconds != (a.kind == HandoffKind::ocr ? 600 : 120)) {
            t["timeout_seconds"] = a.timeout_seconds;
        }
        if (a.replaces_file) {
            t["replaces_file"] = true;
        }
        if (a.kind == HandoffKind::ocr && a.language != defaults.language) {
            t["language"] = a.language;
        }
        for (const auto& [key, value] :
             {std::pair<const char*, const std::string*>{"folder", &a.folder},
              {"url", &a.url},
              {"username", &a.username},
              {"title", &a.title}}) {
            if (!value->empty()) {
                t[key] = *value;
            }
        }
        if (a.trust_on_first_use) {
            t["trust_on_first_use"] = true;
        }
        if (!a.secret_file.empty()) {
            t[handoff_secret_file_key(a.kind)] = a.secret_file;
        }
        if (!a.secret_encrypted.empty()) {
            t[handoff_secret_encrypted_key(a.kind)] = a.secret_encrypted;
        }
        if (!a.tags.empty()) {
            TomlValue::array_type tags;
            for (std::int64_t tag : a.tags) {
                tags.emplace_back(tag);
            }
            t["tags"] = TomlValue(std::move(tags));
        }
        array.emplace_back(std::move(t));
    }
    return TomlValue(std::move(array));
}

std::string handoff_secret_account(const HandoffAction& a) {
    switch (a.kind) {
        case HandoffKind::webdav:
            return "webdav:" + a.username + "@" + a.url;
        case HandoffKind::paperless:
            return "paperless:" + a.url;
        default:
            return "";
    }
}

const char* handoff_secret_file_key(HandoffKind kind) {
    switch (kind) {
        case HandoffKind::webdav:
            return "password_file";
        case HandoffKind::paperless:
            return "token_file";
        default:
            return "";
    }
}

const char* handoff_secret_encrypted_key(HandoffKind kind) {
    switch (kind) {
        case HandoffKind::webdav:
            return "password_encrypted";
        case HandoffKind::paperless:
            return "token_encrypted";
        default:
            return "";
    }
}

}  // namespace pellora
