#pragma once

#include <functional>
#include <string>
#include <vector>

#include "download/download_types.h"
#include "download/unzip.h"

namespace pellora {

// What the user is told about a finished batch.
struct BatchReport {
    std::string summary;  // the log line
    std::string toast;    // automatic runs that saved something; empty otherwise
    std::string details;  // the summary box of a manual run; empty when there is nothing to list
};

BatchReport report_batch(const std::vector<DownloadedFile>& successful,
                         const std::vector<FailedFile>& failed, bool is_automatic);

// The work after a batch that needs no front end, run on the worker: unpacks every saved ZIP
// archive in download order and decides which folder to show: each unpacked archive's folder,
// or else (with the setting on) the download folder with the last saved file selected.
// `unpacked` hears of each unpacked archive before the archive is deleted.
void finish_batch(
    BatchResult& result, const CheckRequest& request, const Logger& logger,
    const std::function<void(const DownloadedFile&, const UnzipResult&)>& unpacked = {});

// Whether a downloaded file is an archive the batch's end unpacks (so it is saved only then):
// a ZIP archive, unless the user keeps archives as downloaded.
bool unpacked_after_download(const std::string& path, bool unzip_archives);

// A downloaded file as it is on disk after the batch's end: an archive that was unpacked and
// deleted as its folder and files (and the archive too when it could not be deleted).
std::vector<SavedDocument> saved_form(const BatchResult& result, const DownloadedFile& file);

// The saved documents of a batch, in download order, as saved_form gives each.
std::vector<SavedDocument> saved_documents(const BatchResult& result);

}  // namespace pellora
