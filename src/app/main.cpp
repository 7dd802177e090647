// The process entry: logging first, then language, the single-instance guard, the wx
// application and the main window. The exit status is 0 in every case.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>

#include <wx/app.h>
#include <wx/init.h>
#include <wx/snglinst.h>

#include "app/main_window.h"
#include "app/message_box.h"
#include "app/pellora_app.h"
#include "config/startup.h"
#include "i18n/translation_v2.h"
#include "support/errors.h"
#include "support/logging_config.h"

namespace {

void fatal_error(const pellora::Logger& logger, const std::string& what,
                 const std::string& details) {
    pellora::log_with_details(logger, pellora::LogLevel::critical,
                              "A fatal error occurred: " + what, details);
    std::cerr << details << std::endl;
    try {
        pellora::show_message_box(
            pellora::tpl_format(pellora::_("A fatal error occurred in the application: {}"), what),
            pellora::_("Fatal Error"), wxOK | wxICON_ERROR);
    } catch (const std::exception& e) {
        std::cout << "FATAL ERROR: " << e.what() << std::endl;
    }
}

// A toolkit check that fails is the program's fault, never the user's business: it goes to the
// log, not into a debug dialog in front of the user.
void log_toolkit_assert(const wxString& file, int line, const wxString& func, const wxString& cond,
                        const wxString& msg) {
    pellora::get_logger()->error("Toolkit check failed at {}:{} in {}: {}{}", file.utf8_string(),
                                 line, func.utf8_string(), cond.utf8_string(),
                                 msg.empty() ? "" : " (" + msg.utf8_string() + ")");
}

}  // namespace

int main(int argc, char** argv) {
    using namespace pellora;
    // Before anything can write to standard output or a signal can arrive.
    guard_early_signals();
    if (const std::optional<std::string> answer = command_line_answer(argc, argv)) {
        std::cout << *answer << std::flush;
        return 0;
    }
    // Character classification follows the environment from the start, as the language
    // detection expects.
    std::setlocale(LC_CTYPE, "");
    const Logger logger = pre_load_logging();

    std::string config_path;
    std::optional<std::string> language;
    try {
        config_path = choose_config_path();
        logger->debug("Configuration file path: {}", config_path);
        language = read_language_preference(config_path);
    } catch (const std::exception&) {
    }
    init_locale(language);

    auto* app = new PelloraApp(logger);
    wxApp::SetInstance(app);
    if (!wxEntryStart(argc, argv)) {
        std::cout << "FATAL ERROR: cannot initialise the window system" << std::endl;
        return 0;
    }
    app->install_signal_handlers();
    wxSetAssertHandler(log_toolkit_assert);
    {
        auto checker = std::make_unique<wxSingleInstanceChecker>();
        // A forced exit (a dialog that would not close) still releases the lock.
        app->set_forced_exit_cleanup([&checker] { checker.reset(); });
        if (checker->Create(Config::APP_NAME) && checker->IsAnotherRunning()) {
            show_message_box(_("Another instance of the application is already running."),
                             _("Info"), wxOK | wxICON_INFORMATION);
            wxEntryCleanup();
            return 0;
        }
        try {
            if (std::setlocale(LC_ALL, "") == nullptr) {
                logger->warn("Could not set locale to user default: {}", "not available");
            }
            wxTheApp->CallOnInit();
            if (std::setlocale(LC_ALL, "") == nullptr) {
                logger->warn("Could not re-set locale after wx App init: {}", "not available");
            }
            const bool from_startup = has_startup_switch(argc, argv);
            auto* window =
                new VADivaRuveraApp(nullptr, Config::APP_NAME, from_startup, logger, config_path);
            window->SetIcon(loadIcon());
            // A signal that came before the window has already ended it: no loop needed.
            app->set_main_window(window);
            if (!app->exit_requested()) {
                wxTheApp->OnRun();
            }
            app->ignore_exit_signals();
        } catch (const std::exception& e) {
            fatal_error(logger, e.what(), pellora::describe_failure(e));
        } catch (...) {
            fatal_error(logger, "unknown error", "unknown error (not a std::exception)");
        }
    }
    // Work that outlived the window gets a few seconds. A device or keyring that never answers
    // must neither keep the process alive nor meet globals already destroyed: then the process
    // ends here, with every log record written.
    if (!join_background_threads()) {
        logger->warn("Background work did not end in time; exiting without it.");
        logger->flush();
        std::fflush(nullptr);
        std::_Exit(0);
    }
    wxEntryCleanup();
    return 0;
}
