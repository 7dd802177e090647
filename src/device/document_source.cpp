/*
 * Turns the device's JSON replies into a Listing, a plain return or a DeviceRefusal. Both readers
 * first ask whether the status is "success", and otherwise take code and message from the `error`
 * member. They check types before reading, so an odd reply ends in a default or a refusal and not
 * in a JSON exception.
 */
#include "device/document_source.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "i18n/translation_v2.h"

namespace pellora {

namespace {

using Json = nlohmann::ordered_json;

// A text member of an object, or empty.
std::string text_of(const Json& object, const char* key) {
    // The checks run in this order because reading a missing key of a const object is undefined in
    // nlohmann::json, and get<std::string>() throws on another type.
    if (object.is_object() && object.contains(key) && object[key].is_string()) {
        return object[key].get<std::string>();
    }
    return "";
}

// Only a code the device sends as text is one of its known codes.
RefusalReason reason_of(const std::string& code) {
    if (code == "2001")
        return RefusalReason::box_exists;
    if (code == "2002")
        return RefusalReason::box_not_found;
    if (code == "2003")
        return RefusalReason::box_not_empty;
    if (code == "2010")
        return RefusalReason::pin_required;
    if (code == "2011")
        return RefusalReason::wrong_pin;
    return RefusalReason::other;
}

bool succeeded(const Json& reply) {
    return reply.is_object() && reply.contains("status") && reply["status"] == "success";
}

}  // namespace

DeviceRefusal::DeviceRefusal(RefusalReason reason, std::string code, std::string device_message,
                             const std::string& what)
    : KindedError(FailureKind::device, what, std::move(code)),
      reason_(reason),
      device_message_(std::move(device_message)) {}

Listing read_listing_reply(const Json& reply) {
    if (!reply.is_object()) {
        throw UserError(_("Unknown response from device."));
    }
    if (!succeeded(reply)) {
        // Without an `error` member this is a null value, which the checks below read as no code
        // and no message.
        const Json error = reply.contains("error") ? reply["error"] : Json();
        std::string code;
        RefusalReason reason = RefusalReason::other;
        if (error.is_object() && error.contains("code") && !error["code"].is_null()) {
            if (error["code"].is_string()) {
                code = error["code"].get<std::string>();
                reason = reason_of(code);
            } else {
                // A number is kept as written for code(), but the reason stays `other`: 2001 sent
                // as a number gives code "2001" without box_exists.
                code = error["code"].dump();
            }
        }
        std::string message = text_of(error, "message");
        // Copied before `message` is moved into the exception; device_message() stays empty when
        // the fallback text is used.
        const std::string what = message.empty() ? _("Unknown response from device.") : message;
        throw DeviceRefusal(reason, std::move(code), std::move(message), what);
    }
    Listing listing;
    const Json data =
        reply.contains("data") && reply["data"].is_object() ? reply["data"] : Json::object();
    listing.box_type = text_of(data, "boxType");
    if (data.contains("wait_seconds_for_next_request") &&
        data["wait_seconds_for_next_request"].is_number()) {
        listing.wait_seconds = data["wait_seconds_for_next_request"].get<double>();
        // A reply with 5 gives 5.0 in wait_seconds and "5" here.
        listing.wait_text = data["wait_seconds_for_next_request"].dump();
    }
    if (data.contains("documents") && data["documents"].is_array()) {
        for (const Json& d : data["documents"]) {
            // An entry that is no object is still added, with both texts empty, so the count
            // matches the device's array.
            listing.documents.push_back({text_of(d, "fileName"), text_of(d, "filePath")});
        }
    }
    return listing;
}

void read_creation_reply(const Json& reply) {
    if (succeeded(reply)) {
        return;
    }
    // Starts as an empty object so that a missing or null `error` falls through to "Unknown error"
    // with no code.
    Json error = Json::object();
    if (reply.is_object() && reply.contains("error") && !reply["error"].is_null()) {
        error = reply["error"];
    }
    if (error.is_string()) {
        const std::string message = error.get<std::string>();
        throw DeviceRefusal(RefusalReason::other, "", message, message);
    }
    std::string code;
    std::string message = _("Unknown error");
    if (error.is_object()) {
        // Only a text code is taken here; a number leaves the code empty, unlike in
        // read_listing_reply.
        code = text_of(error, "code");
        if (error.contains("message") && !error["message"].is_null()) {
            message = error["message"].is_string() ? error["message"].get<std::string>()
                                                   : error["message"].dump();
        }
    } else {
        // Any other value is shown as its JSON text, so an error of 5 gives the message "5".
        message = error.dump();
    }
    // Worked out before the throw because `code` is moved away there, and the order in which
    // arguments are evaluated is not fixed.
    const RefusalReason reason = reason_of(code);
    throw DeviceRefusal(reason, std::move(code), message, message);
}

}  // namespace pellora
