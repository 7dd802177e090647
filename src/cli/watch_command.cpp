/*
 * Keeps checking one or several boxes until a signal arrives, the service switches itself off, or
 * a box turns out not to be allowed. run_watch() settles the configuration and the list of boxes
 * first, then hangs output callbacks on a CliFront, builds a WatchSession on it and waits in the
 * front's loop. The callbacks write either JSON events or plain lines, and read front.current_box
 * when they are called, so one set serves every box. After the loop the parts are stopped in a
 * fixed order, and the exit status is worked out from what ended the wait.
 */
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <vector>

#include "cli/commands.h"
#include "cli/handoff_commands.h"
#include "cli/stop_requests.h"
#include "cli/watch_session.h"
#include "config/listen_address.h"
#include "config/pin_protection.h"
#include "config/startup.h"
#include "device/hp_device_api.h"
#include "i18n/translation_v2.h"
#include "server/auth_token.h"
#include "server/status_server.h"
#include "support/fs_util.h"
#include "support/utils.h"

namespace pellora {

struct WatchCommand {
    CLI::App* app = nullptr;
    const CheckOptions* options = nullptr;
};

namespace {

namespace fs = std::filesystem;

// What a watch runs with, said once at its start.
std::string watching_line(const BoxIdentity& box, const AppConfiguration& config,
                          const NotificationServerControl& control) {
    // Three cases: the server runs; it is enabled but not running, so its start failed; or it is
    // switched off. The first two can only be told apart after WatchSession::start().
    std::string notifications;
    if (control.is_running()) {
        notifications = tr(" and on scan notifications ({protocol} port {port})",
                           fmt::arg("protocol", config.config.http_server_protocol),
                           fmt::arg("port", config.settings.http_server_port));
    } else if (notification_server_enabled(config)) {
        notifications = _("; scan notifications are off: the server did not start (see above)");
    } else {
        notifications =
            _("; scan notifications are off (settings.enable_scan_notification_server)");
    }
    return tr(
        "Watching box '{box}' on {device}: a check every {minutes} min{notifications}. "
        "Automatic checks download from PERSONAL boxes only.",
        fmt::arg("box", box.box), fmt::arg("device", box.device),
        fmt::arg("minutes", config.settings.auto_download_interval_minutes),
        fmt::arg("notifications", notifications));
}

// Carries the same three cases as watching_line(), as keys: "on": true comes with protocol and
// port, "on": false with a reason instead.
nlohmann::ordered_json watching_json(const BoxIdentity& box, const std::string& folder,
                                     const AppConfiguration& config,
                                     const NotificationServerControl& control) {
    nlohmann::ordered_json notifications{{"on", control.is_running()}};
    if (control.is_running()) {
        notifications["protocol"] = config.config.http_server_protocol;
        notifications["port"] = config.settings.http_server_port;
    } else {
        notifications["reason"] =
            notification_server_enabled(config) ? "server_not_started" : "switched_off";
    }
    return {{"event", "watching"},
            {"time", utc_timestamp()},
            {"device", box.device},
            {"box", box.box},
            {"folder", folder},
            {"interval_minutes", config.settings.auto_download_interval_minutes},
            {"notifications", std::move(notifications)}};
}

// `watch --json`: one object per line as each thing happens.
void report_events(CliFront& front, const Terminal& term) {
    // Every event of a check names its box and device, whichever box it is.
    const auto stamped = [&front](const char* event) {
        // Built anew for each event, so time and box are those of the moment. The callbacks copy
        // this lambda, which is local, but hold `term` by reference; the terminal must outlive
        // them.
        return nlohmann::ordered_json{{"event", event},
                                      {"time", utc_timestamp()},
                                      {"device", front.current_box.device},
                                      {"box", front.current_box.box}};
    };
    front.on_saved = [&term, stamped](int check, const SavedDocument& d) {
        nlohmann::ordered_json e = stamped("saved");
        e["check"] = check;
        // update() merges the document's keys into the stamped object; a key with the same name as
        // a stamped one would replace it.
        e.update(saved_json(d));
        term.event(e);
    };
    front.on_failed = [&term, stamped](int check, const FailedFile& f) {
        nlohmann::ordered_json e = stamped("failed");
        e["check"] = check;
        e.update(failure_json(f.name, f.failure));
        term.event(e);
    };
    front.on_message = [&term](const std::string& text) {
        nlohmann::ordered_json e{{"event", "message"}, {"time", utc_timestamp()}};
        e["text"] = text;
        term.event(e);
    };
    front.on_report = [&term, stamped](const CheckOutcome& report) {
        // Such a report writes nothing, not even "check_ended", so a reader cannot count on one
        // closing event per report.
        if (refused_as_busy(report)) {
            return;
        }
        // Handoffs are written before "check_ended", which is thereby the last event this report
        // gives for its check number.
        for (const HandoffResult& h : report.handoffs) {
            nlohmann::ordered_json e = stamped("handoff");
            e["check"] = report.check;
            e.update(handoff_json(h));
            term.event(e);
        }
        nlohmann::ordered_json e = stamped("check_ended");
        e["check"] = report.check;
        e["trigger"] = check_trigger_name(report.trigger);
        e["status"] = check_status_name(report.status);
        e["saved"] = report.saved.size();
        e["failed"] = report.failed.size();
        if (report.failure) {
            e["error"] = failure_json("", *report.failure);
        }
        term.event(e);
    };
}

// The status listener `[settings] status_listen` asks for, or nothing when it is empty; a
// value that cannot be used is refused before anything starts.
std::optional<ListenAddress> status_address(const AppConfiguration& config) {
    if (config.settings.status_listen.empty()) {
        return std::nullopt;
    }
    std::string problem;
    auto address = parse_listen_address(config.settings.status_listen, problem);
    if (!address) {
        throw UsageError(tr("settings.status_listen: {}", problem));
    }
    return address;
}

// The plain lines when several boxes are watched: each names its box.
void show_boxes_as_it_happens(CliFront& front, const Terminal& term) {
    // Must come first: the three callbacks set below replace the ones it installed, and in the
    // other order the lines would lose their box. Whatever else it sets stays in force.
    show_as_it_happens(front, term);
    const auto label = [&front] {
        return tr("box '{box}' on {device}", fmt::arg("box", front.current_box.box),
                  fmt::arg("device", front.current_box.device));
    };
    front.on_saved = [&term, label](int, const SavedDocument& d) {
        term.result(tr("Saved {path} ({box})", fmt::arg("path", d.path), fmt::arg("box", label())));
    };
    front.on_failed = [&term, label](int, const FailedFile& f) {
        term.failure(label() + ": " + failed_file_line(f));
    };
    front.on_report = [&term, &front, label](const CheckOutcome& report) {
        // A failed handoff is shown even with -q, the others are notes that -q leaves out.
        for (const HandoffResult& h : report.handoffs) {
            if (h.outcome == HandoffResult::Outcome::failed) {
                term.failure(label() + ": " + handoff_line(h));
            } else {
                term.note(label() + ": " + handoff_line(h));
            }
        }
        if (report.failure && !refused_as_busy(report)) {
            term.failure(label() + ": " + with_remedy(*report.failure, front.current_box.box));
        }
    };
}

// The `[[watch]]` tables as boxes to watch, each with its PIN and folder; a table whose box
// cannot be checked (no PIN, say) refuses the run.
std::vector<WatchedBox> watched_boxes(const AppConfiguration& config, const Logger& logger) {
    std::vector<WatchedBox> boxes;
    for (const WatchConfig& w : config.watches) {
        WatchedBox b;
        b.config = w;
        const std::string device = normalize_device_address(w.device);
        b.inputs = {device, w.box, watched_box_pin(config, w, logger)};
        // The first table that fails ends the whole run with a UsageError, before any box is
        // watched. A PIN of nothing but blanks counts as missing.
        if (const auto problem =
                validate_check_inputs(b.inputs, config.config.enforce_pin_validation)) {
            // Its device and box are the table's own: what is wrong is its PIN.
            const std::string what = trim(b.inputs.pin).empty() ? _("no PIN") : problem->message;
            throw UsageError(
                tr("box '{box}' on {device} ([[watch]]): {problem} (store its PIN "
                   "with 'pellora-cli pin set --device {device} --box {box}')",
                   fmt::arg("box", w.box), fmt::arg("device", device), fmt::arg("problem", what)));
        }
        std::error_code ec;
        // Made absolute once, against the directory the command was started in: "scans" started in
        // /srv/box becomes /srv/box/scans.
        b.folder = path_to_utf8(fs::absolute(utf8_to_path(w.download_folder), ec));
        boxes.push_back(std::move(b));
    }
    return boxes;
}

int run_watch(const CheckOptions& o, const Logger& logger) {
    // With [[watch]] tables, [connection]'s box is one more box, watched when it can be.
    const bool has_tables = [&] {
        try {
            return !AppConfigManager(Config::APP_NAME, Config::CONFIG_FILE_NAME, logger,
                                     choose_config_path())
                        .load_config()
                        .watches.empty();
        } catch (const std::exception&) {
            // A configuration that cannot be loaded counts as having no tables here, so prepare()
            // is called as for a single box.
            return false;
        }
    }();
    Prepared p = prepare(o, logger, has_tables);
    AppConfiguration& config = p.prepared.config;
    const std::optional<ListenAddress> status_at = status_address(config);
    // The boxes share the session's configuration: what prepare took from a table for the
    // configured box is that table's alone, and its BoxWatch applies it.
    config.after_download = p.as_stored.after_download;
    config.settings.file_name_template = p.as_stored.settings.file_name_template;
    config.settings.subfolder_template = p.as_stored.settings.subfolder_template;
    std::vector<WatchedBox> boxes = watched_boxes(config, logger);
    // The configured box is watched on its own only if its inputs are usable and no table names
    // the same box. With two tables, one of them for that box, two boxes are watched and not
    // three; otherwise it would be checked twice.
    bool own_box = p.inputs_problem.empty();
    if (own_box) {
        for (const WatchedBox& b : boxes) {
            if (same_watched_box(b.inputs.device_ip, b.inputs.box_name, p.inputs.device_ip,
                                 p.inputs.box_name)) {
                own_box = false;  // the table's folder and actions count
            }
        }
    }
    // Unusable inputs for the configured box are fatal only without tables; with at least one, the
    // watch goes on with the tables' boxes alone.
    if (!own_box && boxes.empty()) {
        throw UsageError(p.inputs_problem.empty() ? _("no box to watch") : p.inputs_problem);
    }
    // The token is settled on the configuration as stored, then put into the one this run uses,
    // before the session that reads it is built.
    config.settings.http_auth_token =
        ensure_auth_token_exists(p.as_stored, *p.prepared.manager, logger);

    // Days of output: each line on standard error says when.
    const Terminal term(terminal_style(o.quiet, true, true));
    CliFront front(false);
    // One table without the configured box counts 1 and gets the plain lines without a box name;
    // one table plus the configured box counts 2 and gets the labelled ones.
    const bool several = boxes.size() + (own_box ? 1 : 0) > 1;
    if (o.json) {
        report_events(front, term);
    } else if (several) {
        show_boxes_as_it_happens(front, term);
    } else {
        show_as_it_happens(front, term);
    }
    // Made before the session, so a signal during the start already wakes the loop; declared after
    // the front, so it is gone before the loop it refers to.
    const SignalTarget wake_on_signal(front.loop);
    // Holds references to `front` and `config`, and must therefore stay declared after `p` and
    // `front`, so that it is destroyed first.
    WatchSession watch(front, config, p.inputs, p.folder, logger);
    if (!p.pin_file.empty()) {
        // Reads the file again at each call, so a PIN changed during a long run is picked up. The
        // path is copied into the lambda, and an error is thrown again with the name of the
        // setting in front.
        front.read_pin = [file = p.pin_file] {
            try {
                return std::string(trim(read_secret_file(file)));
            } catch (const SecretFileError& e) {
                throw SecretFileError(std::string("connection.pin_file: ") + e.what());
            }
        };
    }
    // Both this flag and the added boxes must be in place before watch.start(), which reads them.
    // The boxes are moved from here, so later code goes through watch.session.boxes().
    watch.session.set_front_box_watched(own_box);
    for (WatchedBox& b : boxes) {
        watch.session.add_box(std::move(b));
    }
    front.hold_checks = [] { return stop_requested(); };
    // A run of days keeps nothing it has already said.
    watch.after_check = [&front] {
        front.saved.clear();
        front.failed.clear();
        front.errors.clear();
        front.messages.clear();
    };

    // Declared after `watch`, so it is destroyed before the session whose health it shows. It
    // starts before watch.start(): an address it cannot listen on ends the run before any check is
    // made.
    std::unique_ptr<StatusServer> status_server;
    if (status_at) {
        const CheckStores& stores = watch.session.stores();
        status_server = std::make_unique<StatusServer>(
            *status_at,
            health_pages(watch.session.health(),
                         stores.history ? stores.history->file() : std::filesystem::path(), logger),
            logger);
        try {
            status_server->start();
        } catch (const std::exception& e) {
            term.failure(tr("The status listener cannot listen on {}: {}",
                            config.settings.status_listen, std::string(e.what())));
            return EXIT_FAILED;
        }
        term.note(tr("Status on http://{}/healthz and /metrics", config.settings.status_listen));
    }

    // The inputs were checked before the loop began; should they still be refused, the run
    // ends rather than idling with the service off.
    watch.start();
    // Used only after watch.start(), because what it says depends on whether the notification
    // server is running.
    const auto say_watching = [&](const BoxIdentity& box, const std::string& folder) {
        if (o.json) {
            term.event(watching_json(box, folder, config, watch.control));
        } else {
            term.note(watching_line(box, config, watch.control));
        }
    };
    if (own_box) {
        say_watching({p.inputs.device_ip, std::string(trim(p.inputs.box_name))}, p.folder);
    }
    for (const auto& b : watch.session.boxes()) {
        say_watching(b->identity(), b->box().folder);
    }
    // A box it may not download from ends the run: every later check would be refused too.
    front.loop.run_until([&] {
        // Signals and the session's two stop callbacks wake the loop after setting what is tested
        // here; a new reason to stop needs such a wake too, or it may go unnoticed until something
        // else happens.
        return stop_requested() || watch.stopped_itself() || !watch.box_not_allowed().empty();
    });

    // The notification server goes first, so it brings in no new check while the running ones are
    // given time to finish their files; only then is the session shut down.
    watch.stop();
    if (status_server) {
        status_server->stop();
    }
    finish_current_file(front, watch.services(), term);
    watch.session.shutdown(std::chrono::seconds(5));
    const bool refused_box = !watch.box_not_allowed().empty();
    // A stop by signal is the normal end of a watch and gives EXIT_OK, unlike `verify`, which
    // returns 128 + the number. A refusal gives EXIT_FAILED even if a signal came as well.
    const int status = watch.stopped_itself() || refused_box ? EXIT_FAILED : EXIT_OK;
    if (o.json) {
        nlohmann::ordered_json e{{"event", "stopped"}, {"time", utc_timestamp()}};
        e["status"] = status;
        // Only a box that is not allowed adds a "reason"; refused inputs show in the status alone.
        if (refused_box) {
            e["reason"] = watch.box_not_allowed();
        }
        term.event(e);
    } else if (refused_box) {
        term.failure(tr("Stopped: {}", watch.box_not_allowed()));
    } else if (watch.stopped_itself()) {
        term.failure(_("Stopped: the check's inputs were refused."));
    }
    return status;
}

}  // namespace

std::shared_ptr<WatchCommand> add_watch_command(CLI::App& app, CheckOptions& o) {
    auto c = std::make_shared<WatchCommand>();
    c->app = app.add_subcommand("watch",
                                "Check periodically and on scan notifications until interrupted");
    add_check_inputs(c->app, o, true);
    c->app->footer(
        "Exit status: 0 stopped by SIGINT or SIGTERM, 1 the check's inputs were refused, 2 a "
        "usage or configuration error.");
    c->options = &o;
    return c;
}

// Returns std::nullopt when `watch` was not given, so it must follow parsing. A UsageError from
// run_watch() passes through to the caller.
std::optional<int> run_watch_command(const WatchCommand& c, const Logger& logger) {
    return *c.app ? std::optional<int>(run_watch(*c.options, logger)) : std::nullopt;
}

}  // namespace pellora

namespace pellora {

// Gives callers outside this file the same run without a parsed `watch` subcommand; it blocks
// until the watch ends.
int run_watch_until_stopped(const CheckOptions& o, const Logger& logger) {
    return run_watch(o, logger);
}

}  // namespace pellora
