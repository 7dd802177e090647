/*
 * Asks the box for the names of its waiting documents and prints them without downloading. The
 * service delivers its answer through a callback that fills `listing` while the event loop runs;
 * the loop ends on that answer or on a stop request, and the outcome is then printed as JSON or
 * text.
 */
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "cli/stop_requests.h"
#include "i18n/translation_v2.h"

namespace pellora {

struct ListCommand {
    CLI::App* app = nullptr;
    const CheckOptions* options = nullptr;
};

namespace {

int run_list(const CheckOptions& o, const Logger& logger) {
    Prepared p = prepare(o, logger);
    CliFront front(false);
    const SignalTarget wake_on_signal(front.loop);
    // Declared after the front, whose loop it uses, so it is destroyed before it.
    CheckService service(front.loop.dispatcher(), front, logger);
    std::optional<ListingResult> listing;
    const CallStart started =
        service.list_box(p.inputs, p.prepared.config, [&](const ListingResult& r) { listing = r; });
    if (started) {
        front.loop.run_until([&] { return listing.has_value() || stop_requested(); });
    } else if (started.refused) {
        // A refused start has no callback to wait for; its text joins the front's messages and is
        // reported with them.
        front.messages.push_back(started.refused->text);
    }
    // The callback writes into `listing`, so the service is shut down while that variable still
    // exists and before it is read.
    service.shutdown(std::chrono::seconds(5));
    const Terminal term(terminal_style(o.quiet, false, o.json));
    if (o.json) {
        nlohmann::ordered_json out{{"box", p.inputs.box_name}};
        out["box_type"] = listing ? listing->box_type : "";
        out["documents"] = nlohmann::ordered_json::array();
        if (listing) {
            for (const std::string& name : listing->names) {
                out["documents"].push_back({{"name", name}});
            }
        }
        // All four keys are present whatever happened. "Interrupted." is added only when neither a
        // result nor a message explains the end.
        out["errors"] = front.messages;
        if (listing && listing->failure) {
            out["errors"].push_back(listing->failure->text);
        } else if (!listing && front.messages.empty()) {
            out["errors"].push_back("Interrupted.");
        }
        std::cout << out.dump(2) << std::endl;
    } else if (listing && listing->ok) {
        for (const std::string& name : listing->names) {
            term.result(name);
        }
        if (listing->names.empty()) {
            term.summary(_("No documents waiting."));
        }
    } else if (listing && listing->failure) {
        term.failure(with_remedy(*listing->failure, p.inputs.box_name));
    } else {
        term.failure(front.messages.empty() ? _("Interrupted.") : front.messages.back());
    }
    return listing && listing->ok ? EXIT_OK : EXIT_FAILED;
}

}  // namespace

std::shared_ptr<ListCommand> add_list_command(CLI::App& app, CheckOptions& o) {
    auto c = std::make_shared<ListCommand>();
    c->app = app.add_subcommand("list",
                                "Show the documents waiting in the box without downloading them");
    add_check_inputs(c->app, o, false);
    c->options = &o;
    return c;
}

std::optional<int> run_list_command(const ListCommand& c, const Logger& logger) {
    return *c.app ? std::optional<int>(run_list(*c.options, logger)) : std::nullopt;
}

}  // namespace pellora
