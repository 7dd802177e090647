/*
 * Creates a scan box on the device from the command line and, when that succeeds, makes it the
 * configured box. add_register_command ties the subcommand to the options main owns, and
 * run_register_command answers nothing unless that subcommand was parsed. The registration is
 * asynchronous: its callback fills a local result while the command's loop runs, until the result
 * or a stop request arrives. Only then are the configuration and the output written.
 */
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "cli/stop_requests.h"
#include "config/pin_protection.h"
#include "i18n/translation_v2.h"
#include "support/platform/credential_store.h"

namespace pellora {

struct RegisterCommand {
    CLI::App* app = nullptr;
    const CheckOptions* options = nullptr;
};

namespace {

int run_register(const CheckOptions& o, const Logger& logger) {
    Prepared p = prepare(o, logger);
    CliFront front(false);
    const SignalTarget wake_on_signal(front.loop);
    CheckService service(front.loop.dispatcher(), front, logger);
    std::optional<RegistrationResult> outcome;
    const CallStart started = service.register_box(
        p.inputs, p.prepared.config, [&](const RegistrationResult& r) { outcome = r; });
    if (started) {
        // The wait ends in two ways: the callback has set outcome, or a stop was requested. In the
        // second case with no outcome yet, nothing is saved and the command fails.
        front.loop.run_until([&] { return outcome.has_value() || stop_requested(); });
    } else if (started.refused) {
        front.messages.push_back(started.refused->text);
    }
    service.shutdown(std::chrono::seconds(5));
    bool saved = true;
    if (outcome && outcome->ok) {
        // As the window does: the new box becomes the configured one, with its PIN stored by
        // the configured method. Nothing else of this run's options reaches the file.
        AppConfiguration& stored = p.as_stored;
        const CheckInputs& r = outcome->registered;
        stored.connection.last_ip = r.device_ip;
        stored.connection.last_box_name = r.box_name;
        std::unique_ptr<CredentialStore> store = make_system_credential_store();
        store_pin(stored, r.device_ip, r.box_name, r.pin, *store, logger);
        saved = p.prepared.manager->save_config(stored);
        if (!saved) {
            // Pushed last, so messages.back() further down is this very text.
            front.messages.emplace_back(
                tr("The new box could not be saved in the configuration: {}",
                   p.prepared.manager->config_path()));
        }
    }
    // For a box that was created but not saved, registered is true, errors holds the save message
    // and the exit status is still EXIT_FAILED.
    if (o.json) {
        nlohmann::ordered_json out{{"registered", outcome && outcome->ok},
                                   {"message", outcome ? outcome->message : ""},
                                   {"errors", front.messages}};
        std::cout << out.dump(2) << std::endl;
    } else if (outcome && outcome->ok) {
        std::cout << outcome->message << std::endl;
        if (!saved) {
            std::cerr << front.messages.back() << std::endl;
        }
    } else {
        std::cerr << (outcome
                          ? outcome->message
                          : (front.messages.empty() ? _("Interrupted.") : front.messages.back()))
                  << std::endl;
    }
    return outcome && outcome->ok && saved ? EXIT_OK : EXIT_FAILED;
}

}  // namespace

std::shared_ptr<RegisterCommand> add_register_command(CLI::App& app, CheckOptions& o) {
    auto c = std::make_shared<RegisterCommand>();
    c->app = app.add_subcommand("register", "Create a scan box on the device");
    add_check_inputs(c->app, o, false);
    c->options = &o;
    return c;
}

std::optional<int> run_register_command(const RegisterCommand& c, const Logger& logger) {
    // The App's bool conversion tells whether the subcommand was parsed; the pointer is set in
    // either case, hence the star.
    return *c.app ? std::optional<int>(run_register(*c.options, logger)) : std::nullopt;
}

}  // namespace pellora
