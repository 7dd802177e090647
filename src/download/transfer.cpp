#include "download/transfer.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <openssl/evp.h>

#include "device/document_source.h"
#include "download/completion.h"
#include "download/file_names.h"
#include "download/history.h"
#include "download/name_template.h"
#include "download/worker_support.h"
#include "i18n/translation_v2.h"
#include "support/fs_util.h"
#include "support/platform/files.h"
#include "support/utils.h"

namespace fs = std::filesystem;

namespace pellora {

// Waits in slices of at most STOP_POLL_INTERVAL, so a stop request ends a long wait early; a
// finish request does not. A ctx.sleep that is set replaces the whole wait, including the polling
// for a stop.
void sleep_for_check(CheckContext& ctx, std::chrono::duration<double> duration) {
    if (ctx.sleep) {
        ctx.sleep(duration);
        return;
    }
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration);
    while (!ctx.stop->stop_requested()) {
        const auto left = end - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            return;
        }
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(left, STOP_POLL_INTERVAL));
    }
}

std::chrono::steady_clock::time_point now_for_check(const CheckContext& ctx) {
    return ctx.now ? ctx.now() : std::chrono::steady_clock::now();
}

// The closure owns `call`, and the callers below capture their values by copy, because the call
// may run after their locals are gone.
void post_to_ui(CheckContext& ctx, std::function<void(CheckUi&)> call) {
    ctx.dispatcher->post([ui = ctx.ui, call = std::move(call)]() { call(*ui); });
}

namespace {

// The body's bytes per stdio buffer: large writes keep the disk from being the bottleneck.
constexpr std::size_t FILE_BUFFER_SIZE = 1 << 20;
constexpr auto PROGRESS_INTERVAL = std::chrono::milliseconds(100);

// Twelve hex digits from the low 48 bits of the draw. Each thread has its own generator, so no
// lock is needed.
std::string random_suffix() {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    return fmt::format("{:012x}", random() & 0xFFFFFFFFFFFFULL);
}

// The download folder cannot take the body (no space, read-only, no permission): trying again,
// or trying the next file, would fail the same way.
class FolderWriteError : public KindedError {
  public:
    FolderWriteError(const std::string& message, int error)
        : KindedError(FailureKind::local_write, message), full_(error == ENOSPC) {}
    // No space left: the documents after it are not tried for that reason.
    bool folder_full() const { return full_; }

  private:
    bool full_;
};

// The temporary file sits beside its target, so the final rename stays within one folder and does
// not have to cross file systems.
fs::path temporary_name_in(const fs::path& folder) {
    return folder / (".pellora-" + random_suffix() + ".part");
}

// Writes one attempt's body into a hidden temporary file in the download folder and moves it
// to the target when complete; anything else removes it.
class TemporaryFileSink final : public DownloadSink {
  public:
    TemporaryFileSink(const fs::path& target, std::string display_name, int index, int count,
                      CheckContext& ctx)
        : target_(target),
          name_(std::move(display_name)),
          index_(index),
          count_(count),
          ctx_(ctx),
          buffer_(FILE_BUFFER_SIZE),
          digest_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
        // The history's SHA-256, computed as the bytes pass. Measured on loopback, the batch
        // was faster with it than without (the read loop then takes more per wake-up).
        if (!digest_ || EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr) != 1) {
            digest_.reset();
        }
        for (int tries = 0; tries < 16 && file_ == nullptr; ++tries) {
            temp_ = temporary_name_in(target.parent_path());
            file_ = create_new_file(temp_);
            if (file_ == nullptr && errno != EEXIST) {
                break;
            }
        }
        if (file_ == nullptr) {
            const int error = errno;
            throw FolderWriteError(
                fmt::format("Cannot create file in {}: {}", path_to_utf8(target.parent_path()),
                            std::strerror(error)),
                error);
        }
        std::setvbuf(file_, buffer_.data(), _IOFBF, buffer_.size());
    }

    // Runs on every way out of an attempt, including an exception from the download. The file is
    // closed before it is removed, because some systems refuse to delete an open file.
    ~TemporaryFileSink() override {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
        if (!committed_) {
            std::error_code ec;
            fs::remove(temp_, ec);
        }
    }

    void begin(std::optional<std::uint64_t> content_length) override {
        total_ = content_length;
        report(true);
    }

    void write(const char* data, std::size_t size) override {
        // An exit stops the body at once; the temporary file goes, nothing else is touched.
        if (ctx_.stop->stop_requested()) {
            throw OperationStopped();
        }
        if (std::fwrite(data, 1, size, file_) != size) {
            const int error = errno;
            throw FolderWriteError(
                fmt::format("Cannot write {}: {}", path_to_utf8(target_), std::strerror(error)),
                error);
        }
        if (digest_) {
            EVP_DigestUpdate(digest_.get(), data, size);
        }
        received_ += size;
        report(false);
    }

    // The downloaded bytes' SHA-256 in lower-case hex; empty when it could not be computed.
    std::string sha256_hex() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        // Finishing the digest ends it, so this can give the hash only once, after the last write.
        // The batch calls it after commit().
        if (!digest_ || EVP_DigestFinal_ex(digest_.get(), md, &n) != 1) {
            return "";
        }
        static const char* hex = "0123456789abcdef";
        std::string out;
        for (unsigned int i = 0; i < n; ++i) {
            // High half of the byte first: 0xA7 gives "a7".
            out += hex[md[i] >> 4];
            out += hex[md[i] & 15];
        }
        return out;
    }
    std::uint64_t received() const { return received_; }

    // Gives the complete body its name and returns where it went. With `replace` (the user
    // answered "overwrite") it replaces the file at the target; otherwise it takes the first
    // free name for `wanted` (the target when that is still free), never replacing a file
    // another process saved since the target was chosen.
    fs::path commit(bool replace, const fs::path& wanted) {
        const int flushed = std::fflush(file_);
        const int error = flushed == 0 ? 0 : errno;
        const int closed = std::fclose(file_);
        file_ = nullptr;
        if (flushed != 0 || closed != 0) {
            const int reason = error != 0 ? error : errno;
            throw FolderWriteError(
                fmt::format("Cannot write {}: {}", path_to_utf8(target_), std::strerror(reason)),
                reason);
        }
        fs::path saved = target_;
        if (replace) {
            fs::rename(temp_, target_);
        } else {
            saved = utf8_to_path(move_to_free_name(path_to_utf8(temp_), path_to_utf8(wanted)));
        }
        committed_ = true;
        return saved;
    }

  private:
    // The first report is posted unconditionally. Later ones need a known length, 100 ms since the
    // last one that passed this test, and a changed percentage. With an unknown or zero length
    // only the opening "Downloading" line appears.
    void report(bool first) {
        const auto now = now_for_check(ctx_);
        if (!first && now - last_report_ < PROGRESS_INTERVAL) {
            return;
        }
        last_report_ = now;
        std::string text;
        if (total_ && *total_ > 0) {
            // 1500 of 4000 bytes give 37, rounded down. The cap keeps a body longer than announced
            // from showing more than 100.
            const auto percent =
                static_cast<int>(std::min<std::uint64_t>(100, received_ * 100 / *total_));
            if (!first && percent == last_percent_) {
                return;
            }
            last_percent_ = percent;
            text = tr("{} downloading: {}%", name_, percent);
            post_to_ui(ctx_,
                       [text, percent](CheckUi& ui) { ui.show_file_progress(text, percent); });
            return;
        } else if (first) {
            text = tr("Downloading {}... ({}/{})", name_, index_, count_);
        } else {
            return;
        }
        post_to_ui(ctx_, [text](CheckUi& ui) { ui.show_progress(text); });
    }

    fs::path target_;
    fs::path temp_;
    std::string name_;
    int index_;
    int count_;
    CheckContext& ctx_;
    std::vector<char> buffer_;
    std::FILE* file_ = nullptr;
    bool committed_ = false;
    std::optional<std::uint64_t> total_;
    std::uint64_t received_ = 0;
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> digest_;
    std::chrono::steady_clock::time_point last_report_{};
    int last_percent_ = -1;
};

FailedFile entry(const std::string& name, FailureKind kind, const std::string& reason) {
    return {name, Failure{kind, "", reason}};
}

FailedFile entry(const std::string& name, const std::exception& error) {
    return {name, failure_of(error)};
}

// The after-download actions of a batch, on its worker: each saved file (each file of an
// unpacked archive) in download order, then the failed and pending actions of earlier
// documents again. Every action is recorded as pending before the first starts: a stop (even
// the soft one) starts none, and what it left runs at the next check or `handoff retry`. A
// file an action moved or replaced gets its new path in the history as it moves.
void hand_off_batch(BatchResult& result, const CheckRequest& request, CheckContext& ctx,
                    History* history,
                    const std::function<std::int64_t(const DownloadedFile&)>& record_of) {
    if (request.after_download.empty()) {
        return;
    }
    struct Work {
        std::int64_t id;
        std::string path;
    };
    std::vector<Work> work;
    for (const DownloadedFile& file : result.successful) {
        const std::int64_t id = record_of(file);
        for (const SavedDocument& saved : saved_form(result, file)) {
            for (const std::string& path :
                 saved.files.empty() ? std::vector<std::string>{saved.path} : saved.files) {
                work.push_back({id, path});
                if (history != nullptr && id > 0) {
                    record_pending_handoffs(request.after_download, path, *history, id);
                }
            }
        }
    }
    HandoffContext handoff{nullptr, known_servers_file(), ctx.logger, ctx.stop, ctx.finish};
    for (const Work& w : work) {
        if (ctx.stop->stop_requested() || ctx.finish->stop_requested()) {
            return;
        }
        for (HandoffResult& r :
             run_handoffs(request.after_download, {w.path, request.box_name, request.device_ip},
                          handoff, history, w.id)) {
            result.handoffs.push_back(std::move(r));
        }
    }
    if (history != nullptr && !ctx.stop->stop_requested() && !ctx.finish->stop_requested()) {
        for (HandoffResult& r : retry_handoffs(request.after_download, request.handoff_attempts,
                                               handoff, *history, request.started_utc)) {
            result.handoffs.push_back(std::move(r));
        }
    }
}

}  // namespace

namespace {

// The history's record of each document of a batch, and the only writer of those records:
// started before its download, ended as it ends, moved to an archive's folder and files once
// unpacked.
class BatchRecorder {
  public:
    // `ledger`: each document's pending record, when the documents come from the ledger; the
    // recorder then takes each before its fetch and settles it after.
    BatchRecorder(const CheckRequest& request, History* history,
                  const std::vector<OfferedDocument>& documents,
                  const std::vector<std::int64_t>& ledger)
        : request_(request),
          history_(ledger.empty() || ledger.size() == documents.size() ? history : nullptr),
          documents_(documents),
          records_(documents.size()),
          claimed_(documents.size(), false),
          ledger_(history_ != nullptr && !ledger.empty()),
          saved_paths_(documents.size()) {
        if (ledger_) {
            records_.assign(ledger.begin(), ledger.end());
        }
    }

    History* history() const { return history_; }

    // Before the document's fetch. False when another process fetches it: it is left to that.
    bool start(int j) {
        if (history_ == nullptr) {
            return true;
        }
        if (!ledger_) {
            records_[index(j)] = history_->add(entry(j));
            return true;
        }
        claimed_[index(j)] = claimed_[index(j)] || history_->claim(*records_[index(j)]);
        return claimed_[index(j)];
    }

    // A document that was not saved. A pending one not tried (a stop, a full folder) stays
    // pending; one the device no longer has ends `gone`; any other failure counts an attempt.
    void failed(int j, const Failure& failure, HistoryEntry ended) {
        if (!ledger_) {
            end(j, std::move(ended));
            return;
        }
        const std::int64_t id = *records_[index(j)];
        const bool not_tried =
            failure.kind == FailureKind::stopped || failure.kind == FailureKind::skipped;
        if (!claimed_[index(j)] && (not_tried || !history_->claim(id))) {
            return;
        }
        claimed_[index(j)] = false;
        if (failure.kind == FailureKind::stopped) {
            history_->release(id);
        } else if (failure.kind == FailureKind::skipped) {
            history_->finish(id, with_names(j, std::move(ended)));
        } else {
            history_->fetch_failed(id, with_names(j, std::move(ended)), device_has_no(failure),
                                   request_.pending_attempts);
        }
    }

    void end(int j, HistoryEntry ended) {
        if (history_ == nullptr) {
            return;
        }
        auto& id = records_[index(j)];
        if (id) {
            history_->finish(*id, ledger_ ? with_names(j, std::move(ended)) : ended);
            return;
        }
        const HistoryEntry whole = entry(j);
        ended.time_utc = whole.time_utc;
        ended.device = whole.device;
        ended.box = whole.box;
        ended.trigger = whole.trigger;
        ended.file_name = whole.file_name;
        id = history_->add(ended);
    }

    // A document saved at `path`. An archive waits for its unpacking; any other file owes its
    // actions from now on, so a crash during the later downloads leaves them pending, not
    // forgotten.
    void saved(int j, const std::string& path, HistoryEntry ended, bool archive) {
        saved_paths_[index(j)] = path;
        end(j, ended);
        if (archive) {
            archives_.emplace_back(j, std::move(ended));
        } else if (history_ != nullptr && records_[index(j)]) {
            record_pending_handoffs(request_.after_download, path, *history_, *records_[index(j)]);
        }
    }

    // An archive's record moves to its folder and files before the archive is deleted: a crash
    // in between leaves a record of files that are there, never of one that is gone.
    void unpacked(const DownloadedFile& file, const UnzipResult& unzipped) {
        for (auto& [j, ended] : archives_) {
            if (ended.paths == std::vector<std::string>{file.path}) {
                ended.paths = {unzipped.target_folder};
                ended.paths.insert(ended.paths.end(), unzipped.files.begin(), unzipped.files.end());
                end(j, ended);
            }
        }
    }

    // The record of the document saved at `path`, or 0.
    std::int64_t id_of(const std::string& path) const {
        for (std::size_t j = 0; j < saved_paths_.size(); ++j) {
            if (saved_paths_[j] == path) {
                return records_[j].value_or(0);
            }
        }
        return 0;
    }

  private:
    static std::size_t index(int j) { return static_cast<std::size_t>(j); }

    // The device no longer has the document: it answers its path with 404.
    static bool device_has_no(const Failure& failure) {
        return failure.kind == FailureKind::device && failure.code == "404";
    }

    HistoryEntry with_names(int j, HistoryEntry ended) const {
        ended.file_name = readable_device_text(documents_[index(j)].name);
        return ended;
    }

    HistoryEntry entry(int j) const {
        HistoryEntry e;
        e.time_utc = history_time_now();
        e.device = request_.device_ip;
        e.box = request_.box_name;
        e.trigger = request_.trigger_name;
        e.file_name = readable_device_text(documents_[index(j)].name);
        return e;
    }

    const CheckRequest& request_;
    History* history_;
    const std::vector<OfferedDocument>& documents_;
    std::vector<std::optional<std::int64_t>> records_;
    std::vector<bool> claimed_;
    bool ledger_;
    std::vector<std::string> saved_paths_;
    std::vector<std::pair<int, HistoryEntry>> archives_;
};

// Where a document goes, chosen before its download.
struct PlannedName {
    std::string name;      // as it is saved
    fs::path path;         // the target
    fs::path wanted;       // numbered from here again when taken meanwhile
    bool replace = false;  // only where the user said so
};

// What the batch does after a document: the pause between downloads follows only a document
// that was asked of the device.
enum class Next { pause_then_next, next, end_batch };

// One batch, stage by stage: each document's name and place (templates, safe names, the clash
// rule, the overwrite question), its fetch with retries, the recorder; then unpacking, the
// actions and the report.
class Batch {
  public:
    Batch(const std::vector<OfferedDocument>& documents, const CheckRequest& request,
          CheckContext& ctx, const std::vector<std::int64_t>& ledger)
        : documents_(documents),
          request_(request),
          ctx_(ctx),
          count_(static_cast<int>(documents.size())),
          max_retries_(std::max<std::int64_t>(0, request.transfer.max_download_retries)),
          prefix_(tr("Scan Box: {} ({}) | ", request.box_name, request.device_ip)),
          recorder_(request, request.history ? request.history->get(ctx.logger) : nullptr,
                    documents, ledger) {
        result_.is_automatic = request.is_automatic;
    }

    BatchResult run() {
        for (int i = 0; i < count_; ++i) {
            const Next next = download(i);
            if (next == Next::end_batch) {
                break;
            }
            if (next == Next::pause_then_next && i + 1 < count_) {
                ctx_.logger->debug(
                    "{}{}", prefix_,
                    tr("Waiting for {} seconds...", request_.transfer.delay_between_files_seconds));
                sleep_for_check(
                    ctx_, std::chrono::seconds(request_.transfer.delay_between_files_seconds));
            }
        }
        post_to_ui(ctx_, [](CheckUi& ui) { ui.show_progress(""); });
        finish();
        return result_;
    }

  private:
    bool stopping() const { return ctx_.stop->stop_requested() || ctx_.finish->stop_requested(); }

    // The device's name as it can be shown; the request keeps its own bytes (its path).
    std::string device_name(int i) const { return readable_device_text(documents_[index(i)].name); }

    static std::size_t index(int i) { return static_cast<std::size_t>(i); }

    // Each document's end is told as it happens, besides the batch's result.
    void fail(FailedFile failed, int j) {
        post_to_ui(ctx_, [failed](CheckUi& ui) { ui.document_failed(failed); });
        HistoryEntry ended;
        ended.outcome = failed.failure.kind == FailureKind::skipped ? HistoryOutcome::skipped
                                                                    : HistoryOutcome::failed;
        ended.failure_kind = failure_kind_name(failed.failure.kind);
        ended.failure_text = failed.failure.text;
        recorder_.failed(j, failed.failure, std::move(ended));
        result_.failed.push_back(std::move(failed));
    }

    void fail_rest(int from, const std::string& reason, FailureKind kind = FailureKind::stopped) {
        for (int j = from; j < count_; ++j) {
            fail(entry(device_name(j), kind, reason), j);
        }
    }

    Next download(int i) {
        if (stopping()) {
            fail_rest(i, _("User cancelled"));
            return Next::end_batch;
        }
        std::optional<PlannedName> planned = place(i);
        if (!planned) {
            return Next::next;
        }
        switch (settle_clash(i, *planned)) {
            case Clash::skipped:
                return Next::next;
            case Clash::cancelled:
                return Next::end_batch;
            default:
                break;
        }
        if (!recorder_.start(i)) {
            ctx_.logger->info("{}", tr("'{}' is being downloaded by another Pellora; left to it.",
                                       planned->name));
            return Next::next;
        }
        const Fetched fetched = fetch(i, *planned);
        if (fetched == Fetched::stopped) {
            // Stopped in the middle of this document: it is listed, not silently dropped.
            fail(entry(device_name(i), FailureKind::stopped, _("User cancelled")), i);
        }
        if (fetched == Fetched::folder_failed) {
            return Next::end_batch;
        }
        if (stopping()) {
            fail_rest(i + 1, _("User cancelled"));
            return Next::end_batch;
        }
        return Next::pause_then_next;
    }

    // The document's safe name and folder from the user's templates (the default keeps the
    // safe name in the download folder); nothing when its folder cannot be made, recorded.
    std::optional<PlannedName> place(int i) {
        const std::string shown = device_name(i);
        std::string name = safe_document_name(documents_[index(i)].name);
        const std::size_t cut = shown.find_last_of("/\\");
        const std::string last = cut == std::string::npos ? shown : shown.substr(cut + 1);
        if (name != last) {
            ctx_.logger->warn("The device's file name '{}' is saved as '{}'.", shown, name);
        }
        fs::path target_folder = utf8_to_path(request_.download_folder);
        if (request_.file_name_template != DEFAULT_FILE_NAME_TEMPLATE ||
            !request_.subfolder_template.empty()) {
            NameFields fields{name, request_.box_name, request_.device_ip, std::time(nullptr), 1};
            if (request_.sequence && (template_uses_seq(request_.file_name_template) ||
                                      template_uses_seq(request_.subfolder_template))) {
                fields.seq = request_.sequence->next(fields.when);
            }
            name = expand_file_name(request_.file_name_template, fields);
            target_folder /= expand_subfolder(request_.subfolder_template, fields);
            std::error_code made;
            fs::create_directories(target_folder, made);
            if (made) {
                ctx_.logger->error("Cannot create folder {}: {}", path_to_utf8(target_folder),
                                   made.message());
                fail(entry(shown, FailureKind::local_write,
                           tr("Cannot create folder {}: {}", path_to_utf8(target_folder),
                              made.message())),
                     i);
                return std::nullopt;
            }
        }
        const fs::path path = target_folder / utf8_to_path(name);
        return PlannedName{name, path, path, false};
    }

    enum class Clash { none, settled, skipped, cancelled };

    // A name already taken: an automatic check numbers it, a person is asked. `skipped` when
    // this document is not downloaded, `cancelled` when none of the rest is (both recorded; a
    // cancel also stops the check).
    Clash settle_clash(int i, PlannedName& planned) {
        std::error_code ec;
        if (fs::symlink_status(planned.path, ec).type() == fs::file_type::not_found) {
            return Clash::none;
        }
        if (request_.is_automatic) {
            try {
                planned.path = utf8_to_path(get_unique_filename(path_to_utf8(planned.path)));
            } catch (const std::exception& e) {
                // No free name could be found (the folder cannot be searched): this file
                // fails, the batch goes on.
                ctx_.logger->error("No free name for {}: {}", planned.name, e.what());
                fail(entry(device_name(i), e), i);
                return Clash::skipped;
            }
            const std::string numbered = path_to_utf8(planned.path.filename());
            ctx_.logger->debug("File '{}' already exists. Saving as '{}' for automatic download.",
                               planned.name, numbered);
            planned.name = numbered;
            return Clash::settled;
        }
        const OverwriteAnswer answer = ask_front_end<OverwriteAnswer>(
            ctx_,
            [name = planned.name](CheckUi& ui, std::function<void(OverwriteAnswer)> reply) {
                ui.ask_overwrite(name, std::move(reply));
            },
            OverwriteAnswer::cancel);
        if (answer == OverwriteAnswer::skip) {
            fail(entry(device_name(i), FailureKind::skipped, _("Skipped by user")), i);
            return Clash::skipped;
        }
        if (answer == OverwriteAnswer::cancel) {
            fail_rest(i, _("Cancelled by user"));
            ctx_.stop->request_stop();
            return Clash::cancelled;
        }
        planned.replace = true;
        return Clash::settled;
    }

    enum class Fetched { saved, failed, stopped, folder_failed };

    // The document's body into its place, tried again after a failure as the settings say.
    Fetched fetch(int i, PlannedName& planned) {
        std::int64_t retries = 0;
        while (retries <= max_retries_ && !ctx_.stop->stop_requested()) {
            std::string line =
                prefix_ + tr("Downloading {}... ({}/{})", planned.name, i + 1, count_);
            if (retries > 0) {
                line += fmt::format(" (Retry {}/{})", retries, max_retries_);
            }
            ctx_.logger->info("{}", line);
            try {
                TemporaryFileSink sink(planned.path, planned.name, i + 1, count_, ctx_);
                ctx_.api->download_file(documents_[index(i)].path, request_.pin, sink);
                saved(i, planned, sink);
                return Fetched::saved;
            } catch (const OperationStopped&) {
                return Fetched::stopped;
            } catch (const FolderWriteError& e) {
                ctx_.logger->error("Download failed for {}: {}", planned.name, e.what());
                fail(entry(planned.name, e), i);
                // The documents after it were not tried: they stay in the box for the next
                // check, and the reason is the folder's, not this document's.
                fail_rest(i + 1,
                          e.folder_full() ? _("the download folder is full")
                                          : _("the download folder cannot take files"),
                          FailureKind::skipped);
                return Fetched::folder_failed;
            } catch (const std::exception& e) {
                ctx_.logger->error("Download failed for {} (retry {}/{}): {}", planned.name,
                                   retries, max_retries_, e.what());
                if (retries >= max_retries_ || ctx_.finish->stop_requested()) {
                    // Winding down ends the retries early: then the error alone is the reason.
                    FailedFile failed = entry(planned.name, e);
                    if (retries >= max_retries_) {
                        failed.failure.text += ", " + _("Max retries exceeded");
                    }
                    fail(std::move(failed), i);
                    return Fetched::failed;
                }
                ++retries;
                const double delay =
                    static_cast<double>(request_.transfer.download_retry_delay_seconds) *
                    std::pow(2.0, static_cast<double>(retries - 1));
                ctx_.logger->warn("{}{}", prefix_,
                                  tr("Download failed for {}, retrying in {} seconds...",
                                     planned.name, fmt::format("{:.1f}", delay)));
                sleep_for_check(ctx_, std::chrono::duration<double>(delay));
            }
        }
        return Fetched::stopped;
    }

    // The whole body is there: the file takes its name, the history and the front end learn it.
    void saved(int i, PlannedName& planned, TemporaryFileSink& sink) {
        const fs::path saved = sink.commit(planned.replace, planned.wanted);
        if (saved != planned.path) {
            ctx_.logger->debug("'{}' was taken meanwhile; saved as '{}'.", planned.name,
                               path_to_utf8(saved.filename()));
            planned.path = saved;
            planned.name = path_to_utf8(saved.filename());
        }
        const std::string path = path_to_utf8(planned.path);
        ctx_.logger->debug("Successfully saved downloaded file: {}", path);
        result_.successful.push_back({planned.name, path});
        HistoryEntry ended;
        ended.outcome = HistoryOutcome::saved;
        ended.paths = {path};
        ended.size = static_cast<std::int64_t>(sink.received());
        ended.sha256 = sink.sha256_hex();
        const bool archive = unpacked_after_download(path, request_.unzip_archives);
        recorder_.saved(i, path, std::move(ended), archive);
        if (!archive) {
            post_to_ui(ctx_, [saved = SavedDocument{planned.name, path, {}}](CheckUi& ui) {
                ui.document_saved(saved);
            });
        }
    }

    // Unpacking and the after-download actions, once every document has ended.
    void finish() {
        if (!ctx_.stop->stop_requested()) {
            // Unpacking a large archive is slow work: it stays off the GUI thread. An exit
            // skips it; the archive is complete and stays.
            finish_batch(result_, request_, ctx_.logger,
                         [this](const DownloadedFile& file, const UnzipResult& unzipped) {
                             recorder_.unpacked(file, unzipped);
                         });
        }
        for (const DownloadedFile& file : result_.successful) {
            if (unpacked_after_download(file.path, request_.unzip_archives)) {
                for (const SavedDocument& saved : saved_form(result_, file)) {
                    post_to_ui(ctx_, [saved](CheckUi& ui) { ui.document_saved(saved); });
                }
            }
        }
        hand_off_batch(result_, request_, ctx_, recorder_.history(),
                       [this](const DownloadedFile& file) { return recorder_.id_of(file.path); });
    }

    const std::vector<OfferedDocument>& documents_;
    const CheckRequest& request_;
    CheckContext& ctx_;
    const int count_;
    const std::int64_t max_retries_;
    const std::string prefix_;
    BatchRecorder recorder_;
    BatchResult result_;
};

}  // namespace

BatchResult _download_files_sequential(const std::vector<OfferedDocument>& documents,
                                       const CheckRequest& request, CheckContext& ctx,
                                       const std::vector<std::int64_t>& ledger) {
    return Batch(documents, request, ctx, ledger).run();
}

std::string missing_folder_text(const std::string& folder) {
    return "the download folder " + escape_control_chars(folder) +
           " does not exist — is the share mounted?";
}

std::optional<std::string> folder_write_problem(const std::string& folder) {
    const fs::path path = utf8_to_path(folder);
    if (std::error_code ec; !fs::exists(path, ec) && !ec) {
        return missing_folder_text(folder);
    }
    for (int tries = 0; tries < 16; ++tries) {
        const fs::path probe = temporary_name_in(path);
        if (std::FILE* file = create_new_file(probe)) {
            std::fclose(file);
            std::error_code ec;
            fs::remove(probe, ec);
            return std::nullopt;
        }
        if (errno != EEXIST) {
            return fmt::format("Cannot create file in {}: {}", folder, std::strerror(errno));
        }
    }
    return std::nullopt;  // only taken names: a file can be made there
}

std::vector<HandoffResult> retry_failed_handoffs(const CheckRequest& request, CheckContext& ctx) {
    if (request.after_download.empty() || !request.history || ctx.stop->stop_requested() ||
        ctx.finish->stop_requested()) {
        return {};
    }
    History* history = request.history->get(ctx.logger);
    if (history == nullptr) {
        return {};
    }
    HandoffContext handoff{nullptr, known_servers_file(), ctx.logger, ctx.stop, ctx.finish};
    return retry_handoffs(request.after_download, request.handoff_attempts, handoff, *history,
                          request.started_utc);
}

}  // namespace pellora
