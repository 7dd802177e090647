/*
 * Turns the outcome of a finished batch into user-facing text and does the local work that follows
 * the transfer. finish_batch runs on the worker and records unpacked archives in the BatchResult;
 * saved_form and saved_documents read that record, so before finish_batch has run they give each
 * archive as a plain file. report_batch stands apart: it works only from the lists of saved and
 * failed files.
 */
#include "download/completion.h"

#include <algorithm>

#include "download/unzip.h"
#include "i18n/translation_v2.h"
#include "support/fs_util.h"
#include "support/utils.h"

namespace pellora {

namespace {

// Names listed per list of the summary box: two full lists fit a small screen.
constexpr std::size_t SUMMARY_NAMES_PER_LIST = 10;

}  // namespace

std::string failed_entry_text(const FailedFile& file) {
    return file.name + " (" + file.failure.text + ")";
}

BatchReport report_batch(const std::vector<DownloadedFile>& successful,
                         const std::vector<FailedFile>& failed, bool is_automatic) {
    BatchReport report;
    const std::size_t saved = successful.size();
    const std::string complete =
        tr("Scan document download complete: {count} document(s)", fmt::arg("count", saved));
    if (saved > 0 && failed.empty()) {
        report.summary = complete;
    } else if (saved == 0 && failed.empty()) {
        report.summary = _("No new documents found.");
    } else {
        // Reached whenever something failed. In the untranslated text, 2 saved and 1 failed give
        // "Success: 2 file(s), Failure: 1 file(s)"; with nothing saved, only the failure part
        // remains.
        std::vector<std::string> parts;
        if (saved > 0) {
            parts.push_back(tr("Success: {} file(s)", saved));
        }
        if (!failed.empty()) {
            parts.push_back(tr("Failure: {} file(s)", failed.size()));
        }
        report.summary = join(parts, ", ");
    }
    // An automatic run gets no details. Its toast counts only the saved files, so failures beside
    // them appear in the summary alone.
    if (is_automatic) {
        if (saved > 0) {
            report.toast = complete;
        }
        return report;
    }
    // A box the screen can hold: each list names its first few, the history holds them all.
    const auto block = [](const std::string& title, const std::vector<std::string>& entries) {
        const std::size_t shown = std::min(entries.size(), SUMMARY_NAMES_PER_LIST);
        // The title already ends with "\n- ", the bullet of the first entry; the separator
        // supplies the bullets of the others.
        std::string text =
            title + join(std::vector<std::string>(entries.begin(),
                                                  entries.begin() + static_cast<long>(shown)),
                         "\n- ");
        // With 12 entries, 10 are listed and this line counts the other 2; with exactly 10 it is
        // left out.
        if (shown < entries.size()) {
            text += "\n" + tr("... and {} more (the download history lists them all)",
                              entries.size() - shown);
        }
        return text;
    };
    std::vector<std::string> blocks;
    if (saved > 0) {
        std::vector<std::string> names;
        for (const DownloadedFile& f : successful) {
            names.push_back(f.name);
        }
        blocks.push_back(block(_("Successful Downloads:\n- "), names));
    }
    if (!failed.empty()) {
        std::vector<std::string> entries;
        for (const FailedFile& f : failed) {
            entries.push_back(failed_entry_text(f));
        }
        blocks.push_back(block(_("Failed Downloads:\n- "), entries));
    }
    report.details = join(blocks, "\n\n");
    return report;
}

bool unpacked_after_download(const std::string& path, bool unzip_archives) {
    // Goes by the name alone, ignoring ASCII case: "Scan.ZIP" counts.
    return unzip_archives && ascii_lower(path).ends_with(".zip");
}

std::vector<SavedDocument> saved_form(const BatchResult& result, const DownloadedFile& file) {
    // The full path is the key, which finish_batch copies unchanged from the same DownloadedFile.
    // An archive that failed to unpack has no entry and is given as a plain file.
    const auto unpacked =
        std::find_if(result.unpacked.begin(), result.unpacked.end(),
                     [&](const UnpackedArchive& u) { return u.archive == file.path; });
    if (unpacked == result.unpacked.end()) {
        return {{file.name, file.path, {}}};
    }
    std::vector<SavedDocument> saved{{file.name, unpacked->folder, unpacked->files}};
    // One download then yields two entries with the same name, so saved_documents can return more
    // entries than there were downloads.
    if (unpacked->archive_kept) {
        saved.push_back({file.name, file.path, {}});
    }
    return saved;
}

std::vector<SavedDocument> saved_documents(const BatchResult& result) {
    std::vector<SavedDocument> saved;
    for (const DownloadedFile& file : result.successful) {
        for (SavedDocument& s : saved_form(result, file)) {
            saved.push_back(std::move(s));
        }
    }
    return saved;
}

void finish_batch(BatchResult& result, const CheckRequest& request, const Logger& logger,
                  const std::function<void(const DownloadedFile&, const UnzipResult&)>& unpacked) {
    if (result.successful.empty()) {
        return;
    }
    for (const DownloadedFile& file : result.successful) {
        if (!unpacked_after_download(file.path, request.unzip_archives)) {
            continue;
        }
        // The callback runs inside unzip_file, before this archive is added to result.unpacked, so
        // saved_form cannot find it there yet.
        const UnzipResult unzipped = unzip_file(file.path, logger, [&](const UnzipResult& done) {
            if (unpacked) {
                unpacked(file, done);
            }
        });
        if (unzipped.ok) {
            result.unpacked.push_back(
                {file.path, unzipped.target_folder, unzipped.files, unzipped.archive_kept});
        } else {
            // A failed archive does not end the loop, and its file stays in result.successful.
            result.unzip_errors.push_back(tr("Failed to unzip {}: {} ",
                                             path_to_utf8(utf8_to_path(file.path).filename()),
                                             unzipped.error));
        }
    }
    // A single unpacked archive rules out the download folder, even when plain files were saved
    // too.
    if (result.unpacked.empty() && request.open_download_folder_on_complete) {
        const std::string& last = result.successful.back().path;
        // The folder is the last file's own parent: for "/scans/may/b.pdf" it is "/scans/may",
        // with b.pdf selected.
        result.open_folder = FolderToOpen{path_to_utf8(utf8_to_path(last).parent_path()), last};
    }
}

}  // namespace pellora
