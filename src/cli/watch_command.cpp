#include <iostream>
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "cli/handoff_commands.h"
#include "cli/stop_requests.h"
#include "cli/watch_session.h"
#include "server/auth_token.h"
#include "support/utils.h"

namespace pellora {

struct WatchCommand {
    CLI::App* app = nullptr;
    const CheckOptions* options = nullptr;
};

namespace {

// What a watch runs with, said once at its start.
std::string watching_line(const CheckInputs& inputs, const AppConfiguration& config,
                          const NotificationServerControl& control) {
    std::string line = "Watching box '" + inputs.box_name + "' on " + inputs.device_ip +
                       ": a check every " +
                       std::to_string(config.settings.auto_download_interval_minutes) + " min";
    if (control.is_running()) {
        line += " and on scan notifications (" + config.config.http_server_protocol + " port " +
                std::to_string(config.settings.http_server_port) + ")";
    } else if (notification_server_enabled(config)) {
        line += "; scan notifications are off: the server did not start (see above)";
    } else {
        line += "; scan notifications are off (settings.enable_scan_notification_server)";
    }
    return line + ". Automatic checks download from PERSONAL boxes only.";
}

nlohmann::ordered_json watching_json(const CheckInputs& inputs, const AppConfiguration& config,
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
            {"device", inputs.device_ip},
            {"box", inputs.box_name},
            {"interval_minutes", config.settings.auto_download_interval_minutes},
            {"notifications", std::move(notifications)}};
}

// `watch --json`: one object per line as each thing happens.
void report_events(CliFront& front, const Terminal& term) {
    const auto stamped = [](const char* event) {
        return nlohmann::ordered_json{{"event", event}, {"time", utc_timestamp()}};
    };
    front.on_saved = [&term, stamped](int check, const SavedDocument& d) {
        nlohmann::ordered_json e = stamped("saved");
        e["check"] = check;
        e.update(saved_json(d));
        term.event(e);
    };
    front.on_failed = [&term, stamped](int check, const FailedFile& f) {
        nlohmann::ordered_json e = stamped("failed");
        e["check"] = check;
        e.update(failure_json(f.name, f.failure));
        term.event(e);
    };
    front.on_message = [&term, stamped](const std::string& text) {
        nlohmann::ordered_json e = stamped("message");
        e["text"] = text;
        term.event(e);
    };
    front.on_report = [&term, stamped](const CheckOutcome& report) {
        if (refused_as_busy(report)) {
            return;
        }
        for (const HandoffResult& h : report.handoffs) {
            nlohmann::ordered_json e = stamped("handoff");
            e["check"] = report.check;
            e.update(handoff_json(h));
            term.event(e);
        }
        nlohmann::ordered_json e = stamped("check_ended");
        e["check"] = report.check;
        e["trigger"] = check_trigger_name(report.trigger);
        e["box"] = report.box;
        e["status"] = check_status_name(report.status);
        e["saved"] = report.saved.size();
        e["failed"] = report.failed.size();
        if (report.failure) {
            e["error"] = failure_json("", *report.failure);
        }
        term.event(e);
    };
}

int run_watch(const CheckOptions& o, const Logger& logger) {
    Prepared p = prepare(o, logger);
    AppConfiguration& config = p.prepared.config;
    config.settings.http_auth_token =
        ensure_auth_token_exists(p.as_stored, *p.prepared.manager, logger);

    // Days of output: each line on standard error says when.
    const Terminal term(terminal_style(o.quiet, true, true));
    CliFront front(false);
    if (o.json) {
        report_events(front, term);
    } else {
        show_as_it_happens(front, term);
    }
    const SignalTarget wake_on_signal(front.loop);
    WatchSession watch(front, config, p.inputs, p.folder, logger);
    front.hold_checks = [] { return stop_requested(); };
    // A run of days keeps nothing it has already said.
    watch.after_check = [&front] {
        front.saved.clear();
        front.failed.clear();
        front.errors.clear();
        front.messages.clear();
    };

    // The inputs were checked before the loop began; should they still be refused, the run
    // ends rather than idling with the service off.
    watch.start();
    if (o.json) {
        term.event(watching_json(p.inputs, config, watch.control));
    } else {
        term.note(watching_line(p.inputs, config, watch.control));
    }
    // A box it may not download from ends the run: every later check would be refused too.
    front.loop.run_until([&] {
        return stop_requested() || watch.stopped_itself() || !watch.box_not_allowed().empty();
    });

    watch.stop();
    finish_current_file(front, watch.service, term);
    watch.service.shutdown(std::chrono::seconds(5));
    const bool refused_box = !watch.box_not_allowed().empty();
    const int status = watch.stopped_itself() || refused_box ? EXIT_FAILED : EXIT_OK;
    if (o.json) {
        nlohmann::ordered_json e{{"event", "stopped"}, {"time", utc_timestamp()}};
        e["status"] = status;
        if (refused_box) {
            e["reason"] = watch.box_not_allowed();
        }
        term.event(e);
    } else if (refused_box) {
        term.failure("Stopped: " + watch.box_not_allowed());
    } else if (watch.stopped_itself()) {
        term.failure("Stopped: the check's inputs were refused.");
    }
    return status;
}

}  // namespace

std::shared_ptr<WatchCommand> add_watch_command(CLI::App& app, CheckOptions& o) {
    auto c = std::make_shared<WatchCommand>();
    c->app = app.add_subcommand("watch",
                                "Check periodically and on scan notifications until interrupted");
    add_check_inputs(c->app, o, true);
    c->options = &o;
    return c;
}

std::optional<int> run_watch_command(const WatchCommand& c, const Logger& logger) {
    return *c.app ? std::optional<int>(run_watch(*c.options, logger)) : std::nullopt;
}

}  // namespace pellora
