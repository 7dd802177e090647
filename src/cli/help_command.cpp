/*
 * Prints the help of the whole command line or of one of its direct subcommands. The registration
 * keeps a pointer to the app, which therefore has to outlive the returned object, and the run
 * looks the topic up among the app's subcommands by name.
 */
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "cli/commands.h"

namespace pellora {

struct HelpCommand {
    CLI::App* app = nullptr;  // the whole command line
    CLI::App* help = nullptr;
    std::string topic;
};

std::shared_ptr<HelpCommand> add_help_command(CLI::App& app) {
    auto c = std::make_shared<HelpCommand>();
    c->app = &app;
    c->help = app.add_subcommand("help", "Show the help of pellora-cli or of one command");
    c->help->add_option("command", c->topic, "The command to explain");
    return c;
}

std::optional<int> run_help_command(const HelpCommand& c) {
    CLI::App& app = *c.app;
    const CLI::App* help = c.help;
    const std::string& help_topic = c.topic;
    if (*help) {
        // The formatter directly: app.help() would explain the parsed "help" command itself.
        if (help_topic.empty()) {
            std::cout << app.get_formatter()->make_help(&app, "pellora-cli",
                                                        CLI::AppFormatMode::Normal);
            return EXIT_OK;
        }
        const CLI::App* topic = nullptr;
        // The empty filter matters: it yields every registered subcommand, while the call without
        // an argument yields only those parsed, here just "help".
        for (const CLI::App* sub : app.get_subcommands({})) {
            if (sub->get_name() == help_topic) {
                topic = sub;
            }
        }
        // "help help" is answered like an unknown name, with a message on standard error and the
        // usage status.
        if (topic == nullptr || topic == help) {
            std::cerr << "pellora-cli: no command '" << help_topic
                      << "'; 'pellora-cli help' lists them" << std::endl;
            return EXIT_USAGE;
        }
        std::cout << topic->get_formatter()->make_help(topic, "pellora-cli " + help_topic,
                                                       CLI::AppFormatMode::Normal);
        return EXIT_OK;
    }
    return std::nullopt;
}

}  // namespace pellora
