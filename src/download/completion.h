#pragma once

#include <string>
#include <vector>

#include "download/download_types.h"

namespace pellora {

// What the user is told about a finished batch.
struct BatchReport {
    std::string summary;  // the log line
    std::string toast;    // automatic runs that saved something; empty otherwise
    std::string details;  // the summary box of a manual run; empty when there is nothing to list
};

BatchReport report_batch(const std::vector<DownloadedFile>& successful,
                         const std::vector<std::string>& failed, bool is_automatic);

}  // namespace pellora
