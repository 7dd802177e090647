// Registering a new scan box on the device from the main window.
#include "app/main_window.h"
#include "app/message_box.h"
#include "config/config.h"
#include "device/box_registration.h"
#include "device/hp_device_api.h"
#include "i18n/translation_v2.h"

namespace pellora {

void VADivaRuveraApp::on_create_box(wxCommandEvent&) {
    const std::string ip = trimmed_value(ip_text_ctrl);
    const std::string box = trimmed_value(scan_box_name_text_ctrl);
    const std::string pin = trimmed_value(pin_text_ctrl);
    const bool enforce = app_config.config.enforce_pin_validation;
    if (ip.empty() || box.empty() || (enforce && pin.empty())) {
        show_message_box(enforce ? _("Please enter IP, Scan Box Name, and PIN.")
                                 : _("Please enter IP and Scan Box Name."),
                         _("Missing Input"), wxOK | wxICON_WARNING, this);
        return;
    }
    if (enforce && pin.size() < static_cast<std::size_t>(Config::MIN_PIN_LENGTH)) {
        show_message_box(tr("PIN must be at least {min_length} characters long.",
                            fmt::arg("min_length", Config::MIN_PIN_LENGTH)),
                         _("Input Error"), wxOK | wxICON_WARNING, this);
        return;
    }
    std::shared_ptr<HPDeviceAPI> client = _get_api_client();
    if (!client) {
        return;
    }
    logger_->info("{}", _("Registering scan box..."));
    WorkerThread::start(
        this, [client, box, pin] { return _perform_create_box(client, box, pin); },
        [this, ip, box, pin](const TaskResult& result) {
            creation_callback(result, ip, box, pin);
        });
}

TaskResult VADivaRuveraApp::_perform_create_box(const std::shared_ptr<HPDeviceAPI>& client,
                                                const std::string& box_name,
                                                const std::string& pin) {
    return client->create_new_box(box_name, pin);
}

void VADivaRuveraApp::creation_callback(const TaskResult& result, const std::string& ip,
                                        const std::string& box_name, const std::string& pin) {
    if (result.is_object() && result.contains("status") && result["status"] == "success") {
        update_connection_info(ip, box_name, pin);
        const std::string text = _("Scan Box registered successfully.");
        show_toast(text);
        logger_->info("{}", text);
        return;
    }
    const std::string message = format_creation_error(result);
    show_toast(message, 4000, true);
    logger_->error("{}", tr("Failed to register scan box: {}", message));
}

void VADivaRuveraApp::update_connection_info(const std::string& ip, const std::string& box_name,
                                             const std::string& pin) {
    ip_text_ctrl->ChangeValue(wxs(ip));
    scan_box_name_text_ctrl->ChangeValue(wxs(box_name));
    pin_text_ctrl->ChangeValue(wxs(pin));
    _update_and_schedule_save();
    logger_->debug("Connection info updated and saved for box '{}' at IP '{}'.", box_name, ip);
}

}  // namespace pellora
