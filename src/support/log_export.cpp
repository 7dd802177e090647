/*
 * Finds the log files, packs them into a ZIP archive and proposes a name for it. The three
 * functions share no state: a caller passes the list from collect_log_files to write_log_archive.
 * An empty list is an error there, while a missing log folder is told apart earlier by an empty
 * optional.
 */
#include "support/log_export.h"

#include <stdexcept>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <zip.h>

#include <spdlog/details/os.h>

#include "support/fs_util.h"

namespace fs = std::filesystem;

namespace pellora {

std::optional<std::vector<fs::path>> collect_log_files(const fs::path& log_file) {
    const fs::path folder = log_file.parent_path();
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        return std::nullopt;
    }
    const std::string prefix = path_to_utf8(log_file.filename());
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (!entry.is_regular_file(ec)) {
            continue;
        }
        // The prefix takes in the numbered copies that RotatingFileSink makes: for app.log it
        // matches app.log.1, and also app.log.rotating.
        if (path_to_utf8(entry.path().filename()).starts_with(prefix)) {
            out.push_back(entry.path());
        }
    }
    if (ec) {
        throw std::runtime_error("cannot list '" + path_to_utf8(folder) + "': " + ec.message());
    }
    return out;
}

void write_log_archive(const fs::path& zip_path, const std::vector<fs::path>& files) {
    // libzip writes no file at all for an empty archive; that must not pass for a success.
    if (files.empty()) {
        throw std::runtime_error("there are no log files to export");
    }
    int err = 0;
    zip_t* archive = zip_open(path_to_utf8(zip_path).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (archive == nullptr) {
        // There is no archive to ask for the reason when opening fails, so it is built from the
        // bare error code.
        zip_error_t error;
        zip_error_init_with_code(&error, err);
        const std::string reason = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw std::runtime_error("cannot create '" + path_to_utf8(zip_path) + "': " + reason);
    }
    // Always throws, so the code after a call to it is not reached. The reason must be copied
    // before zip_discard, which frees the archive and its error text.
    auto fail = [&](const std::string& what) {
        const std::string reason = zip_strerror(archive);
        zip_discard(archive);
        throw std::runtime_error(what + ": " + reason);
    };
    for (const auto& file : files) {
        const std::string name = path_to_utf8(file.filename());
        // Start 0 and length -1 mean the whole file. The source only names the file; its contents
        // are read at zip_close, so the files must stay in place until then.
        zip_source_t* source = zip_source_file(archive, path_to_utf8(file).c_str(), 0, -1);
        if (source == nullptr) {
            fail("cannot read '" + path_to_utf8(file) + "'");
        }
        // On success the archive owns the source; on failure it is still ours, hence the
        // zip_source_free below. Two files with the same bare name make the second call fail,
        // since overwriting is not asked for.
        const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(source);
            fail("cannot add '" + name + "'");
        }
        if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE,
                                     0) != 0) {
            fail("cannot compress '" + name + "'");
        }
    }
    // libzip writes the archive into a temporary file and renames it here.
    if (zip_close(archive) != 0) {
        fail("cannot write '" + path_to_utf8(zip_path) + "'");
    }
}

std::string suggested_log_archive_name(std::time_t now) {
    return fmt::format("PelloraLogs_{:%Y%m%d_%H%M%S}.zip", spdlog::details::os::localtime(now));
}

}  // namespace pellora
