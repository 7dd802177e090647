#include "download/check_worker.h"

#include <cmath>

#include "device/document_source.h"
#include "download/transfer.h"
#include "download/worker_support.h"
#include "i18n/translation_v2.h"
#include "support/errors.h"

namespace pellora {

Failure listing_failure(const DeviceRefusal& refusal, const std::string& box) {
    std::string text;
    switch (refusal.reason()) {
        case RefusalReason::box_not_found:
            text =
                tr("The scan box '{box_name}' does not exist. Please use the 'Register Scan Box' "
                   "button to register it first.",
                   fmt::arg("box_name", box));
            break;
        case RefusalReason::pin_required:
            text = tr("PIN is required: {}", box);
            break;
        case RefusalReason::wrong_pin:
            text = tr("Incorrect PIN for scan box '{}'.", box);
            break;
        default:
            text = tr("Failed to get document list: {}", std::string(refusal.what()));
            break;
    }
    return Failure{FailureKind::device, refusal.code(), text};
}

namespace {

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

// Reads a listing: remembers the box kind, applies the box-kind rule and the requested wait,
// then lists or downloads. Returns how the check ended, or nothing when the transfer took over
// the end of the check.
std::optional<CheckEnd> handle_success(const Listing& listing, const CheckRequest& request,
                                       CheckContext& ctx) {
    if (!listing.box_type.empty()) {
        ctx.box_type->set(listing.box_type);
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
    if (listing.wait_seconds) {
        const double wait = *listing.wait_seconds;
        const std::int64_t interval = request.auto_download_interval_minutes * 60;
        if (wait > 0 && wait > static_cast<double>(interval) && wait < 1e9) {
            const auto seconds = static_cast<std::int64_t>(std::ceil(wait));
            ctx.logger->warn(
                "{}", tr("Server requested a wait time of {wait}s, which is longer than the "
                         "current setting of {interval}s. Updating for current session.",
                         fmt::arg("wait", listing.wait_text), fmt::arg("interval", interval)));
            post_to_ui(ctx, [seconds](CheckUi& ui) { ui.override_interval(seconds); });
        }
    }
    if (listing.documents.empty()) {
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
    _download_files_sequential(listing.documents, request, ctx);
    return std::nullopt;
}

CheckEnd handle_refusal(const DeviceRefusal& refusal, const CheckRequest& request,
                        CheckContext& ctx) {
    const Failure failure = listing_failure(refusal, request.box_name);
    ctx.logger->error("error code : {}, message : {}", failure.code, refusal.device_message());
    const std::string& box = request.box_name;
    if (refusal.reason() == RefusalReason::box_not_found) {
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
    Listing listing;
    try {
        listing = ctx.api->read_new_docs(request.box_name, request.pin, request.subscription_port,
                                         request.auth_token);
    } catch (const DeviceRefusal& refusal) {
        return handle_refusal(refusal, request, ctx);
    }
    return handle_success(listing, request, ctx);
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
