#pragma once

#include <atomic>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/document_source.h"
#include "device/hp_device_api.h"
#include "download/check_outcome.h"
#include "download/download_types.h"
#include "test_support.h"

namespace pellora::test {

// A scripted device: one answer for every listing, bodies by path, and failures on demand.
class FakeDevice : public DocumentSource {
  public:
    Listing listing;
    std::exception_ptr listing_error;  // thrown by every listing instead, when set
    // Scripts the listing from a device's reply, read as the device client reads it.
    void reply_with(const Json& reply);
    std::map<std::string, std::string> bodies;
    // filePath -> number of attempts that fail (after writing half the body) before one works.
    std::map<std::string, int> failures;
    std::set<std::string> gone;  // paths the device answers with 404
    bool send_length = true;
    bool certificate_changed = false;
    // Called after the first chunk of each body; lets a test stop the check mid-file.
    std::function<void()> mid_body;

    std::optional<DeviceRefusal> create_refusal;  // thrown by every registration, when set
    std::vector<std::string> created;             // "box/pin" of each registration

    int listings = 0;
    bool trusted = false;
    std::vector<std::string> downloads;
    std::optional<int> last_port;
    std::string last_token;
    std::string last_box;
    std::string last_pin;

    Listing read_new_docs(const std::string& box_name, const std::string& pin,
                          std::optional<int> port, const std::string& token) override;
    std::uint64_t download_file(const std::string& file_path, const std::string& pin,
                                DownloadSink& sink) override;
    void trust_current_certificate() override { trusted = true; }
    void create_box(const std::string& box_name, const std::string& pin) override;
};

// Records what the worker asked the front end for, answering questions from a script.
class RecordingUi : public CheckUi {
  public:
    std::vector<std::string> events;
    std::vector<CheckOutcome> ends;  // how each check that reached no batch ended
    std::vector<std::string> progress;
    std::vector<BatchResult> batches;
    std::vector<SavedDocument> told_saved;  // document_saved, as each was told
    std::deque<OverwriteAnswer> overwrite_answers;
    bool trust_answer = false;
    bool answer_questions = true;  // false leaves them open

    // A batch's outcome is kept as its batch ("batch"), any other as it is ("task_complete"),
    // after the device's requested wait ("override N") and what a window would show of it.
    void check_ended(const CheckOutcome& outcome) override;
    void document_saved(const SavedDocument& document) override { told_saved.push_back(document); }
    void show_progress(const std::string& text) override { progress.push_back(text); }
    void ask_overwrite(const std::string& name,
                       std::function<void(OverwriteAnswer)> reply) override;
    void ask_trust_certificate(const std::string& address,
                               std::function<void(bool)> reply) override;
};

// A check with a scripted device, a recording front end, recorded sleeps and a download
// folder in a sandbox.
class CheckHarness {
  public:
    CheckHarness();

    // Runs one whole check on this thread.
    void run();
    BatchResult last_batch() const;
    std::vector<std::string> folder_entries() const;  // names in the download folder, sorted
    void put(const std::string& name, const std::string& bytes) const;
    std::string get(const std::string& name) const;

    // Documents named `names`, each at "/box/{name}".
    static std::vector<OfferedDocument> documents(const std::vector<std::string>& names);
    // A PERSONAL box's listing of those documents.
    static Listing listing_of(const std::vector<std::string>& names);

    Sandbox sandbox;
    std::filesystem::path folder;
    std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
    std::shared_ptr<RecordingUi> ui = std::make_shared<RecordingUi>();
    std::vector<double> sleeps;
    CheckRequest request;
    CheckContext ctx;
};

}  // namespace pellora::test
