/*
 * Runs a whole document check inside a unit test: a scripted device stands in for the network and
 * a recorder for the front end, and waits are noted instead of slept. A test builds the harness,
 * scripts the listing, file bodies and failures, then calls run(), which hands request and context
 * to the worker on the calling thread. The worker calls back into the two fakes, which note the
 * call before they answer or throw. Both fakes live as long as the harness, so a second run() adds
 * to the same records.
 */
#include "download_fixture.h"

#include <algorithm>

#include <filesystem>
#include "download/check_worker.h"

namespace fs = std::filesystem;

namespace pellora::test {

// A refused registration is recorded too, because the push comes before the throw: `created` holds
// attempts, not boxes made.
void FakeDevice::create_box(const std::string& box_name, const std::string& pin) {
    created.push_back(box_name + "/" + pin);
    if (create_refusal) {
        throw *create_refusal;
    }
}

// A reply that cannot be read does not throw here. The exception is kept and read_new_docs
// rethrows it; clearing it first lets a good reply follow a bad one.
void FakeDevice::reply_with(const Json& reply) {
    listing_error = nullptr;
    try {
        listing = read_listing_reply(reply);
    } catch (...) {
        listing_error = std::current_exception();
    }
}

Listing FakeDevice::read_new_docs(const std::string& box_name, const std::string& pin,
                                  std::optional<int> port, const std::string& token) {
    ++listings;
    last_box = box_name;
    last_pin = pin;
    last_port = port;
    last_token = token;
    // Checked before the scripted error, so with both set a test sees the certificate error until
    // trust_current_certificate() is called.
    if (certificate_changed && !trusted) {
        throw CertificateChangedError("Certificate Error: changed");
    }
    if (listing_error) {
        std::rethrow_exception(listing_error);
    }
    return listing;
}

std::uint64_t FakeDevice::download_file(const std::string& file_path, const std::string&,
                                        DownloadSink& sink) {
    downloads.push_back(file_path);
    if (gone.count(file_path) > 0) {
        throw KindedError(FailureKind::device, "Not Found (404)", "404");
    }
    const std::string body = bodies.count(file_path) ? bodies[file_path] : "";
    sink.begin(send_length ? std::optional<std::uint64_t>(body.size()) : std::nullopt);
    const bool fail = failures[file_path] > 0;
    // Half is rounded down: a scripted failure on a 5-byte body writes 2 bytes, on a 1-byte body
    // none, although begin() has already announced the full size when send_length is set. With
    // nothing to write, mid_body is not called either.
    const std::size_t limit = fail ? body.size() / 2 : body.size();
    for (std::size_t at = 0; at < limit; at += HPDeviceAPI::DOWNLOAD_CHUNK_SIZE) {
        sink.write(body.data() + at, std::min(HPDeviceAPI::DOWNLOAD_CHUNK_SIZE, limit - at));
        if (at == 0 && mid_body) {
            mid_body();
        }
    }
    if (fail) {
        --failures[file_path];
        throw UserError("Connection Error: dropped");
    }
    return body.size();
}

void RecordingUi::check_ended(const CheckOutcome& outcome) {
    if (outcome.requested_wait) {
        events.push_back("override " + std::to_string(*outcome.requested_wait));
    }
    if (outcome.batch) {
        BatchResult batch;
        batch.successful = outcome.downloaded;
        batch.failed = outcome.failed;
        batch.is_automatic = outcome.is_automatic();
        batch.unpacked = outcome.unpacked;
        batch.unzip_errors = outcome.unzip_errors;
        batch.open_folder = outcome.open_folder;
        batch.handoffs = outcome.handoffs;
        batches.push_back(std::move(batch));
        events.push_back("batch");
        // A check that ended in a batch leaves no entry in `ends` and no "task_complete" event.
        return;
    }
    for (const CheckNotice& n : check_notices(outcome)) {
        if (n.kind == CheckNotice::Kind::toast) {
            events.push_back("toast " + n.notice.text);
        } else if (n.kind == CheckNotice::Kind::box) {
            const char* kind = n.notice.kind == MessageKind::info      ? "info"
                               : n.notice.kind == MessageKind::warning ? "warning"
                                                                       : "error";
            events.push_back(std::string(kind) + "[" + n.notice.caption + "] " + n.notice.text);
        }
    }
    ends.push_back(outcome);
    events.push_back("task_complete");
}

void RecordingUi::ask_overwrite(const std::string& name,
                                std::function<void(OverwriteAnswer)> reply) {
    events.push_back("ask " + name);
    if (!answer_questions) {
        return;
    }
    // With the script used up the answer is overwrite. The reply runs before this method returns,
    // so the worker is answered inside its own call.
    OverwriteAnswer answer = OverwriteAnswer::overwrite;
    if (!overwrite_answers.empty()) {
        answer = overwrite_answers.front();
        overwrite_answers.pop_front();
    }
    reply(answer);
}

void RecordingUi::ask_trust_certificate(const std::string& address,
                                        std::function<void(bool)> reply) {
    events.push_back("trust? " + address);
    if (answer_questions) {
        reply(trust_answer);
    }
}

// `folder` is initialised from `sandbox`, so the class must keep declaring `sandbox` first.
CheckHarness::CheckHarness() : folder(sandbox.root() / "downloads") {
    fs::create_directories(folder);
    request.box_name = "scan01";
    request.pin = "1234";
    request.device_ip = "10.0.0.5";
    request.download_folder = folder.string();
    request.auth_token = "token";
    ctx.api = device;
    ctx.dispatcher = std::make_shared<InlineDispatcher>();
    ctx.ui = ui;
    ctx.box_type = std::make_shared<BoxTypeMemory>();
    ctx.logger = get_logger("download");
    // The lambda holds this harness's address; a copied harness would still record its sleeps in
    // the original.
    ctx.sleep = [this](std::chrono::duration<double> d) { sleeps.push_back(d.count()); };
}

void CheckHarness::run() {
    // A fresh token keeps a stop requested in one run out of the next, so a test has to request it
    // during the run, for instance from mid_body. ctx.finish is not replaced here.
    ctx.stop = std::make_shared<StopToken>();
    // What the service derives from the trigger; only "asks nobody" matters here.
    request.trigger = request.is_automatic ? CheckTrigger::automatic : CheckTrigger::manual;
    _check_and_download_new_documents(request, ctx);
}

BatchResult CheckHarness::last_batch() const {
    return ui->batches.empty() ? BatchResult{} : ui->batches.back();
}

std::vector<std::string> CheckHarness::folder_entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

void CheckHarness::put(const std::string& name, const std::string& bytes) const {
    sandbox.write(folder / name, bytes);
}

std::string CheckHarness::get(const std::string& name) const {
    return sandbox.read(folder / name);
}

std::vector<OfferedDocument> CheckHarness::documents(const std::vector<std::string>& names) {
    std::vector<OfferedDocument> docs;
    for (const std::string& name : names) {
        docs.push_back({name, "/box/" + name});
    }
    return docs;
}

Listing CheckHarness::listing_of(const std::vector<std::string>& names) {
    Listing listing;
    listing.box_type = "PERSONAL";
    listing.documents = documents(names);
    return listing;
}

}  // namespace pellora::test
