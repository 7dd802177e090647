/*
 * Runs an external program on a document and, when asked, puts the program's output in the
 * document's place. run_ocr only builds an ocrmypdf command line and leaves the rest to
 * run_command. The output is written under a temporary name in the document's folder and takes its
 * final name only after exit status 0 and a check that it is not empty. Until then the document
 * itself is not replaced or removed here.
 */
#include "download/handoff_kinds.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include "download/file_names.h"
#include "support/fs_util.h"
#include "support/platform/process.h"

namespace pellora::handoff_detail {

HandoffResult run_command(HandoffResult r, const std::vector<std::string>& args,
                          std::int64_t timeout_seconds, bool replaces, const fs::path& replaced_as,
                          const HandoffDocument& doc, const HandoffContext& ctx,
                          const std::optional<Said>& missing_program_text, const Placed& placed) {
    const fs::path file = utf8_to_path(doc.path);
    // Short whatever the document's name, and the same for every run of this action on this
    // file: what an interrupted run left goes when it runs again.
    const fs::path output =
        file.parent_path() /
        copy_temporary_name(doc.path, path_to_utf8(file.parent_path()), r.index);
    std::error_code ec;
    if (replaces) {
        // A leftover from an interrupted run would otherwise pass the check below as this run's
        // output.
        fs::remove(output, ec);
    }
    ProcessRequest request;
    for (const std::string& arg : args) {
        request.argv.push_back(fill_handoff_fields(arg, doc, path_to_utf8(output)));
    }
    request.time_limit = std::chrono::seconds(timeout_seconds);
    const ProcessResult p = run_process(request, ctx.stop.get());
    const auto cleanup = [&] { fs::remove(output, ec); };
    if (!p.started) {
        cleanup();
        return failed(r, missing_program_text
                             ? *missing_program_text
                             : said("could not start {}: {}", request.argv.front(), p.error));
    }
    // A stop and a timeout are asked about before the exit status, so that each gives its own
    // reason.
    if (p.stopped) {
        cleanup();
        return failed(r, said("stopped before it ended"));
    }
    if (p.timed_out) {
        cleanup();
        return failed(r, said("ended after {} seconds without finishing", timeout_seconds));
    }
    if (!p.exit_code) {
        cleanup();
        const std::string why = p.error.empty() ? "" : " (" + p.error + ")";
        const std::string tail = p.error_tail.empty() ? "" : ": " + last_line(p.error_tail);
        return failed(r, said("ended abnormally{}{}", why, tail));
    }
    if (*p.exit_code != 0) {
        cleanup();
        // The detail keeps the whole error tail; the message shows its last line.
        r.detail = p.error_tail;
        return failed(r, p.error_tail.empty()
                             ? said("exit status {}", *p.exit_code)
                             : said("exit status {}: {}", *p.exit_code, last_line(p.error_tail)));
    }
    if (replaces) {
        // An empty output counts as none, so it cannot replace a document.
        if (!fs::is_regular_file(output, ec) || fs::file_size(output, ec) == 0) {
            cleanup();
            return failed(r, said("exit status 0, but it wrote no output file"));
        }
        try {
            say(r, said("done; the file was replaced by its output"));
            if (replaced_as == file) {
                // The reader sees the old file or the new one, never a part.
                fs::rename(output, file);
                r.new_path = doc.path;
            } else {
                // Another name (an image's PDF): taken only while free, the file removed once
                // the history names the new one.
                r.new_path = move_to_free_name(path_to_utf8(output), path_to_utf8(replaced_as));
            }
            r.detail = r.new_path;
        } catch (const std::exception& e) {
            cleanup();
            return failed(r, said("its output could not replace the file: {}", e.what()));
        }
        if (r.new_path != doc.path) {
            // `r` must have its text, detail and new path by now, as the callback records them.
            // After a replacement in place this block is skipped: removing `file` would delete the
            // new output.
            tell_placed(placed, r);
            fs::remove(file, ec);
        }
        return r;
    }
    say(r, said("done"));
    return r;
}

HandoffResult run_ocr(HandoffResult r, const HandoffAction& a, const HandoffDocument& doc,
                      const HandoffContext& ctx, const Placed& placed) {
    const fs::path file = utf8_to_path(doc.path);
    const std::string ext = lower_extension(file);
    const bool pdf = ext == ".pdf";
    const bool image =
        ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".tif" || ext == ".tiff";
    if (!pdf && !image) {
        // Skipped rather than failed, so a retry does not pick it up as a failure.
        r.outcome = Outcome::skipped;
        say(r, said("not a PDF or an image"));
        return r;
    }
    // Pages that already have text are kept as they are; an image becomes a PDF beside it.
    std::vector<std::string> args = {"ocrmypdf", "-l", a.language, "--skip-text"};
    if (image) {
        // The resolution sets the page size: 2550 pixels at 300 dpi make 8.5 inches.
        args.insert(args.end(), {"--image-dpi", "300"});
    }
    // Left as fields for run_command, which knows the temporary output name.
    args.insert(args.end(), {"{path}", "{output}"});
    fs::path target = file;
    target.replace_extension(".pdf");
    // `true` makes a run without output a failure.
    return run_command(r, args, a.timeout_seconds, true, target, doc, ctx,
                       said("ocrmypdf is not installed; the document is kept as it is"), placed);
}

}  // namespace pellora::handoff_detail
