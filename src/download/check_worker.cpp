#include "download/check_worker.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "device/document_source.h"
#include "device/hp_device_api.h"
#include "download/transfer.h"
#include "download/worker_support.h"
#include "i18n/translation_v2.h"
#include "support/errors.h"

namespace pellora {

Failure listing_failure(const nlohmann::ordered_json& reply, const std::string& box) {
    const nlohmann::ordered_json error = reply.contains("error") ? reply["error"] : nullptr;
    std::string code;
    bool code_is_text = false;
    if (error.is_object() && error.contains("code") && !error["code"].is_null()) {
        code_is_text = error["code"].is_string();
        code = code_is_text ? error["code"].get<std::string>() : error["code"].dump();
    }
    std::string message;
    if (error.is_object() && error.contains("message") && error["message"].is_string()) {
        message = error["message"].get<std::string>();
    }
    if (message.empty()) {
        message = _("Unknown response from device.");
    }
    std::string text;
    if (code_is_text && code == "2002") {
        text =
            tr("The scan box '{box_name}' does not exist. Please use the 'Register Scan Box' "
               "button to register it first.",
               fmt::arg("box_name", box));
    } else if (code_is_text && code == "2010") {
        text = tr("PIN is required: {}", box);
    } else if (code_is_text && code == "2011") {
        text = tr("Incorrect PIN for scan box '{}'.", box);
    } else {
        text = tr("Failed to get document list: {}", message);
    }
    return Failure{FailureKind::device, code, text};
}

namespace {

using Json = nlohmann::ordered_json;

// A text member of an object, or empty.
std::string text_of(const Json& object, const char* key) {
    if (object.is_object() && object.contains(key) && object[key].is_string()) {
        return object[key].get<std::string>();
    }
    return "";
}

CheckEnd ended(CheckStatus status, FailureKind kind = FailureKind::other, std::string text = "",
               std::string code = "") {
    CheckEnd end{status, std::nullopt, {}};
    if (!text.empty()) {
        end.failure = Failure{kind, std::move(code), std::move(text)};
    }
    return end;
}

CheckEnd report_failure(const CheckRequest& request, CheckContext& ctx, const std::string& text,
                        const std::string& code) {
    if (request.is_automatic) {
        ctx.logger->error("{}", tr("Automatic download failed: {}", text));
    } else {
        post_to_ui(ctx, [text](CheckUi& ui) { ui.show_error(text, _("Error")); });
    }
    return ended(CheckStatus::failed, FailureKind::device, text, code);
}

// Reads a successful reply: remembers the box kind, applies the box-kind rule and the
// requested wait, then lists or downloads. Returns how the check ended, or nothing when the
// transfer took over the end of the check.
std::optional<CheckEnd> handle_success(const Json& reply, const CheckRequest& request,
                                       CheckContext& ctx) {
    const Json data =
        reply.contains("data") && reply["data"].is_object() ? reply["data"] : Json::object();
    const std::string reported = text_of(data, "boxType");
    if (!reported.empty()) {
        ctx.box_type->set(reported);
    }
    const std::string box_type = ctx.box_type->get();
    if (request.personal_only && box_type != "PERSONAL") {
        const std::string text =
            tr("Automatic download is only allowed for PERSONAL scan "
               "boxes. This box is {}.",
               box_type);
        ctx.logger->warn("{}", text);
        return ended(CheckStatus::box_not_allowed, FailureKind::skipped, text);
    }
    if (data.contains("wait_seconds_for_next_request") &&
        data["wait_seconds_for_next_request"].is_number()) {
        const double wait = data["wait_seconds_for_next_request"].get<double>();
        const std::int64_t interval = request.auto_download_interval_minutes * 60;
        if (wait > 0 && wait > static_cast<double>(interval) && wait < 1e9) {
            const auto seconds = static_cast<std::int64_t>(std::ceil(wait));
            ctx.logger->warn("{}",
                             tr("Server requested a wait time of {wait}s, which is longer than the "
                                "current setting of {interval}s. Updating for current session.",
                                fmt::arg("wait", data["wait_seconds_for_next_request"].dump()),
                                fmt::arg("interval", interval)));
            post_to_ui(ctx, [seconds](CheckUi& ui) { ui.override_interval(seconds); });
        }
    }
    const Json documents = data.contains("documents") && data["documents"].is_array()
                               ? data["documents"]
                               : Json::array();
    if (documents.empty()) {
        const std::string text = _("No new documents found.");
        ctx.logger->info("{}", text);
        if (!request.is_automatic) {
            post_to_ui(ctx, [text](CheckUi& ui) { ui.show_toast(text); });
        }
        CheckEnd end = ended(CheckStatus::nothing_new);
        end.handoffs = retry_failed_handoffs(request, ctx);
        return end;
    }
    // A folder that cannot take a file fails the check before any download.
    if (const auto problem = folder_write_problem(request.download_folder)) {
        ctx.logger->error("{}", *problem);
        if (!request.is_automatic) {
            const std::string text = *problem;
            post_to_ui(ctx, [text](CheckUi& ui) { ui.show_error(text, _("Error")); });
        }
        return ended(CheckStatus::failed, FailureKind::local_write, *problem);
    }
    _download_files_sequential(documents, request, ctx);
    return std::nullopt;
}

CheckEnd handle_device_error(const Json& reply, const CheckRequest& request, CheckContext& ctx) {
    const Failure failure = listing_failure(reply, request.box_name);
    const Json error = reply.contains("error") ? reply["error"] : Json();
    ctx.logger->error("error code : {}, message : {}", failure.code, text_of(error, "message"));
    const std::string& box = request.box_name;
    if (failure.code == "2002" && error.is_object() && error["code"].is_string()) {
        const std::string text =
            tr("Scan box '{box_name}' not found during automatic check. Skipping.",
               fmt::arg("box_name", box));
        if (request.is_automatic) {
            ctx.logger->warn("{}", text);
        } else {
            post_to_ui(ctx, [box](CheckUi& ui) { ui.scan_box_not_found(box); });
        }
        return ended(CheckStatus::box_not_found, failure.kind, failure.text, failure.code);
    }
    return report_failure(request, ctx, failure.text, failure.code);
}

// One listing and what follows it. Returns how the check ended, or nothing when the transfer
// took over the end of the check.
std::optional<CheckEnd> run_check(const CheckRequest& request, CheckContext& ctx) {
    const Json reply = ctx.api->read_new_docs_in_box(request.box_name, request.pin,
                                                     request.subscription_port, request.auth_token);
    if (!reply.is_object()) {
        throw UserError(_("Unknown response from device."));
    }
    if (reply.contains("status") && reply["status"] == "success") {
        return handle_success(reply, request, ctx);
    }
    return handle_device_error(reply, request, ctx);
}

CheckEnd log_exception(const CheckRequest& request, CheckContext& ctx, const std::exception& e) {
    log_with_details(ctx.logger, LogLevel::err,
                     tr("Download failed with exception: {}", std::string(e.what())),
                     describe_failure(e));
    if (!request.is_automatic) {
        const std::string message = e.what();
        post_to_ui(ctx, [message](CheckUi& ui) {
            ui.show_error(message, _("Error during document check"));
        });
    }
    const Failure failure = failure_of(e);
    return ended(CheckStatus::failed, failure.kind, failure.text, failure.code);
}

}  // namespace

void _check_and_download_new_documents(const CheckRequest& request, CheckContext& ctx) {
    // The device client's calls on this thread give up once the check is stopped.
    const StopScope scope(ctx.stop);
    std::optional<CheckEnd> end;
    try {
        ctx.logger->info("{}", tr("Checking for new documents in '{box_name}'...",
                                  fmt::arg("box_name", request.box_name)));
        try {
            end = run_check(request, ctx);
        } catch (const CertificateChangedError& e) {
            // Only a person can decide that a device's new certificate is genuine.
            if (request.is_automatic) {
                throw;
            }
            ctx.logger->warn("{}", e.what());
            const bool trust = ask_front_end<bool>(
                ctx,
                [address = request.device_ip](CheckUi& ui, std::function<void(bool)> reply) {
                    ui.ask_trust_certificate(address, std::move(reply));
                },
                false);
            if (!trust) {
                ctx.logger->info("The changed certificate of {} was not trusted; nothing was sent.",
                                 request.device_ip);
                end = ended(CheckStatus::failed, FailureKind::certificate_changed, e.what());
            } else {
                ctx.api->trust_current_certificate();
                ctx.logger->info("The new certificate of {} is trusted from now on.",
                                 request.device_ip);
                end = run_check(request, ctx);
            }
        }
    } catch (const OperationStopped&) {
        ctx.logger->info("The check of '{}' was stopped.", request.box_name);
        end = ended(CheckStatus::stopped, FailureKind::stopped, _("User cancelled"));
    } catch (const std::exception& e) {
        end = log_exception(request, ctx, e);
    }
    if (end) {
        post_to_ui(ctx, [end = *end](CheckUi& ui) { ui.task_complete(end); });
    }
}

}  // namespace pellora
