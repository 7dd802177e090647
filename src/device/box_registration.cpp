/*
 * Turns a failed registration reply into one translated sentence for the user, taking the code and
 * message from the reply's "error" member and choosing the text by code.
 */
#include "device/box_registration.h"

#include <array>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "i18n/translation_v2.h"

namespace pellora {

std::string format_creation_error(const nlohmann::ordered_json& result) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> table = {{
        {"2001", "Scan box already exists: {}"},
        {"2002", "Scan box not found: {}"},
        {"2003", "Scan box not empty: {}"},
        {"2010", "PIN is required: {}"},
        {"2011", "Incorrect PIN: {}"},
    }};
    nlohmann::ordered_json error = nlohmann::ordered_json::object();
    // A reply that is no object, or whose "error" is absent or null, keeps the empty object and
    // ends as "Other Error: Unknown error".
    if (result.is_object() && result.contains("error") && !result["error"].is_null()) {
        error = result["error"];
    }
    if (error.is_string()) {
        return tr("Other Error: {}", error.get<std::string>());
    }
    std::string code;
    std::string message = _("Unknown error");
    if (error.is_object()) {
        // Codes are compared as text, so a numeric 2010 is not taken and ends under "Other Error".
        if (error.contains("code") && error["code"].is_string()) {
            code = error["code"].get<std::string>();
        }
        if (error.contains("message") && !error["message"].is_null()) {
            message = error["message"].is_string() ? error["message"].get<std::string>()
                                                   : error["message"].dump();
        }
    } else {
        message = error.dump();
    }
    // Code "2011" with message "try again" gives "Incorrect PIN: (try again)".
    for (const auto& [known, text] : table) {
        if (code == known) {
            return tr(text, "(" + message + ")");
        }
    }
    return tr("Other Error: {}", message);
}

}  // namespace pellora
