/*
 * Runs one check, or one fetch by hand, on a worker and reports how it ended. A check lists the
 * box, records the listing in the history, applies the box rules and then downloads what is
 * pending; a fetch by hand skips the listing and takes its documents from the history. Both paths
 * meet in one batch step, and their results, refusals, stops and exceptions are all turned into a
 * CheckOutcome. The two entry points at the end catch what the steps throw and post that outcome
 * once, as their last act. The request is only read, while the context carries the client, logger,
 * stop token and remembered box type.
 */
#include "download/check_worker.h"

#include <cmath>
#include <variant>

#include "device/document_source.h"
#include "download/check_outcome.h"
#include "download/history.h"
#include "download/transfer.h"
#include "download/worker_support.h"
#include "i18n/translation_v2.h"
#include "support/errors.h"

namespace pellora {

// Picks the user's words from the refusal's reason but keeps the device's own code in every case.
// Only the default case shows the refusal's text, so a reason added later still gives a usable
// message.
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

CheckOutcome ended(CheckStatus status, FailurePlace place = FailurePlace::none,
                   std::optional<Failure> failure = std::nullopt) {
    CheckOutcome outcome;
    outcome.status = status;
    // A place without a failure would mean nothing, so it falls back to none whatever the caller
    // passed.
    outcome.failed_at = failure ? place : FailurePlace::none;
    outcome.failure = std::move(failure);
    return outcome;
}

// What a check fetches: every pending document of the box in the ledger, oldest offer first
// (the listing's among them, recorded first), or the listing alone without a history.
struct ToFetch {
    // Runs parallel to `records`: when that is filled, documents[i] belongs to records[i], so the
    // two must grow together and in the same order.
    std::vector<OfferedDocument> documents;
    std::vector<std::int64_t> records;  // the ledger's record of each, when from the ledger
};

// The batch over `fetch`: nothing new when it is empty, and a folder that cannot take a file
// fails the check before any download.
CheckOutcome fetch_all(const ToFetch& fetch, const CheckRequest& request, CheckContext& ctx) {
    CheckOutcome outcome;
    // Tested before the folder, so an unusable folder does not turn a check with nothing to fetch
    // into a failure.
    if (fetch.documents.empty()) {
        ctx.logger->info("{}", _("No new documents found."));
        outcome = ended(CheckStatus::nothing_new);
    } else if (const auto problem = folder_write_problem(request.download_folder)) {
        ctx.logger->error("{}", *problem);
        outcome = ended(CheckStatus::failed, FailurePlace::folder,
                        Failure{FailureKind::local_write, "", *problem});
    } else {
        // An empty `records` is passed on as it is when the listing could not be recorded.
        take_batch(outcome,
                   _download_files_sequential(fetch.documents, request, ctx, fetch.records));
    }
    return outcome;
}

// Every pending document of the request's box, oldest offer first.
ToFetch pending_of(const History& history, const CheckRequest& request) {
    ToFetch fetch;
    // With pending ids 7 and 9, `records` becomes {7, 9} and `documents` holds their names and
    // paths in the same order.
    for (const PendingDocument& p : history.pending(request.device_ip, request.box_name)) {
        fetch.documents.push_back({p.device_name, p.device_path});
        fetch.records.push_back(p.id);
    }
    return fetch;
}

// Records the listing in the ledger before anything is downloaded: a printer that marks what
// it listed as read cannot take a document that is written down nowhere.
std::optional<ToFetch> offer_listing(const Listing& listing, const CheckRequest& request,
                                     CheckContext& ctx) {
    // Null both when the request carries no history and when the opener returns none; the caller
    // then works from the listing alone.
    History* history = request.history ? request.history->get(ctx.logger) : nullptr;
    if (history == nullptr) {
        return std::nullopt;
    }
    if (!history->offer(request.device_ip, request.box_name, request.trigger_name,
                        listing.documents)) {
        return std::nullopt;  // the listing is fetched as it is, unrecorded
    }
    // Reads the ledger back instead of returning the listing, so documents left pending by earlier
    // checks are fetched in the same batch.
    return pending_of(*history, request);
}

// Reads a listing: records it, remembers the box kind, applies the box-kind rule and the
// requested wait, then downloads what is pending.
CheckOutcome handle_success(const Listing& listing, const CheckRequest& request,
                            CheckContext& ctx) {
    // Comes before the box-kind rule on purpose: when that rule ends the check, the listed
    // documents are already recorded as pending and can still be fetched later.
    const std::optional<ToFetch> ledger = offer_listing(listing, request, ctx);
    const ToFetch fetch = ledger ? *ledger : ToFetch{listing.documents, {}};
    // A listing that names no type leaves the remembered one in place, and the rule below then
    // judges by that.
    if (!listing.box_type.empty()) {
        ctx.box_type->set(listing.box_type);
    }
    const std::string box_type = ctx.box_type->get();
    // Anything but an exact "PERSONAL" is refused here, an empty type included.
    if (request.personal_only && box_type != "PERSONAL") {
        const std::string text =
            tr("Automatic download is only allowed for PERSONAL scan "
               "boxes. This box is {}.",
               box_type);
        ctx.logger->warn("{}", text);
        return ended(CheckStatus::box_not_allowed, FailurePlace::none,
                     Failure{FailureKind::skipped, "", text});
    }
    std::optional<std::int64_t> requested_wait;
    if (listing.wait_seconds) {
        const double wait = *listing.wait_seconds;
        const std::int64_t interval = request.auto_download_interval_minutes * 60;
        // The upper bound keeps the cast below in range, and a NaN fails every comparison. With an
        // interval of 5 minutes (300 s), a wait of 300 changes nothing, while 450.2 is rounded up
        // to 451, so the next check never comes earlier than the device asked.
        if (wait > 0 && wait > static_cast<double>(interval) && wait < 1e9) {
            requested_wait = static_cast<std::int64_t>(std::ceil(wait));
            ctx.logger->warn(
                "{}", tr("Server requested a wait time of {wait}s, which is longer than the "
                         "current setting of {interval}s. Updating for current session.",
                         fmt::arg("wait", listing.wait_text), fmt::arg("interval", interval)));
        }
    }
    CheckOutcome outcome = fetch_all(fetch, request, ctx);
    // Earlier handoffs that failed are retried only when there was nothing to download, not after
    // a batch or a failed folder test.
    if (outcome.status == CheckStatus::nothing_new) {
        outcome.handoffs = retry_failed_handoffs(request, ctx);
    }
    // Set last because fetch_all builds a new outcome; it applies to a failed batch as well.
    outcome.requested_wait = requested_wait;
    return outcome;
}

// A missing box gets a status of its own, so callers can tell it from other refusals, which all
// end as failed. Both kinds carry the same translated failure, while the log keeps the device's
// raw message.
CheckOutcome handle_refusal(const DeviceRefusal& refusal, const CheckRequest& request,
                            CheckContext& ctx) {
    const Failure failure = listing_failure(refusal, request.box_name);
    ctx.logger->error("error code : {}, message : {}", failure.code, refusal.device_message());
    if (refusal.reason() == RefusalReason::box_not_found) {
        if (request.is_automatic) {
            ctx.logger->warn("{}",
                             tr("Scan box '{box_name}' not found during automatic check. Skipping.",
                                fmt::arg("box_name", request.box_name)));
        }
        return ended(CheckStatus::box_not_found, FailurePlace::listing, failure);
    }
    if (request.is_automatic) {
        ctx.logger->error("{}", tr("Automatic download failed: {}", failure.text));
    }
    return ended(CheckStatus::failed, FailurePlace::listing, failure);
}

// One listing and what follows it.
CheckOutcome run_check(const CheckRequest& request, CheckContext& ctx) {
    Listing listing;
    // Covers the listing call alone: a refusal thrown later, during the downloads, is not taken
    // for a refused listing but leaves this function for the caller's handlers.
    try {
        listing = ctx.api->read_new_docs(request.box_name, request.pin, request.subscription_port,
                                         request.auth_token);
    } catch (const DeviceRefusal& refusal) {
        return handle_refusal(refusal, request, ctx);
    }
    return handle_success(listing, request, ctx);
}

CheckOutcome log_exception(CheckContext& ctx, const std::exception& e) {
    log_with_details(ctx.logger, LogLevel::err,
                     tr("Download failed with exception: {}", std::string(e.what())),
                     describe_failure(e));
    return ended(CheckStatus::failed, FailurePlace::unexpected, failure_of(e));
}

CheckOutcome stopped() {
    return ended(CheckStatus::stopped, FailurePlace::none,
                 Failure{FailureKind::stopped, "", _("User cancelled")});
}

// The worker's last act: the outcome, with the request's trigger and box, to the front end.
void post_outcome(const CheckRequest& request, CheckContext& ctx, CheckOutcome outcome) {
    // The helpers build outcomes without trigger or box, so both are filled in here for every way
    // of ending.
    outcome.trigger = request.trigger;
    outcome.box = request.box_name;
    // The outcome is moved into the posted call, which may run after the worker has returned and
    // so must not refer to its locals.
    post_to_ui(ctx, [outcome = std::move(outcome)](CheckUi& ui) { ui.check_ended(outcome); });
}

// The documents `ids` (every pending one when none) of the request's box, or why not.
std::variant<ToFetch, Failure> documents_to_fetch(const CheckRequest& request, History& history,
                                                  const std::vector<std::int64_t>& ids) {
    ToFetch fetch;
    if (ids.empty()) {
        return pending_of(history, request);
    }
    for (const std::int64_t id : ids) {
        // The lookup is tied to device and box, so an id from another box counts as not found. The
        // first such id ends the fetch before any download, even when earlier ids matched.
        const auto p = history.reopen(id, request.device_ip, request.box_name);
        if (!p) {
            return Failure{FailureKind::other, "",
                           tr("The download history has no pending or failed document {id} of "
                              "'{box}' on {device}.",
                              fmt::arg("id", id), fmt::arg("box", request.box_name),
                              fmt::arg("device", request.device_ip))};
        }
        fetch.documents.push_back({p->device_name, p->device_path});
        fetch.records.push_back(p->id);
    }
    return fetch;
}

CheckOutcome fetch_from_ledger(const CheckRequest& request, CheckContext& ctx,
                               const std::vector<std::int64_t>& ids) {
    // Unlike a check, which can fall back on the listing, a fetch by hand has no other source of
    // documents and fails without a history.
    History* history = request.history ? request.history->get(ctx.logger) : nullptr;
    if (history == nullptr) {
        return ended(CheckStatus::failed, FailurePlace::start,
                     Failure{FailureKind::other, "", _("The download history cannot be opened.")});
    }
    auto found = documents_to_fetch(request, *history, ids);
    if (auto* failure = std::get_if<Failure>(&found)) {
        ctx.logger->error("{}", failure->text);
        return ended(CheckStatus::failed, FailurePlace::start, *failure);
    }
    return fetch_all(std::get<ToFetch>(found), request, ctx);
}

}  // namespace

// Nothing is asked about certificates on this path: a changed one met while downloading is not
// offered for trust here.
void _fetch_from_ledger(const CheckRequest& request, CheckContext& ctx,
                        const std::vector<std::int64_t>& ids) {
    const StopScope scope(ctx.stop);
    CheckOutcome outcome;
    try {
        outcome = fetch_from_ledger(request, ctx, ids);
    } catch (const OperationStopped&) {
        outcome = stopped();
    } catch (const std::exception& e) {
        outcome = log_exception(ctx, e);
    }
    post_outcome(request, ctx, std::move(outcome));
}

// The inner try deals only with a changed certificate. What is thrown inside its handler, by the
// rethrow or by the second run, passes to the outer handlers, so the question is put at most once
// per check.
void _check_and_download_new_documents(const CheckRequest& request, CheckContext& ctx) {
    // The device client's calls on this thread give up once the check is stopped.
    const StopScope scope(ctx.stop);
    CheckOutcome outcome;
    try {
        ctx.logger->info("{}", tr("Checking for new documents in '{box_name}'...",
                                  fmt::arg("box_name", request.box_name)));
        try {
            outcome = run_check(request, ctx);
        } catch (const CertificateChangedError& e) {
            // Only a person can decide that a device's new certificate is genuine.
            if (request.is_automatic) {
                throw;
            }
            ctx.logger->warn("{}", e.what());
            // The worker waits here for the answer. The address is captured by value because the
            // question is shown from another thread.
            const bool trust = ask_front_end<bool>(
                ctx,
                [address = request.device_ip](CheckUi& ui, std::function<void(bool)> reply) {
                    ui.ask_trust_certificate(address, std::move(reply));
                },
                false);
            if (!trust) {
                ctx.logger->info("The changed certificate of {} was not trusted; nothing was sent.",
                                 request.device_ip);
                outcome = ended(CheckStatus::failed, FailurePlace::listing,
                                Failure{FailureKind::certificate_changed, "", e.what()});
            } else {
                // Must come before the second run, which would otherwise meet the same changed
                // certificate.
                ctx.api->trust_current_certificate();
                ctx.logger->info("The new certificate of {} is trusted from now on.",
                                 request.device_ip);
                // Starts again from a new listing instead of resuming, since the exception left no
                // outcome to continue from.
                outcome = run_check(request, ctx);
            }
        }
    } catch (const OperationStopped&) {
        ctx.logger->info("The check of '{}' was stopped.", request.box_name);
        outcome = stopped();
    } catch (const std::exception& e) {
        outcome = log_exception(ctx, e);
    }
    post_outcome(request, ctx, std::move(outcome));
}

}  // namespace pellora
