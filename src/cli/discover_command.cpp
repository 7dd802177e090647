#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "cli/stop_requests.h"
#include "discovery/printer_scanner.h"
#include "i18n/translation_v2.h"

namespace pellora {

struct DiscoverCommand {
    CLI::App* app = nullptr;
    const CheckOptions* options = nullptr;
};

namespace {

int run_discover(bool json) {
    const StopTokenPtr stop = std::make_shared<StopToken>();
    std::vector<PrinterRecord> printers;
    // The plain form shows each printer as soon as it is validated; JSON is one document.
    std::set<std::string> shown;
    const PrinterFound show_new = [&](const std::vector<PrinterRecord>& so_far) {
        for (const PrinterRecord& r : so_far) {
            if (shown.insert(r.ip).second) {
                std::cout << printer_row_text(r) << std::endl;
            }
        }
    };
    {
        // A signal ends the search within one receive wait.
        const SignalTarget stop_on_signal(stop);
        if (!stop_requested()) {
            const StopScope scope(stop);
            printers = run_printer_search(json ? PrinterFound{} : show_new);
        }
    }
    if (json) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const PrinterRecord& r : printers) {
            out.push_back({{"name", r.name},
                           {"ip", r.ip},
                           {"hostname", r.hostname},
                           {"location", r.location}});
        }
        std::cout << out.dump(2) << std::endl;
    } else if (printers.empty()) {
        std::cerr << _("No devices found.") << std::endl;
    }
    return EXIT_OK;
}

}  // namespace

std::shared_ptr<DiscoverCommand> add_discover_command(CLI::App& app, CheckOptions& o) {
    auto c = std::make_shared<DiscoverCommand>();
    c->app = app.add_subcommand("discover", "Search the local network for printers");
    c->app->add_flag("--json", o.json, "Print a machine-readable result");
    c->options = &o;
    return c;
}

std::optional<int> run_discover_command(const DiscoverCommand& c) {
    return *c.app ? std::optional<int>(run_discover(c.options->json)) : std::nullopt;
}

}  // namespace pellora
