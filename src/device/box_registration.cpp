/*
 * Words a device's refusal of a box registration for the user: each known reason has its own
 * translated text, to which the device's own message is added in parentheses.
 */
#include "device/box_registration.h"

#include "device/document_source.h"
#include "i18n/translation_v2.h"

namespace pellora {

std::string format_creation_error(const DeviceRefusal& refusal) {
    const char* text = nullptr;
    switch (refusal.reason()) {
        case RefusalReason::box_exists:
            text = "Scan box already exists: {}";
            break;
        case RefusalReason::box_not_found:
            text = "Scan box not found: {}";
            break;
        case RefusalReason::box_not_empty:
            text = "Scan box not empty: {}";
            break;
        case RefusalReason::pin_required:
            text = "PIN is required: {}";
            break;
        case RefusalReason::wrong_pin:
            text = "Incorrect PIN: {}";
            break;
        case RefusalReason::other:
            return tr("Other Error: {}", std::string(refusal.what()));
    }
    // A box_exists refusal saying "Exists" becomes "Scan box already exists: (Exists)"; `other`
    // has already returned above, without the parentheses.
    return tr(text, "(" + std::string(refusal.what()) + ")");
}

}  // namespace pellora
