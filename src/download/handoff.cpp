/*
 * Runs configured actions on a saved file and keeps a history row for each, so that work cut off
 * can be taken up later. run_handoffs records the usable actions as pending, then sends them one
 * by one through run_recorded, which takes the row, runs the action and writes how it ended.
 * retry_handoffs sends rows read back from the history the same way. Below both,
 * run_handoff_placing picks the runner by kind and turns exceptions into failed results. A file's
 * new place travels to the following actions in `new_path`. run_handoff and test_handoff use no
 * history.
 */
#include "download/handoff.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include "config/config.h"
#include "download/handoff_kinds.h"
#include "download/history.h"
#include "i18n/translation_v2.h"
#include "support/fs_util.h"
#include "support/platform/process.h"
#include "support/utils.h"

namespace pellora {

namespace fs = std::filesystem;
using handoff_detail::failed;
using handoff_detail::Outcome;
using handoff_detail::Placed;
using handoff_detail::said;

namespace {

// A small one-page PDF, for trying an action without a scan at hand.
void write_sample_pdf(const fs::path& file) {
    const std::string content = "BT /F1 24 Tf 72 720 Td (Pellora test) Tj ET";
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    // An object's number is its place in `offsets`, counted from 1, so the calls below must keep
    // their order for "2 0 R" to mean the page tree and "5 0 R" the font. The offset is taken
    // before the text is appended: the first object starts at 9, the length of the header line.
    const auto object = [&](const std::string& body) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
    };
    object("<< /Type /Catalog /Pages 2 0 R >>");
    object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    object(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> >> >>");
    // /Length counts the bytes of `content` alone, without the line breaks around it.
    object("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
           "\nendstream");
    object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    const std::size_t xref = pdf.size();
    // The table has one entry more than there are objects: with five it covers 0 to 5, entry 0
    // being the head of the free list.
    pdf += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t o : offsets) {
        char line[32];
        // An entry must be exactly 20 bytes, so the blank before the line break counts: 10 digits,
        // a blank, 5 digits, a blank, "n", a blank, the line break.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    // Binary, because text mode on Windows writes each line break as two bytes and would shift the
    // offsets recorded above.
    std::ofstream(file, std::ios::binary) << pdf;
}

}  // namespace

fs::path known_servers_file() {
    try {
        return utf8_to_path(get_programdata_path(Config::APP_NAME, "known_servers"));
    } catch (const std::exception&) {
        return {};
    }
}

const char* handoff_outcome_name(HandoffResult::Outcome outcome) {
    switch (outcome) {
        case Outcome::done:
            return "done";
        case Outcome::failed:
            return "failed";
        case Outcome::skipped:
            return "skipped";
    }
    return "failed";
}

// Goes through `text` once, left to right. Values are appended and not scanned again, so a
// document named "{box}.pdf" keeps that name. With the box "Inbox", "{box}-{{x}}" gives
// "Inbox-{x}".
std::string fill_handoff_fields(const std::string& text, const HandoffDocument& doc,
                                const std::string& output, FieldUse use) {
    const fs::path path = utf8_to_path(doc.path);
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if ((c == '{' || c == '}') && i + 1 < text.size() && text[i + 1] == c) {
            out += c;
            ++i;
            continue;
        }
        // Doubled braces were dealt with above, so this is a single one. A lone "}", or a "{" with
        // no "}" after it, is copied as ordinary text.
        const std::size_t end = c == '{' ? text.find('}', i) : std::string::npos;
        if (end == std::string::npos) {
            out += c;
            continue;
        }
        const std::string field = text.substr(i + 1, end - i - 1);
        std::string value;
        bool is_path = true;
        if (field == "path") {
            value = doc.path;
        } else if (field == "name") {
            value = path_to_utf8(path.filename());
        } else if (field == "folder") {
            value = path_to_utf8(path.parent_path());
        } else if (field == "box") {
            value = doc.box;
            is_path = false;
        } else if (field == "device") {
            value = doc.device;
            is_path = false;
        } else if (field == "output") {
            value = output;
        } else {
            out += text.substr(i, end - i + 1);
            i = end;
            continue;
        }
        // What the printer or the document named must never begin an argument as an option:
        // a file is given as "./-...", a box or device name as "_-...".
        if (use == FieldUse::argument && out.empty() && !value.empty() && value.front() == '-') {
            // `out` is still empty after a field without a value: "{box}{name}" with no box and
            // the name "-a.pdf" gives "./-a.pdf". In "--title={name}" the name stays as it is,
            // since it cannot begin the argument.
            value.insert(0, is_path ? "./" : "_");
        }
        out += value;
        i = end;
    }
    return out;
}

std::string paperless_title(const std::string& title) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < title.size(); ++i) {
        // A character starts at every byte that is not a UTF-8 continuation byte.
        if ((static_cast<unsigned char>(title[i]) & 0xC0) != 0x80 &&
            ++characters > PAPERLESS_TITLE_CHARACTERS) {
            // `i` is the first byte of character 129, so what comes before it is whole: 130
            // characters of two bytes each are cut at byte 256.
            return title.substr(0, i);
        }
    }
    return title;
}

namespace {

// An exception from a runner ends as a failed result, so one broken action does not end the loop
// in run_handoffs. `placed` goes to the command, OCR and copy or move runners, not to the uploads.
HandoffResult run_handoff_placing(const HandoffAction& a, std::size_t index,
                                  const HandoffDocument& doc, const HandoffContext& ctx,
                                  const Placed& placed) {
    HandoffResult r;
    r.action = handoff_label(a);
    r.index = index;
    r.path = doc.path;
    try {
        std::error_code ec;
        // With an error code this does not throw; a path that cannot be examined counts as gone
        // too.
        if (!fs::is_regular_file(utf8_to_path(doc.path), ec)) {
            return failed(r, said("the file is no longer there"));
        }
        switch (a.kind) {
            case HandoffKind::command:
                // Giving the file's own path as the name to replace makes the output take over
                // that name, so `new_path` comes back equal to `doc.path`.
                return handoff_detail::run_command(r, a.command, a.timeout_seconds, a.replaces_file,
                                                   utf8_to_path(doc.path), doc, ctx, std::nullopt,
                                                   placed);
            case HandoffKind::ocr:
                return handoff_detail::run_ocr(r, a, doc, ctx, placed);
            case HandoffKind::copy_to:
            case HandoffKind::move_to:
                return handoff_detail::run_copy(r, a, doc, ctx, placed);
            case HandoffKind::webdav:
                return handoff_detail::run_webdav(r, a, doc, ctx);
            case HandoffKind::paperless:
                return handoff_detail::run_paperless(r, a, doc, ctx);
        }
        // There is no `default`, so a compiler can warn about a kind added without a case; a value
        // that matches none ends here.
        return failed(r, said("unknown action"));
    } catch (const std::exception& e) {
        return failed(r, e.what());
    }
}

}  // namespace

HandoffResult run_handoff(const HandoffAction& a, std::size_t index, const HandoffDocument& doc,
                          const HandoffContext& ctx) {
    return run_handoff_placing(a, index, doc, ctx, nullptr);
}

namespace {

// A pending row's detail while a process runs it.
const std::string RUNNING_IN = "running in process ";

// Another process that is still there runs this action now: it is not one to try again.
bool run_elsewhere(const HandoffRecord& rec) {
    if (rec.outcome != "pending" || !rec.detail.starts_with(RUNNING_IN)) {
        return false;
    }
    try {
        // "running in process 4121" gives 4121. Text that is no number throws, and the row then
        // counts as not running. So does one with this process's own id, or with the id of a
        // process that has ended.
        const long pid = std::stol(rec.detail.substr(RUNNING_IN.size()));
        return pid != current_process_id() && process_is_running(pid);
    } catch (const std::exception&) {
        return false;
    }
}

// Either token may be null. This is asked between actions; a command already running is given
// `stop` alone.
bool stopping(const HandoffContext& ctx) {
    return (ctx.stop && ctx.stop->stop_requested()) || (ctx.finish && ctx.finish->stop_requested());
}

// Recording and running must use this same test: a row for an action that is then passed over
// would stay pending.
bool usable(const HandoffAction& a) {
    return a.enabled && handoff_action_problems(a).empty();
}

void log_result(const HandoffResult& r, const HandoffContext& ctx) {
    const std::string name = path_to_utf8(utf8_to_path(r.path).filename());
    const std::string& text = r.shown_text.empty() ? r.text : r.shown_text;
    if (r.outcome == Outcome::failed) {
        ctx.logger->error("{}", tr("After download: '{}' failed for {}: {}", r.action, name, text));
    } else {
        ctx.logger->info("{}", tr("After download: '{}' {} for {}: {}", r.action,
                                  _(handoff_outcome_name(r.outcome)), name, text));
    }
}

// `path` is the file the action was given; a new place goes to end_handoff separately. `detail`
// takes the place of the "running in process" mark, by which run_elsewhere knows a row in
// progress.
HandoffRecord record_of(const HandoffResult& r, std::int64_t document_id) {
    HandoffRecord rec;
    rec.document_id = document_id;
    rec.path = r.path;
    rec.action_index = static_cast<int>(r.index);
    rec.action = r.action;
    rec.outcome = handoff_outcome_name(r.outcome);
    rec.text = r.text;
    rec.detail = r.detail;
    rec.time_utc = history_time_now_ms();
    return rec;
}

// Runs one action with its history row: taken before it starts (nothing when another run took
// it: then nothing runs), its end recorded, a new place of the file recorded before the old
// one is removed. An action cut off by a stop stays pending, to run again.
std::optional<HandoffResult> run_recorded(const HandoffAction& a, std::size_t index,
                                          const HandoffDocument& doc, const HandoffContext& ctx,
                                          History* history, std::int64_t document_id,
                                          std::optional<int> expected_attempts) {
    std::int64_t row = 0;  // 0: not recorded (no history, or one that cannot be written)
    if (history != nullptr && document_id > 0) {
        HandoffRecord start;
        start.document_id = document_id;
        start.path = doc.path;
        start.action_index = static_cast<int>(index);
        start.action = handoff_label(a);
        start.time_utc = history_time_now_ms();
        start.detail = RUNNING_IN + std::to_string(current_process_id());
        // `expected_attempts` is the number of tries the caller knows of. Returning here, before
        // the file is touched, keeps two runs from doing the same action at once.
        const std::optional<std::int64_t> taken = history->start_handoff(start, expected_attempts);
        if (!taken) {
            return std::nullopt;
        }
        row = *taken;
    }
    bool ended = false;
    // run_command calls this while the old file and the new one both exist. With the row ended
    // first, a crash before the old file is removed still leaves a history that names an existing
    // file. `ended` then keeps the code below from ending the row a second time.
    HandoffResult r = run_handoff_placing(a, index, doc, ctx, [&](HandoffResult& placed) {
        if (row > 0) {
            history->end_handoff(row, record_of(placed, document_id), placed.new_path);
        }
        ended = true;
    });
    log_result(r, ctx);
    if (row > 0 && !ended) {
        HandoffRecord rec = record_of(r, document_id);
        // Only the hard stop counts: after `finish` the running action ends by itself, so its
        // failure is a real one.
        if (r.outcome == Outcome::failed && ctx.stop && ctx.stop->stop_requested()) {
            rec.outcome = "pending";
        }
        // A file replaced under its own name has not moved, so no new place is recorded.
        history->end_handoff(row, rec, r.new_path == doc.path ? "" : r.new_path);
    }
    return r;
}

}  // namespace

std::vector<HandoffResult> run_handoffs(const std::vector<HandoffAction>& actions,
                                        HandoffDocument document, const HandoffContext& context,
                                        History* history, std::int64_t document_id) {
    std::vector<HandoffResult> results;
    if (history != nullptr && document_id > 0) {
        record_pending_handoffs(actions, document.path, *history, document_id);
    }
    for (std::size_t i = 0; i < actions.size(); ++i) {
        const HandoffAction& a = actions[i];
        if (!usable(a)) {
            continue;
        }
        if (stopping(context)) {
            break;  // what is left stays pending
        }
        // 0 tries are expected, as the rows were only just added as pending.
        std::optional<HandoffResult> r =
            run_recorded(a, i, document, context, history, document_id, 0);
        if (!r) {
            break;  // another run took this document's actions
        }
        // An upload or a failure that sets no new path leaves `document.path` alone, and the next
        // action still runs, on the file where it was.
        if (!r->new_path.empty()) {
            document.path = r->new_path;
        }
        results.push_back(std::move(*r));
    }
    return results;
}

void record_pending_handoffs(const std::vector<HandoffAction>& actions, const std::string& path,
                             History& history, std::int64_t document_id) {
    std::vector<std::pair<int, std::string>> pending;
    for (std::size_t i = 0; i < actions.size(); ++i) {
        if (usable(actions[i])) {
            // The index counts unusable actions too: with the first one disabled, the second is
            // recorded as 1. retry_handoffs needs that to find it in `actions` again.
            pending.emplace_back(static_cast<int>(i), handoff_label(actions[i]));
        }
    }
    if (!pending.empty()) {
        history.add_pending_handoffs(document_id, path, pending);
    }
}

std::vector<HandoffResult> retry_handoffs(const std::vector<HandoffAction>& actions,
                                          int max_attempts, const HandoffContext& context,
                                          History& history, const std::string& before_utc) {
    std::vector<HandoffResult> results;
    // Within one document the actions run in order: a move gives the later ones its new path,
    // and a document whose actions another run took gets none of its later ones here.
    std::map<std::pair<std::int64_t, std::string>, std::string> moved;
    std::set<std::int64_t> held;
    for (HandoffRecord rec : history.failed_handoffs(max_attempts, before_utc)) {
        if (stopping(context)) {
            break;
        }
        if (held.count(rec.document_id) != 0) {
            continue;
        }
        if (run_elsewhere(rec)) {
            // Holding the document, not just this row, keeps its later actions from overtaking the
            // one still running.
            held.insert(rec.document_id);
            continue;
        }
        if (const auto m = moved.find({rec.document_id, rec.path}); m != moved.end()) {
            rec.path = m->second;
        }
        // A negative index turns into a huge one here, which the bounds check catches; that check
        // must come before `actions[i]` is read.
        const auto i = static_cast<std::size_t>(rec.action_index);
        if (i >= actions.size() || handoff_label(actions[i]) != rec.action || !usable(actions[i])) {
            continue;  // the action was changed or removed since: left to the user
        }
        std::error_code ec;
        // Skipped before run_recorded takes the row, so a missing file uses up no try.
        if (!fs::is_regular_file(utf8_to_path(rec.path), ec)) {
            continue;
        }
        // Passing the tries read with the row lets start_handoff refuse it when another run has
        // taken it since.
        std::optional<HandoffResult> r =
            run_recorded(actions[i], i, {rec.path, rec.box, rec.device}, context, &history,
                         rec.document_id, rec.attempts);
        if (!r) {
            held.insert(rec.document_id);
            continue;
        }
        // A replacement under the same name needs no entry, as the later rows already have the
        // right path.
        if (!r->new_path.empty() && r->new_path != rec.path) {
            moved[{rec.document_id, rec.path}] = r->new_path;
        }
        results.push_back(std::move(*r));
    }
    return results;
}

HandoffResult test_handoff(const HandoffAction& action, std::size_t index, const std::string& file,
                           const std::string& box, const std::string& device,
                           const Logger& logger) {
    HandoffResult r;
    r.action = handoff_label(action);
    r.index = index;
    r.path = file;
    // On a copy in a folder of its own: a move or a replacement never touches the user's file.
    std::error_code ec;
    const fs::path folder = fs::temp_directory_path(ec) / temporary_name_for("pellora-test");
    try {
        fs::create_directories(folder);
        fs::path copy;
        if (file.empty()) {
            copy = folder / "pellora-test.pdf";
            write_sample_pdf(copy);
        } else {
            const fs::path given = utf8_to_path(file);
            if (!fs::is_regular_file(given, ec)) {
                fs::remove_all(folder, ec);
                return failed(r, said("{} is not a file", file));
            }
            // The copy keeps its name, so {name} and the extension are what the action would see
            // on the real file.
            copy = folder / given.filename();
            fs::copy_file(given, copy);
        }
        HandoffContext ctx{nullptr, known_servers_file(), logger, std::make_shared<StopToken>(),
                           nullptr};
        // Calling run_handoff directly keeps a test out of the history and the log lines of
        // run_recorded.
        r = run_handoff(action, index, {path_to_utf8(copy), box, device}, ctx);
    } catch (const std::exception& e) {
        r = failed(r, e.what());
    }
    // What the action wrote beside the copy goes too, so a `new_path` inside this folder no longer
    // exists once the result is returned.
    fs::remove_all(folder, ec);
    return r;
}

}  // namespace pellora
