#pragma once

#include <optional>
#include <string>
#include <vector>

#include "device/document_source.h"
#include "download/download_types.h"

namespace pellora {

// Downloads `documents` (the device's listing) one after the other into the request's folder, then
// unpacks and hands off what was saved, and returns what the batch did. Runs on the check worker;
// stops early when the user cancels or the check's flag is cleared.
//
// Every attempt writes into a hidden temporary file beside the target and renames it over the
// target only when the whole body has arrived, so a failed download never damages an existing
// file and never leaves a partial file under a document's name.
//
// A file the folder cannot take (no space, read-only, no permission) is not downloaded again:
// it fails at once, and the files after it are not tried, since they would fail the same way.
//
// `ledger`, when given, holds each document's pending record in the history: each is taken
// before its fetch (one left to another process that took it first) and settled after.
// Without it each document gets a record of its own as its download starts.
BatchResult _download_files_sequential(const std::vector<OfferedDocument>& documents,
                                       const CheckRequest& request, CheckContext& ctx,
                                       const std::vector<std::int64_t>& ledger = {});

// The failed and pending after-download actions of earlier documents tried again, for a check
// that found nothing new (a batch does this itself after its own files); what they did, for the
// check's report. None starts after a stop or the soft stop.
std::vector<HandoffResult> retry_failed_handoffs(const CheckRequest& request, CheckContext& ctx);

// Why a file cannot be created in `folder`, or nothing when it can: looked at before the first
// download, so that a folder that cannot take files costs no download at all. A folder that is
// not there is said as missing_folder_text says it; it is never made here.
std::optional<std::string> folder_write_problem(const std::string& folder);

// "the download folder … does not exist — is the share mounted?", the folder on one line.
std::string missing_folder_text(const std::string& folder);

}  // namespace pellora
