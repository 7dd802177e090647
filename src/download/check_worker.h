#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "download/download_types.h"

namespace pellora {

class DeviceRefusal;

// The body of the check worker: asks the device for the box's new documents, applies the
// box-kind rule and the requested wait, reports failures by run kind, and hands documents to
// the transfer. Ends every check with exactly one check_ended on the GUI thread, carrying the
// whole outcome, as its last act; it shows nothing itself.
void _check_and_download_new_documents(const CheckRequest& request, CheckContext& ctx);

// Fetches documents of the ledger by hand (the command line's `fetch`): the records `ids` of
// the request's box, each pending or failed (a failed one starts its attempts again), or with
// no ids every pending one; then the batch as a check runs it. Ends with one check_ended.
void _fetch_from_ledger(const CheckRequest& request, CheckContext& ctx,
                        const std::vector<std::int64_t>& ids);

// A listing the device refused, as the user is told: the box missing, a PIN missing or wrong,
// or the device's own message; kind `device` with the device's code.
Failure listing_failure(const DeviceRefusal& refusal, const std::string& box);

}  // namespace pellora
