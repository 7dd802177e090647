#include "download/check_outcome.h"

#include <algorithm>
#include <utility>

#include "download/completion.h"
#include "i18n/translation_v2.h"
#include "support/fs_util.h"

namespace pellora {

const char* check_trigger_name(CheckTrigger trigger) {
    switch (trigger) {
        case CheckTrigger::manual:
            return "manual";
        case CheckTrigger::automatic:
            return "automatic";
        case CheckTrigger::server:
            return "server";
        case CheckTrigger::command:
            return "command";
    }
    return "manual";
}

const char* check_status_name(CheckStatus status) {
    switch (status) {
        case CheckStatus::completed:
            return "completed";
        case CheckStatus::nothing_new:
            return "nothing_new";
        case CheckStatus::box_not_found:
            return "box_not_found";
        case CheckStatus::box_not_allowed:
            return "box_not_allowed";
        case CheckStatus::failed:
            return "failed";
        case CheckStatus::stopped:
            return "stopped";
        case CheckStatus::not_started:
            return "not_started";
    }
    return "failed";
}

void take_batch(CheckOutcome& outcome, BatchResult batch) {
    outcome.batch = true;
    outcome.saved = saved_documents(batch);
    const bool stopped =
        std::any_of(batch.failed.begin(), batch.failed.end(),
                    [](const FailedFile& f) { return f.failure.kind == FailureKind::stopped; });
    outcome.status = stopped ? CheckStatus::stopped : CheckStatus::completed;
    outcome.downloaded = std::move(batch.successful);
    outcome.failed = std::move(batch.failed);
    outcome.handoffs = std::move(batch.handoffs);
    outcome.unpacked = std::move(batch.unpacked);
    outcome.unzip_errors = std::move(batch.unzip_errors);
    outcome.open_folder = std::move(batch.open_folder);
}

namespace {

CheckNotice box(std::string text, std::string caption, MessageKind kind) {
    return {CheckNotice::Kind::box, {std::move(text), std::move(caption), kind}, {}};
}

CheckNotice toast(std::string text, bool is_error) {
    return {CheckNotice::Kind::toast,
            {std::move(text), "", is_error ? MessageKind::error : MessageKind::info},
            {}};
}

// A manual check's own failure, in the box its place calls for; nothing for a failure nobody
// needs told (a certificate the user just declined).
std::optional<CheckNotice> failure_box(const CheckOutcome& outcome) {
    if (!outcome.failure) {
        return std::nullopt;
    }
    const std::string& text = outcome.failure->text;
    switch (outcome.failed_at) {
        case FailurePlace::start:
            if (outcome.refused_inputs) {
                return box(outcome.refused_inputs->message, outcome.refused_inputs->caption,
                           MessageKind::error);
            }
            if (outcome.failure->kind == FailureKind::skipped) {
                return box(text, _("Info"), MessageKind::info);
            }
            return box(text, _("Error"), MessageKind::error);
        case FailurePlace::listing:
            if (outcome.status == CheckStatus::box_not_found) {
                return box(text, _("Scan Box Not Found"), MessageKind::info);
            }
            if (outcome.failure->kind == FailureKind::certificate_changed) {
                return std::nullopt;
            }
            return box(text, _("Error"), MessageKind::error);
        case FailurePlace::folder:
            return box(text, _("Error"), MessageKind::error);
        case FailurePlace::unexpected:
            return box(text, _("Error during document check"), MessageKind::error);
        case FailurePlace::none:
            break;
    }
    return std::nullopt;
}

// One toast for the actions that failed (the log lists them all), said where an automatic run
// is seen.
std::optional<CheckNotice> failed_action_toast(const std::vector<HandoffResult>& handoffs) {
    for (const HandoffResult& h : handoffs) {
        if (h.outcome == HandoffResult::Outcome::failed) {
            return toast(tr("After download: {action} failed for {name}: {reason}",
                            fmt::arg("action", h.action),
                            fmt::arg("name", path_to_utf8(utf8_to_path(h.path).filename())),
                            fmt::arg("reason", h.shown_text.empty() ? h.text : h.shown_text)),
                         true);
        }
    }
    return std::nullopt;
}

void add_batch_notices(const CheckOutcome& outcome, std::vector<CheckNotice>& notices) {
    const BatchReport report =
        report_batch(outcome.downloaded, outcome.failed, outcome.is_automatic());
    if (!report.toast.empty()) {
        notices.push_back(toast(report.toast, false));
    }
    if (!report.details.empty()) {
        notices.push_back(box(report.details, _("Scan Download Complete"), MessageKind::info));
    }
    if (outcome.is_automatic()) {
        if (auto t = failed_action_toast(outcome.handoffs)) {
            notices.push_back(std::move(*t));
        }
    }
    // What was unpacked shows before a failure box, which would hold it up until answered.
    for (const UnpackedArchive& unpacked : outcome.unpacked) {
        notices.push_back(
            {CheckNotice::Kind::open_folder,
             {},
             {path_to_utf8(utf8_to_path(unpacked.archive).parent_path()), unpacked.folder}});
    }
    for (const std::string& error : outcome.unzip_errors) {
        notices.push_back(box(error, _("Error"), MessageKind::error));
    }
    if (outcome.open_folder) {
        notices.push_back({CheckNotice::Kind::open_folder, {}, *outcome.open_folder});
    }
}

}  // namespace

std::string outcome_line(const CheckOutcome& outcome) {
    if (!outcome.saved.empty()) {
        return tr("Saved: {}", outcome.saved.front().path);
    }
    if (!outcome.failed.empty()) {
        return tr("Failed: {}", failed_entry_text(outcome.failed.front()));
    }
    if (outcome.failure) {
        return tr("Failed: {}", outcome.failure->text);
    }
    return _("No new documents found.");
}

std::vector<CheckNotice> check_notices(const CheckOutcome& outcome) {
    std::vector<CheckNotice> notices;
    if (outcome.batch) {
        add_batch_notices(outcome, notices);
        return notices;
    }
    if (!outcome.is_automatic()) {
        if (auto failure = failure_box(outcome)) {
            notices.push_back(std::move(*failure));
        }
        if (outcome.status == CheckStatus::nothing_new) {
            notices.push_back(toast(_("No new documents found."), false));
        }
    } else if (auto t = failed_action_toast(outcome.handoffs)) {
        notices.push_back(std::move(*t));
    }
    return notices;
}

}  // namespace pellora
