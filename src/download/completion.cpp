#include "download/completion.h"

#include "i18n/translation_v2.h"
#include "support/utils.h"

namespace pellora {

BatchReport report_batch(const std::vector<DownloadedFile>& successful,
                         const std::vector<std::string>& failed, bool is_automatic) {
    BatchReport report;
    const std::size_t saved = successful.size();
    const std::string complete =
        tr("Scan document download complete: {count} document(s)", fmt::arg("count", saved));
    if (saved > 0 && failed.empty()) {
        report.summary = complete;
    } else if (saved == 0 && failed.empty()) {
        report.summary = _("No new documents found.");
    } else {
        std::vector<std::string> parts;
        if (saved > 0) {
            parts.push_back(tr("Success: {} file(s)", saved));
        }
        if (!failed.empty()) {
            parts.push_back(tr("Failure: {} file(s)", failed.size()));
        }
        report.summary = join(parts, ", ");
    }
    if (is_automatic) {
        if (saved > 0) {
            report.toast = complete;
        }
        return report;
    }
    std::vector<std::string> blocks;
    if (saved > 0) {
        std::vector<std::string> names;
        for (const DownloadedFile& f : successful) {
            names.push_back(f.name);
        }
        blocks.push_back(_("Successful Downloads:\n- ") + join(names, "\n- "));
    }
    if (!failed.empty()) {
        blocks.push_back(_("Failed Downloads:\n- ") + join(failed, "\n- "));
    }
    report.details = join(blocks, "\n\n");
    return report;
}

}  // namespace pellora
