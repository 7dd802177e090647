/*
 * Unpacks a downloaded ZIP archive into a newly claimed folder and then deletes the archive.
 * unzip_file claims the folder and hands it to extract_zip, which reduces each member name to a
 * relative path, passes over links, and streams the remaining members to disk through one shared
 * buffer. extract_zip reports failure by throwing and leaves what it has written; unzip_file
 * catches that, removes the claimed folder and returns the reason in its result. The archive is
 * deleted last, after before_removing has seen the successful result.
 */
#include "download/unzip.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <zip.h>

#include "download/file_names.h"
#include "i18n/translation_v2.h"
#include "support/fs_util.h"

namespace fs = std::filesystem;

namespace pellora {

namespace {

// zip_discard closes without writing anything back, which suits an archive opened read-only and
// leaves no close error to handle.
struct ArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
// A member handle belongs to its open archive. extract_zip declares it inside the loop, so it is
// closed before the archive on a throw as well.
struct MemberCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// The member's path below the target with every part that could leave it dropped; empty when
// nothing is left.
fs::path safe_member_path(const std::string& name) {
    // Parts are dropped, not resolved: "a/../b" becomes a/b, "/../etc//x" becomes etc/x,
    // "C:\docs\a.txt" becomes docs/a.txt, and "../.." becomes empty, which makes extract_zip skip
    // the member.
    fs::path result;
    std::size_t start = 0;
    bool first = true;
    // With `<=` a name that ends in a separator yields one last empty part, which is dropped. The
    // loop ends because the final part sets `end` to the size and `start` one past it.
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string::npos) {
            end = name.size();
        }
        const std::string part = name.substr(start, end - start);
        const bool drive =
            first && part.size() == 2 && part[1] == ':' &&
            ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
        if (!part.empty() && part != "." && part != ".." && !drive) {
            result /= utf8_to_path(part);
        }
        first = false;
        start = end + 1;
    }
    return result;
}

bool is_symlink_member(zip_t* archive, zip_uint64_t index) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    // Attributes that cannot be read count as "not a link". The member is then written as an
    // ordinary file, since extract_zip itself creates no links.
    if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) {
        return false;
    }
    // Unix mode bits as the ZIP format stores them, whatever the host system defines.
    constexpr zip_uint32_t UNIX_TYPE_MASK = 0170000;
    constexpr zip_uint32_t UNIX_SYMLINK = 0120000;
    // The mode sits in the upper 16 bits: 0xA1FF0000 shifted gives 0120777, and masking leaves
    // 0120000, a link. A plain file with 0100644 leaves 0100000 and is not one.
    return opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & UNIX_TYPE_MASK) == UNIX_SYMLINK;
}

// A link anywhere between the target and the member's place could lead the write elsewhere.
bool passes_through_link(const fs::path& target, const fs::path& relative) {
    // For a/b/c this looks at target/a, target/a/b and target/a/b/c, but not at the target itself,
    // which the caller chose.
    fs::path current = target;
    for (const fs::path& part : relative) {
        current /= part;
        std::error_code ec;
        // symlink_status looks at the link instead of following it. A part that does not exist yet
        // is simply not a link, so new paths pass.
        if (fs::is_symlink(fs::symlink_status(current, ec))) {
            return true;
        }
    }
    return false;
}

std::string zip_failure(zip_error_t* error) {
    // Copied before zip_error_fini, because the text belongs to the error object and goes away
    // with it.
    std::string text = zip_error_strerror(error);
    zip_error_fini(error);
    return text;
}

}  // namespace

std::vector<std::string> extract_zip(const std::string& archive_path,
                                     const std::string& target_folder, const Logger& logger) {
    std::vector<std::string> written;
    int code = 0;
    // ZIP_CHECKCONS makes opening fail on an inconsistent archive, before any member is written.
    std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open(
        path_to_utf8(utf8_to_path(archive_path)).c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
    if (!archive) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        throw std::runtime_error(zip_failure(&error));
    }
    const fs::path target = utf8_to_path(target_folder);
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    std::vector<char> buffer(64 * 1024);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        // The name comes back as UTF-8, converted from a guessed encoding when needed, which is
        // what utf8_to_path takes.
        const char* raw_name = zip_get_name(archive.get(), index, ZIP_FL_ENC_GUESS);
        if (raw_name == nullptr) {
            throw std::runtime_error(zip_error_strerror(zip_get_error(archive.get())));
        }
        const std::string name = raw_name;
        const fs::path relative = safe_member_path(name);
        if (relative.empty()) {
            continue;
        }
        if (is_symlink_member(archive.get(), index)) {
            logger->warn("Skipping symbolic link '{}' in archive.", name);
            continue;
        }
        if (passes_through_link(target, relative)) {
            logger->warn("Skipping '{}': its path leads through a symbolic link.", name);
            continue;
        }
        const fs::path destination = target / relative;
        // The original name is asked, since safe_member_path has already dropped the trailing
        // separator that marks a folder.
        if (!name.empty() && (name.back() == '/' || name.back() == '\\')) {
            fs::create_directories(destination);
            continue;
        }
        // An archive may list a/b.txt without an entry for a/, so the parents are made here too.
        fs::create_directories(destination.parent_path());
        std::unique_ptr<zip_file_t, MemberCloser> member(zip_fopen_index(archive.get(), index, 0));
        if (!member) {
            throw std::runtime_error(zip_error_strerror(zip_get_error(archive.get())));
        }
        std::ofstream out(destination, std::ios::binary | std::ios::trunc);
        if (!out) {
            throw std::runtime_error("cannot write " + path_to_utf8(destination) + ": " +
                                     std::generic_category().message(errno));
        }
        for (;;) {
            const zip_int64_t n = zip_fread(member.get(), buffer.data(), buffer.size());
            if (n < 0) {
                throw std::runtime_error(zip_error_strerror(zip_file_get_error(member.get())));
            }
            if (n == 0) {
                break;
            }
            out.write(buffer.data(), static_cast<std::streamsize>(n));
            if (!out) {
                throw std::runtime_error("cannot write " + path_to_utf8(destination));
            }
        }
        // Closed by hand because the last buffered bytes are written only now: a full disk may
        // show up here first, and the destructor would hide it.
        out.close();
        if (!out) {
            throw std::runtime_error("cannot write " + path_to_utf8(destination));
        }
        const std::string written_path = path_to_utf8(destination);
        // A later member of the same name overwrote the earlier one: listed once.
        if (std::find(written.begin(), written.end(), written_path) == written.end()) {
            written.push_back(written_path);
        }
    }
    return written;
}

UnzipResult unzip_file(const std::string& file_path, const Logger& logger,
                       const std::function<void(const UnzipResult&)>& before_removing) {
    UnzipResult result;
    const fs::path archive = utf8_to_path(file_path);
    fs::path folder = archive;
    folder.replace_extension();
    // Set before claiming, so that a failed claim still reports the folder that was wanted:
    // scan.zip gives scan.
    result.target_folder = path_to_utf8(folder);
    const std::string archive_name = path_to_utf8(archive.filename());
    // Stays false when claim_new_folder throws. The cleanup below then leaves alone a folder that
    // this call did not make.
    bool claimed = false;
    try {
        // A folder of its own, made here: the files of an earlier archive of the same name (or
        // another process's unpacking right now) are never replaced.
        result.target_folder = claim_new_folder(result.target_folder);
        folder = utf8_to_path(result.target_folder);
        claimed = true;
        logger->debug("Unzipping {} to {}...", file_path, result.target_folder);
        logger->info("{}", tr("Unzipping {}...", archive_name));
        result.files = extract_zip(file_path, result.target_folder, logger);
        logger->info("{}",
                     tr("Successfully unzipped {} to {}", archive_name, result.target_folder));
    } catch (const std::exception& e) {
        result.error = e.what();
        log_with_details(logger, LogLevel::err,
                         fmt::format("Failed to unzip {}: {}", file_path, result.error),
                         result.error);
        // The archive stays for another try; the folder made for it holds at most part of it.
        if (claimed) {
            // A failed cleanup must not replace the error that caused it, so its own error is
            // dropped.
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
        return result;
    }
    result.ok = true;
    // Outside the try block: an exception from the callback reaches the caller, with both the
    // archive and the unpacked files still in place.
    if (before_removing) {
        before_removing(result);
    }
    std::error_code ec;
    // remove returns false without an error when the archive is already gone. That is not a
    // failure, so both conditions are needed before archive_kept is set.
    if (!fs::remove(archive, ec) && ec) {
        logger->error("Error deleting zip file {}: {}", file_path, ec.message());
        result.archive_kept = true;
    }
    return result;
}

}  // namespace pellora
