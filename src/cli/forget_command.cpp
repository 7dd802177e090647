#include "cli/forget_command.h"

#include "cli/cli_common.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "config/config.h"
#include "config/startup.h"
#include "config/toml_io.h"
#include "download/history.h"
#include "i18n/translation_v2.h"
#include "support/fs_util.h"
#include "support/platform/credential_store.h"
#include "support/platform/system.h"
#include "support/platform/terminal.h"
#include "support/utils.h"

namespace fs = std::filesystem;

namespace pellora {

struct ForgetCommand {
    CLI::App* forget = nullptr;
    bool all = false;
    bool yes = false;
};

namespace {

constexpr int FORGET_OK = 0;
constexpr int FORGET_INCOMPLETE = 1;
constexpr int FORGET_USAGE = 2;

// The log file the configuration names (relative to the data folder, as start-up reads it);
// the default one when the file is missing or cannot be read.
fs::path configured_log_file(const fs::path& config_file, const fs::path& data_folder) {
    std::string name = "pellora.log";
    std::error_code ec;
    if (fs::exists(config_file, ec)) {
        try {
            name = AppConfiguration::from_dict(
                       parse_toml(read_file_bytes(config_file), path_to_utf8(config_file)))
                       .config.log_file_path;
        } catch (const std::exception&) {
            // A file that cannot be read names no other log.
        }
    }
    const fs::path path = utf8_to_path(name);
    return path.is_absolute() ? path : data_folder / path;
}

// "name" itself, or "name" followed by what the program adds to it in `suffixes`: exactly, or
// (for an entry ending in '*') as a prefix; "#" stands for digits (a rotated log's number).
bool is_family_member(const std::string& file, const std::string& name,
                      const std::vector<std::string>& suffixes) {
    if (file == name) {
        return true;
    }
    if (!file.starts_with(name)) {
        return false;
    }
    const std::string rest = file.substr(name.size());
    for (const std::string& s : suffixes) {
        if (s == "#" ? rest.size() > 1 && rest[0] == '.' && is_ascii_digits(rest.substr(1))
            : s.ends_with('*') ? rest.starts_with(s.substr(0, s.size() - 1))
                               : rest == s) {
            return true;
        }
    }
    return false;
}

// Every file Pellora keeps for the user, as far as it is there: the configuration and the
// installer's options beside it, the history (its journal files and damaged copies moved
// aside), the known device and server keys, the {seq} counter, the log and its rotated copies.
// Nothing else: a download folder inside the data folder keeps its documents.
std::vector<fs::path> stored_files(const fs::path& config_file, const fs::path& data_folder) {
    struct Family {
        fs::path folder;
        std::string name;
        std::vector<std::string> suffixes;
    };
    const fs::path log = configured_log_file(config_file, data_folder);
    const fs::path history = history_file();
    const std::vector<Family> families = {
        {config_file.parent_path(), path_to_utf8(config_file.filename()), {".lock"}},
        {config_file.parent_path(), "install_options.ini", {}},
        {history.parent_path(),
         path_to_utf8(history.filename()),
         {"-wal", "-shm", "-journal", ".lock", ".broken-*"}},
        {data_folder, "known_devices", {}},
        {data_folder, "known_servers", {}},
        {data_folder, "name_sequence", {}},
        {log.parent_path(), path_to_utf8(log.filename()), {"#", ".rotating"}},
    };
    std::vector<fs::path> found;
    for (const Family& f : families) {
        if (f.folder.empty() || f.name.empty()) {
            continue;
        }
        std::error_code ec;
        for (fs::directory_iterator it(f.folder, ec); !ec && it != fs::directory_iterator();
             it.increment(ec)) {
            std::error_code type_ec;
            const fs::file_type type = it->symlink_status(type_ec).type();
            if ((type == fs::file_type::regular || type == fs::file_type::symlink) &&
                is_family_member(path_to_utf8(it->path().filename()), f.name, f.suffixes)) {
                found.push_back(it->path());
            }
        }
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

// Removes every entry of the credential store under the program's name; the failures counted.
int forget_secrets(bool& removed_any) {
    int problems = 0;
    const std::unique_ptr<CredentialStore> store = make_system_credential_store();
    std::vector<std::string> accounts;
    try {
        accounts = store->accounts(Config::APP_NAME);
    } catch (const std::exception& e) {
        std::cerr << "pellora-cli: "
                  << tr("the credential store cannot be searched, so its entries stay: {}",
                        std::string(e.what()))
                  << std::endl;
        return 1;
    }
    for (const std::string& account : accounts) {
        try {
            store->remove(Config::APP_NAME, account);
            std::cout << tr("Removed from the credential store: {}", escape_control_chars(account))
                      << std::endl;
            removed_any = true;
        } catch (const std::exception& e) {
            std::cerr << "pellora-cli: "
                      << tr("the credential store kept {}: {}", escape_control_chars(account),
                            std::string(e.what()))
                      << std::endl;
            ++problems;
        }
    }
    return problems;
}

int forget_files(bool& removed_any) {
    int problems = 0;
    const fs::path data_folder = programdata_folder(Config::APP_NAME);
    const fs::path config_file = utf8_to_path(choose_config_path());
    // The run's own log file is open: closed first, so that it can go too (Windows refuses to
    // remove an open file).
    LoggingOptions console_only;
    console_only.console_on_stderr = true;
    console_only.console_log_level = "CRITICAL";
    setup_app_logging(console_only);
    for (const fs::path& file : stored_files(config_file, data_folder)) {
        std::error_code ec;
        if (fs::remove(file, ec)) {
            std::cout << tr("Removed {}", path_to_utf8(file)) << std::endl;
            removed_any = true;
        } else if (ec) {
            std::cerr << "pellora-cli: "
                      << tr("cannot remove {}: {}", path_to_utf8(file), ec.message()) << std::endl;
            ++problems;
        }
    }
    // The data folder goes only when nothing else is left in it.
    std::error_code ec;
    if (fs::is_directory(data_folder, ec)) {
        if (fs::is_empty(data_folder, ec) && fs::remove(data_folder, ec)) {
            std::cout << tr("Removed {}", path_to_utf8(data_folder)) << std::endl;
            removed_any = true;
        } else {
            std::cerr << "pellora-cli: "
                      << tr("{} stays: it holds files Pellora did not make there",
                            path_to_utf8(data_folder))
                      << std::endl;
        }
    }
    return problems;
}

}  // namespace

std::shared_ptr<ForgetCommand> add_forget_command(CLI::App& app) {
    auto c = std::make_shared<ForgetCommand>();
    c->forget = app.add_subcommand(
        "forget",
        "Remove every PIN and password Pellora stored in the credential store (with --all also "
        "its configuration, download history and logs)");
    c->forget->add_flag("--all", c->all,
                        "Also remove the configuration file, the download history, the logs "
                        "and the trusted keys, then the data folder when it is empty");
    c->forget->add_flag("--yes", c->yes, "Remove without asking");
    c->forget->footer(
        "Downloaded documents are never removed. Prints each thing it removed. Asks on the "
        "terminal first; without a terminal, --yes is needed.\n"
        "Example (what the Windows uninstaller runs): pellora-cli forget --all --yes\n"
        "Exit status: 0 all of it is gone (or nothing was stored), 1 something could not be "
        "removed, 2 no terminal to ask and no --yes.");
    return c;
}

std::optional<int> run_forget_command(ForgetCommand& c, const Logger& /*logger*/) {
    if (!*c.forget) {
        return std::nullopt;
    }
    if (!c.yes) {
        if (!stdin_is_terminal()) {
            std::cerr << "pellora-cli: "
                      << _("no terminal to ask on: run it again with --yes to remove what Pellora "
                           "stored")
                      << std::endl;
            return FORGET_USAGE;
        }
        if (!confirmed_on_terminal(
                c.all ? _("Remove every PIN and password Pellora stored, its configuration, "
                          "download history and logs? [y/N] ")
                      : _("Remove every PIN and password Pellora stored? [y/N] "))) {
            std::cerr << _("Nothing removed.") << std::endl;
            return FORGET_INCOMPLETE;
        }
    }
    bool removed_any = false;
    int problems = forget_secrets(removed_any);
    if (c.all) {
        problems += forget_files(removed_any);
    }
    if (!removed_any && problems == 0) {
        std::cout << _("Nothing stored was found.") << std::endl;
    }
    return problems == 0 ? FORGET_OK : FORGET_INCOMPLETE;
}

}  // namespace pellora
