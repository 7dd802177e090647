// READ_NEW_DOCS replies of any shape through the whole check: box kind, requested wait, error
// codes and the document list with its file names, downloaded into a fresh folder. Nothing may
// land outside the folder, only saved documents stay in it, and the check ends exactly once. Input:
// one byte of flags (automatic run, overwrite answer, PERSONAL boxes only), then the reply as
// JSON.
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "device/document_source.h"
#include "device/hp_device_api.h"
#include "download/check_outcome.h"
#include "download/check_worker.h"
#include "support/json_limits.h"
#include "support/logging_config.h"

namespace fs = std::filesystem;
using pellora::Json;

namespace {

class ScriptedDevice : public pellora::DocumentSource {
  public:
    Json reply;
    // Read as the device client reads a reply.
    pellora::Listing read_new_docs(const std::string&, const std::string&, std::optional<int>,
                                   const std::string&) override {
        return pellora::read_listing_reply(reply);
    }
    std::uint64_t download_file(const std::string& path, const std::string&,
                                pellora::DownloadSink& sink) override {
        sink.begin(path.size());
        sink.write(path.data(), path.size());
        return path.size();
    }
    void trust_current_certificate() override {}
    void create_box(const std::string&, const std::string&) override {}
};

class CountingUi : public pellora::CheckUi {
  public:
    int endings = 0;
    pellora::OverwriteAnswer answer = pellora::OverwriteAnswer::overwrite;
    std::set<std::string> saved;
    void check_ended(const pellora::CheckOutcome& outcome) override {
        ++endings;
        for (const auto& file : outcome.downloaded) {
            saved.insert(file.name);
        }
        for (const auto& archive : outcome.unpacked) {
            saved.insert(fs::path(archive.folder).filename().string());
        }
    }
    void show_progress(const std::string&) override {}
    void ask_overwrite(const std::string&,
                       std::function<void(pellora::OverwriteAnswer)> reply) override {
        reply(answer);
    }
    void ask_trust_certificate(const std::string&, std::function<void(bool)> reply) override {
        reply(false);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path base = [] {
        pellora::set_root_level(pellora::LogLevel::off);
        return fs::temp_directory_path() / ("pellora-check-fuzz-" + std::to_string(getpid()));
    }();
    if (size < 1) {
        return 0;
    }
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (!pellora::json_nesting_within(text)) {
        return 0;  // refused before parsing, as the device client does
    }
    Json reply = Json::parse(text, nullptr, false);
    if (reply.is_discarded()) {
        return 0;
    }
    fs::remove_all(base);
    const fs::path folder = base / "outer" / "downloads";
    fs::create_directories(folder);

    auto device = std::make_shared<ScriptedDevice>();
    device->reply = std::move(reply);
    auto ui = std::make_shared<CountingUi>();
    static const pellora::OverwriteAnswer answers[] = {pellora::OverwriteAnswer::overwrite,
                                                       pellora::OverwriteAnswer::skip,
                                                       pellora::OverwriteAnswer::cancel};
    ui->answer = answers[(data[0] >> 1) % 3];
    pellora::CheckRequest request;
    request.box_name = "box";
    request.device_ip = "fuzz.invalid";
    request.download_folder = folder.string();
    request.is_automatic = (data[0] & 1) != 0;
    request.personal_only = (data[0] & 8) != 0;
    request.transfer.delay_between_files_seconds = 0;
    request.transfer.max_download_retries = 0;
    pellora::CheckContext ctx;
    ctx.api = device;
    ctx.dispatcher = std::make_shared<pellora::InlineDispatcher>();
    ctx.ui = ui;
    ctx.box_type = std::make_shared<pellora::BoxTypeMemory>();
    ctx.logger = pellora::get_logger("fuzz");
    ctx.sleep = [](std::chrono::duration<double>) {};
    pellora::_check_and_download_new_documents(request, ctx);

    if (ui->endings != 1) {
        std::abort();
    }
    for (const auto& entry : fs::directory_iterator(base / "outer")) {
        if (entry.path() != folder) {
            std::abort();
        }
    }
    for (const auto& entry : fs::directory_iterator(folder)) {
        // Every entry is a saved document or an unpacked archive's folder: no temporary or
        // partial file, and no folder of an archive that could not be unpacked, stays behind.
        if (ui->saved.count(entry.path().filename().string()) == 0) {
            std::abort();
        }
    }
    fs::remove_all(base);
    return 0;
}
