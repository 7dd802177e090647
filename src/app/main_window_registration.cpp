// Registering a new scan box on the device from the main window, through the check service.
#include "app/main_window.h"
#include "app/message_box.h"
#include "i18n/translation_v2.h"

namespace pellora {

void VADivaRuveraApp::on_create_box(wxCommandEvent&) {
    const CallStart started = session->checks().register_box(
        _inputs(), app_config,
        [this](const RegistrationResult& result) { creation_callback(result); });
    if (started.refused) {
        show_notice(*started.refused);
    }
}

void VADivaRuveraApp::creation_callback(const RegistrationResult& result) {
    if (result.ok) {
        // The registered values win over whatever was typed while the request ran.
        update_connection_info(result.registered.device_ip, result.registered.box_name,
                               result.registered.pin);
        show_toast(result.message);
    } else {
        show_toast(result.message, 4000, true);
    }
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
