/*
 * Compares what the download history says was saved, copied or uploaded with what is there now.
 * verify_history reads the saved documents in pages ordered by id and gives those with paths to
 * one HistoryVerifier, which makes an item for each file, copy and upload. Local items are hashed
 * with file_sha256 when a hash is expected, while uploads are judged by what the server states.
 * Both ways end in report, which counts the item and passes it to the callback. A stop request is
 * noticed between documents, items and read blocks, and the counts made until then are still
 * returned.
 */
#include "download/verify.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <openssl/evp.h>

#include "download/history.h"
#include "support/fs_util.h"
#include "support/platform/files.h"
#include "support/utils.h"

namespace pellora {

namespace fs = std::filesystem;

namespace {

// What the actions write in their records (handoff_files, handoff_command, handoff_webdav): the
// only trace of which kind of action made a record.
constexpr std::string_view VERIFY_COPIED_TO = "copied to ";
// Matched as the whole text, while the other two are prefixes. A change of wording where the
// records are written has to be made here as well, or replaced files would be compared with the
// hash of their old bytes.
constexpr std::string_view VERIFY_REPLACED = "done; the file was replaced by its output";
constexpr std::string_view VERIFY_UPLOADED_TO = "uploaded to ";

constexpr const char* VERIFY_ARCHIVE_REASON =
    "unpacked from an archive: it has no recorded hash of its own, so only its presence is "
    "checked";
constexpr const char* VERIFY_REPLACED_REASON =
    "an after-download action replaced it by its output: only its presence is checked";
// Also serves as a marker: HistoryVerifier::local compares this pointer to decide whether a
// directory is acceptable, so it has to be passed on as it is, not copied into another string.
constexpr const char* VERIFY_EMPTY_ARCHIVE_REASON =
    "the folder of an archive that unpacked to no files: only its presence is checked";
constexpr const char* VERIFY_NO_HASH_REASON =
    "no hash was recorded for it: only its presence is checked";

// The length test comes first because size() - 4 would wrap around for a shorter name. "SCAN.ZIP"
// matches, "zip" does not.
bool ends_with_zip(const std::string& name) {
    return name.size() >= 4 && ascii_lower(name.substr(name.size() - 4)) == ".zip";
}

// The detail is the path of the copy and becomes the item's place, so a record without one has
// nothing to look at.
bool record_is_copy(const HandoffRecord& r) {
    return r.outcome == "done" && r.text.starts_with(VERIFY_COPIED_TO) && !r.detail.empty();
}

bool record_is_replacement(const HandoffRecord& r) {
    return r.outcome == "done" && r.text == VERIFY_REPLACED;
}

bool record_is_upload(const HandoffRecord& r) {
    return r.outcome == "done" && r.text.size() == VERIFY_UPLOADED_TO.size() + r.detail.size() &&
           r.text.starts_with(VERIFY_UPLOADED_TO) && r.text.ends_with(r.detail) &&
           (r.detail.starts_with("https://") || r.detail.starts_with("http://"));
}

// The WebDAV action that made a record: the one at its place with its label, else the only
// one with its label.
const HandoffAction* webdav_action_of(const HandoffRecord& r,
                                      const std::vector<HandoffAction>& actions) {
    // A negative index turns into a huge value in this cast, so the signed original is tested as
    // well. The label is compared because the list may have been reordered since the record was
    // made.
    const auto index = static_cast<std::size_t>(r.action_index);
    if (r.action_index >= 0 && index < actions.size() &&
        actions[index].kind == HandoffKind::webdav && handoff_label(actions[index]) == r.action) {
        return &actions[index];
    }
    const HandoffAction* found = nullptr;
    for (const HandoffAction& a : actions) {
        if (a.kind == HandoffKind::webdav && handoff_label(a) == r.action) {
            // Two actions with the same label cannot be told apart, and asking with the wrong
            // one's user could give a wrong answer. The null result makes upload report
            // not_checked.
            if (found != nullptr) {
                return nullptr;
            }
            found = &a;
        }
    }
    return found;
}

// What a file is to be: the recorded hash and size, or nothing to compare with (and why).
struct VerifyExpected {
    std::string sha256;
    std::optional<std::int64_t> size;
    // When set, the hash and size are left empty and the item can at best be `present`, with this
    // text as the reason.
    const char* presence_reason = nullptr;
};

// Serves a single run: the summary adds up over the calls to document, and a stop, once seen,
// stays set.
class HistoryVerifier {
  public:
    HistoryVerifier(const VerifyRequest& request,
                    const std::function<void(const VerifyItem&)>& each)
        : request_(request), each_(each) {}

    void document(const History& history, const HistoryEntry& e) {
        ++summary_.documents;
        // The second loop needs these in the order in which the actions ran, since it works out
        // from their sequence which bytes a copy or upload received.
        const std::vector<HandoffRecord> records = history.handoffs_of(e.id);
        // With several paths the first is the folder and the rest are the files unpacked into it.
        const bool archive = e.paths.size() > 1;
        // An archive that unpacked to no files is recorded as its folder alone.
        const bool empty_archive =
            e.paths.size() == 1 && ends_with_zip(e.file_name) && !ends_with_zip(e.paths.front());
        // For the document itself the place of the replacement among the records does not matter:
        // the file is looked at as it is now, after all of them.
        bool replaced = false;
        for (const HandoffRecord& r : records) {
            replaced = replaced || record_is_replacement(r);
        }
        for (std::size_t i = 0; i < e.paths.size() && !stopped(); ++i) {
            if (archive && i == 0) {
                continue;  // the folder: its files say more
            }
            VerifyItem item = item_of(
                e, archive ? VerifyTarget::archive_file : VerifyTarget::document, e.paths[i]);
            local(item, empty_archive
                            ? VerifyExpected{"", std::nullopt, VERIFY_EMPTY_ARCHIVE_REASON}
                            : expected(e, archive, replaced));
        }
        // A copy holds the downloaded bytes while no action before it replaced them.
        bool replaced_before = false;
        for (const HandoffRecord& r : records) {
            if (stopped()) {
                break;
            }
            // For the records copy, replacement, copy, the first copy is compared with the
            // recorded hash and the second only for presence.
            if (record_is_copy(r)) {
                VerifyItem item = item_of(e, VerifyTarget::copy, r.detail);
                local(item, expected(e, archive, replaced_before));
            } else if (record_is_upload(r)) {
                VerifyItem item = item_of(e, VerifyTarget::upload, r.detail);
                upload(item, r, expected(e, archive, replaced_before));
            }
            // Updated after the record is handled, so a replacement affects only the records that
            // follow it.
            replaced_before = replaced_before || record_is_replacement(r);
        }
    }

    bool stopped() {
        const StopToken* stop = request_.context.stop.get();
        // Latched into the summary, so every later call returns true and the caller can tell a
        // partial run from a full one.
        summary_.stopped = summary_.stopped || (stop != nullptr && stop->stop_requested());
        return summary_.stopped;
    }

    const VerifySummary& summary() const { return summary_; }

  private:
    static VerifyExpected expected(const HistoryEntry& e, bool archive, bool replaced) {
        // The order decides which reason is shown: an unpacked file is explained by its archive
        // even when a replacement was recorded or the hash is missing too.
        if (archive) {
            return {"", std::nullopt, VERIFY_ARCHIVE_REASON};
        }
        if (replaced) {
            return {"", std::nullopt, VERIFY_REPLACED_REASON};
        }
        if (e.sha256.empty()) {
            return {"", std::nullopt, VERIFY_NO_HASH_REASON};
        }
        return {e.sha256, e.size, nullptr};
    }

    static VerifyItem item_of(const HistoryEntry& e, VerifyTarget target,
                              const std::string& place) {
        VerifyItem item;
        item.document_id = e.id;
        item.file_name = e.file_name;
        item.time_utc = e.time_utc;
        item.target = target;
        item.place = place;
        return item;
    }

    void local(VerifyItem& item, const VerifyExpected& want) {
        const fs::path path = utf8_to_path(item.place);
        std::error_code ec;
        const fs::file_status status = fs::status(path, ec);
        if (!fs::exists(status)) {
            // Only "not found" errors prove absence. Others, such as a folder that may not be
            // entered, also make exists() false, but they leave the question open and are reported
            // as not_checked.
            if (ec && ec != std::errc::no_such_file_or_directory &&
                ec != std::errc::not_a_directory) {
                return report(item, VerifyState::not_checked, ec.message());
            }
            return report(item, VerifyState::missing, "");
        }
        if (!fs::is_regular_file(status)) {
            // A directory is right only for an archive that unpacked to no files; anywhere else it
            // stands where a file should be.
            if (fs::is_directory(status) && want.presence_reason == VERIFY_EMPTY_ARCHIVE_REASON) {
                return report(item, VerifyState::present, want.presence_reason);
            }
            return report(item, VerifyState::changed, "it is no longer a file");
        }
        if (want.presence_reason != nullptr) {
            // The size is extra information here: if it cannot be read, the item still counts as
            // present, only without a size.
            const auto size = fs::file_size(path, ec);
            if (!ec) {
                item.actual_size = static_cast<std::int64_t>(size);
            }
            return report(item, VerifyState::present, want.presence_reason);
        }
        item.expected_sha256 = want.sha256;
        item.expected_size = want.size;
        std::string error;
        const std::optional<FileDigest> digest =
            file_sha256(path, error, request_.context.stop.get());
        if (!digest) {
            // No digest and no error means a stop during reading. The item is neither counted nor
            // passed on, since nothing was found out about it.
            if (error.empty()) {
                return;  // stopped
            }
            return report(item, VerifyState::not_checked, error);
        }
        item.actual_sha256 = digest->sha256;
        item.actual_size = digest->size;
        // Tested before the hash because it says more: with 1000 bytes recorded and 900 read, the
        // reason names both numbers. The size is the count of bytes hashed, not a separate look at
        // the file.
        if (want.size && *want.size != digest->size) {
            return report(item, VerifyState::changed,
                          "its size is " + std::to_string(digest->size) + " bytes, " +
                              std::to_string(*want.size) + " arrived");
        }
        if (digest->sha256 != want.sha256) {
            return report(item, VerifyState::changed, "its SHA-256 is not the one that arrived");
        }
        report(item, VerifyState::intact, "");
    }

    void upload(VerifyItem& item, const HandoffRecord& r, const VerifyExpected& want) {
        const HandoffAction* action = webdav_action_of(r, request_.actions);
        if (action == nullptr) {
            return report(
                item, VerifyState::not_checked,
                "the action '" + r.action + "' is no longer configured, so its user is not known");
        }
        // A remote_state given in the request takes the place of the WebDAV query; both are called
        // with the same arguments and judged by the same rules.
        const RemoteFileState state =
            request_.remote_state ? request_.remote_state(*action, r.detail, request_.context)
                                  : webdav_file_state(*action, r.detail, request_.context);
        // Zero stands for no HTTP answer at all; the reason is then in state.error.
        if (state.status == 0) {
            return report(item, VerifyState::not_checked, state.error);
        }
        // Only these two answers say that the file is gone. A 401 or 503 says nothing about it and
        // falls to not_checked below.
        if (state.status == 404 || state.status == 410) {
            return report(item, VerifyState::missing, "");
        }
        if (state.status < 200 || state.status >= 300) {
            return report(item, VerifyState::not_checked,
                          "the server answered HTTP " + std::to_string(state.status));
        }
        // Filled in before the presence-only return, so the callback gets what the server stated
        // even when there is nothing to compare it with.
        item.actual_size = state.size;
        item.actual_sha256 = state.sha256;
        if (want.presence_reason != nullptr) {
            return report(item, VerifyState::present, want.presence_reason);
        }
        item.expected_size = want.size;
        item.expected_sha256 = want.sha256;
        if (want.size && state.size && *want.size != *state.size) {
            return report(item, VerifyState::changed,
                          "the server holds " + std::to_string(*state.size) + " bytes, " +
                              std::to_string(*want.size) + " arrived");
        }
        // An ETag is a checksum only on some servers: one that is the hash confirms it, any
        // other says nothing.
        const std::string offered =
            !state.sha256.empty() ? state.sha256 : (state.etag == want.sha256 ? state.etag : "");
        // Can only be true for a checksum the server gave as SHA-256: an ETag gets into `offered`
        // only when it equals the expected hash.
        if (!offered.empty() && offered != want.sha256) {
            return report(item, VerifyState::changed,
                          "the server's SHA-256 is not the one that arrived");
        }
        if (offered.empty()) {
            // With neither a size nor a checksum, the successful answer shows only that something
            // is there.
            if (!state.size) {
                return report(item, VerifyState::present,
                              "the server says neither its size nor a checksum");
            }
            return report(item, VerifyState::intact,
                          "checked by its size: the server offers no checksum");
        }
        // Needed for the ETag case, where state.sha256 was empty and the matching hash came from
        // the ETag.
        item.actual_sha256 = offered;
        report(item, VerifyState::intact, "");
    }

    // Every finished item passes through here once, which keeps the counts equal to the number of
    // callback calls. The callback runs after the count, on the same thread, and an exception from
    // it ends the run.
    void report(VerifyItem& item, VerifyState state, std::string reason) {
        item.state = state;
        item.reason = std::move(reason);
        switch (state) {
            case VerifyState::intact:
                ++summary_.intact;
                break;
            case VerifyState::present:
                ++summary_.present;
                break;
            case VerifyState::missing:
                ++summary_.missing;
                break;
            case VerifyState::changed:
                ++summary_.changed;
                break;
            case VerifyState::not_checked:
                ++summary_.not_checked;
                break;
        }
        if (each_) {
            each_(item);
        }
    }

    // Both references point to arguments of verify_history, so a verifier must not outlive that
    // call.
    const VerifyRequest& request_;
    const std::function<void(const VerifyItem&)>& each_;
    VerifySummary summary_;
};

}  // namespace

const char* verify_state_name(VerifyState state) {
    switch (state) {
        case VerifyState::intact:
            return "intact";
        case VerifyState::present:
            return "present";
        case VerifyState::missing:
            return "missing";
        case VerifyState::changed:
            return "changed";
        case VerifyState::not_checked:
            return "not_checked";
    }
    // Reached only by a value outside the enumerators; it reads as "nothing known" rather than as
    // a good result.
    return "not_checked";
}

const char* verify_target_name(VerifyTarget target) {
    switch (target) {
        case VerifyTarget::document:
            return "document";
        case VerifyTarget::archive_file:
            return "archive_file";
        case VerifyTarget::copy:
            return "copy";
        case VerifyTarget::upload:
            return "upload";
    }
    return "document";
}

std::optional<FileDigest> file_sha256(const fs::path& file, std::string& error,
                                      const StopToken* stop) {
    // Cleared first because an empty error beside an empty result is how callers recognise a stop.
    error.clear();
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(open_for_reading(file), &std::fclose);
    if (!in) {
        // errno is read right after the failed open, before another call can change it.
        error = std::error_code(errno, std::generic_category()).message();
        return std::nullopt;
    }
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> digest(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
        error = "SHA-256 is not available";
        return std::nullopt;
    }
    // One buffer whatever the file's size.
    std::array<unsigned char, 256 * 1024> buffer;
    FileDigest out;
    for (;;) {
        // Asked before each block, so a stop waits for at most one read of 256 KiB, however large
        // the file is.
        if (stop != nullptr && stop->stop_requested()) {
            return std::nullopt;
        }
        const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), in.get());
        if (n > 0) {
            EVP_DigestUpdate(digest.get(), buffer.data(), n);
            out.size += static_cast<std::int64_t>(n);
        }
        // A short read means the end or an error, and ferror tells which. A file of 300 KiB gives
        // 262144 and then 45056 bytes and ends there; one of exactly 256 KiB needs a second read
        // that returns 0.
        if (n < buffer.size()) {
            if (std::ferror(in.get()) != 0) {
                error = "it cannot be read";
                return std::nullopt;
            }
            break;
        }
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(digest.get(), md, &length) != 1) {
        error = "SHA-256 is not available";
        return std::nullopt;
    }
    static const char* hex = "0123456789abcdef";
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0xAF becomes "af", and 32 bytes become 64 characters. The
        // digits are lower case, which matters because local compares the hashes as plain text.
        out.sha256 += hex[md[i] >> 4];
        out.sha256 += hex[md[i] & 15];
    }
    return out;
}

VerifySummary verify_history(const History& history, const VerifyRequest& request,
                             const std::function<void(const VerifyItem&)>& each) {
    HistoryVerifier verifier(request, each);
    // A page at a time: the memory is the same for a history of any size.
    constexpr int PAGE = 256;
    std::int64_t after = 0;
    while (!verifier.stopped()) {
        std::string error;
        const std::vector<HistoryEntry> page =
            saved_documents_after(history.file(), after, request.since_utc, PAGE, error);
        // Items from earlier pages have already gone to the callback by now; the exception only
        // withholds the summary.
        if (!error.empty()) {
            throw std::runtime_error("the download history cannot be read: " + error);
        }
        for (const HistoryEntry& e : page) {
            if (verifier.stopped()) {
                break;
            }
            if (!e.paths.empty()) {
                verifier.document(history, e);
            }
            // Moves on for documents without paths too. Otherwise a full page of them would be
            // read again and again.
            after = e.id;
        }
        // A short page is the last one: 600 documents come as 256, 256 and 88. With exactly 512 a
        // third, empty page ends the loop.
        if (page.size() < static_cast<std::size_t>(PAGE)) {
            break;
        }
    }
    return verifier.summary();
}

}  // namespace pellora
