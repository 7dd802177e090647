/*
 * Turns the user's name and folder templates into safe file names and relative folders, and hands
 * out a number that restarts each day. A template with a problem does not stop a download: the
 * name falls back to the device's safe name and the subfolder to none. The counter takes its state
 * from its file at the start of a call and writes it back at the end.
 */
#include "download/name_template.h"

#include <vector>

#include "download/file_names.h"
#include "support/fs_util.h"
#include "support/platform/files.h"
#include "support/utils.h"

namespace pellora {

namespace {

namespace fs = std::filesystem;

std::string slashes_to_underscores(std::string text) {
    for (char& c : text) {
        if (c == '/' || c == '\\') {
            c = '_';
        }
    }
    return text;
}

}  // namespace

std::string expand_file_name(std::string_view pattern, const NameFields& fields) {
    // The default keeps the device's safe name byte for byte.
    if (pattern == DEFAULT_FILE_NAME_TEMPLATE || file_name_template_problem(pattern)) {
        return fields.name;
    }
    // Separators are replaced after the template is filled, so one that came from a field is
    // caught too: "a/b" becomes "a_b" before the safe-name rules run.
    return safe_document_name(slashes_to_underscores(fill_name_template(pattern, fields)));
}

fs::path expand_subfolder(std::string_view pattern, const NameFields& fields) {
    if (pattern.empty() || subfolder_template_problem(pattern)) {
        return {};
    }
    fs::path out;
    for (const std::string& part : split_path(fill_name_template(pattern, fields))) {
        if (!trim(part).empty()) {
            // ".." or "." would become "document": no component climbs out.
            out /= utf8_to_path(safe_document_name(part));
        }
    }
    return out;
}

std::string name_example(std::string_view file_name_template, std::string_view subfolder_template,
                         const NameFields& fields) {
    const fs::path folder = expand_subfolder(subfolder_template, fields);
    const std::string name = expand_file_name(file_name_template, fields);
    return folder.empty() ? name : path_to_utf8(folder) + "/" + name;
}

long long DailySequence::next(std::time_t when) {
    // Held over reading, counting and writing, so two threads that share this object cannot draw
    // the same number.
    std::lock_guard lock(mutex_);
    const std::string day = local_day(when);
    if (!file_.empty()) {
        std::error_code ec;
        if (fs::exists(file_, ec)) {
            try {
                const std::string text = read_file_bytes(file_);
                const std::size_t blank = text.find(' ');
                if (blank != std::string::npos) {
                    day_ = text.substr(0, blank);
                    last_ = std::stoll(text.substr(blank + 1));
                }
            } catch (const std::exception&) {
                // An unreadable counter starts the day again rather than stopping a download.
            }
        }
    }
    // With "2026-03-04 7" in the file, that day gives 8 and another day gives 1. The comparison
    // needs the old day_, so it comes before the assignment.
    last_ = day == day_ ? last_ + 1 : 1;
    day_ = day;
    if (!file_.empty()) {
        try {
            write_file_atomic(file_, day_ + " " + std::to_string(last_) + "\n", true);
        } catch (const std::exception&) {
            // Counted in memory for this run; the names still come out distinct.
        }
    }
    return last_;
}

}  // namespace pellora
