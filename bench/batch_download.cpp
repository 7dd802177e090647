// A batch of scans through the whole check (listing, sequential transfer into temporary files,
// completion) with the real device client, against a shell loop of `curl -k -s -o` fetching the
// same files with the same requests, both from the device simulator over HTTPS on loopback,
// taking turns, in one run; Pellora once without and once with the download history, whose
// cost is the difference of the two ratios. A second reference is one curl process fetching all
// the files over one keep-alive connection, as Pellora's check does; the whole check (listing,
// transfer, hashing, history) is given as a ratio to it too. Then Pellora's peak memory while one
// large document comes through the check. Each Pellora check runs in a child process (this program
// with --check), so both sides pay for starting a process and their memory is measured alone.
//
//   build/bin/bench_batch_download [rounds=5] [files=20] [file_mib=5] [large_mib=1024]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <openssl/evp.h>

#include "bench_support.h"
#include "device/hp_device_api.h"
#include "device_sim.h"
#include "download/check_outcome.h"
#include "download/check_worker.h"
#include "download/history.h"
#include "support/logging_config.h"

extern char** environ;
namespace fs = std::filesystem;

namespace {

using pellora::bench::file_sha256;
using pellora::bench::median;
using pellora::bench::run;
using pellora::bench::RunResult;

constexpr const char* BOX = "bench";
constexpr const char* PIN = "1234";

// The front end of the child's check: answers Overwrite and keeps the outcome's files.
class BenchUi : public pellora::CheckUi {
  public:
    void check_ended(const pellora::CheckOutcome& outcome) override {
        downloaded = outcome.downloaded;
        failed = outcome.failed;
        if (outcome.failure) {
            errors.push_back(outcome.failure->text);
        }
    }
    void show_progress(const std::string&) override {}
    void ask_overwrite(const std::string&,
                       std::function<void(pellora::OverwriteAnswer)> reply) override {
        reply(pellora::OverwriteAnswer::overwrite);
    }
    void ask_trust_certificate(const std::string&, std::function<void(bool)> reply) override {
        reply(false);
    }

    std::vector<pellora::DownloadedFile> downloaded;
    std::vector<pellora::FailedFile> failed;
    std::vector<std::string> errors;
};

// Child mode: one manual check of the box into `folder`, recorded in the history `history`
// when one is named; succeeds when `expected` documents were saved and none failed.
int check_child(const std::string& host, const std::string& folder, const std::string& known,
                std::size_t expected, const std::string& history) {
    pellora::set_root_level(pellora::LogLevel::warn);
    pellora::CheckRequest request;
    request.box_name = BOX;
    request.pin = PIN;
    request.device_ip = host;
    request.download_folder = folder;
    request.transfer.delay_between_files_seconds = 0;
    request.trigger_name = "manual";
    if (!history.empty()) {
        request.history = std::make_shared<pellora::HistoryOpener>(history);
    }
    auto ui = std::make_shared<BenchUi>();
    pellora::CheckContext ctx;
    ctx.api = std::make_shared<pellora::HPDeviceAPI>(
        host, "bench-client", "bench-pc", pellora::TranslateFunc{},
        std::make_shared<pellora::KnownDevices>(known));
    ctx.dispatcher = std::make_shared<pellora::InlineDispatcher>();
    ctx.ui = ui;
    ctx.box_type = std::make_shared<pellora::BoxTypeMemory>();
    ctx.logger = pellora::get_logger("download");
    pellora::_check_and_download_new_documents(request, ctx);
    for (const auto& e : ui->errors) {
        std::cerr << "check: " << e << "\n";
    }
    for (const auto& f : ui->failed) {
        std::cerr << "failed: " << pellora::failed_entry_text(f) << "\n";
    }
    return ui->downloaded.size() == expected && ui->failed.empty() ? 0 : 1;
}

struct Document {
    std::string name;
    std::string file_path;
    std::string sha256;
};

// Empties the box and scans the documents again: after /reset the simulator numbers them from
// one, so every round has the same filePaths and (seeded by them) the same bytes, all new.
std::vector<Document> rescan(const pellora::test::DeviceSim& sim, int files, std::size_t bytes,
                             bool stream) {
    sim.admin("POST", "/reset");
    std::vector<Document> docs;
    for (int i = 1; i <= files; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "scan-%02d.pdf", i);
        const auto reply = sim.admin("POST", "/scan",
                                     {{"box", BOX},
                                      {"fileName", name},
                                      {"size", bytes},
                                      {"stream", stream},
                                      {"notify", false}});
        docs.push_back({name, reply["filePath"], reply["sha256"]});
    }
    return docs;
}

// The GET the device client sends for a document (HPDeviceAPI::download_file).
std::string download_url(const std::string& host, const std::string& file_path) {
    CURL* curl = curl_easy_init();
    auto escape = [curl](const std::string& v) {
        char* e = curl_easy_escape(curl, v.c_str(), static_cast<int>(v.size()));
        std::string out = e;
        curl_free(e);
        return out;
    };
    const std::string url = "https://" + host + pellora::HPDeviceAPI::SERVICE_PATH +
                            "?filePath=" + escape(file_path) + "&pin=" + escape(PIN);
    curl_easy_cleanup(curl);
    return url;
}

void empty_folder(const fs::path& folder) {
    fs::remove_all(folder);
    fs::create_directories(folder);
}

void verify(const fs::path& folder, const std::vector<Document>& docs, const char* who) {
    for (const auto& d : docs) {
        if (file_sha256(folder / d.name) != d.sha256) {
            throw std::runtime_error(std::string(who) + ": " + d.name + " differs");
        }
    }
}

int bench(int rounds, int files, std::size_t file_mib, std::size_t large_mib) {
    const fs::path self = fs::canonical("/proc/self/exe");
    const pellora::bench::TempDir work("pellora-batch-");
    const fs::path& dir = work.path();
    const fs::path ours = dir / "pellora";
    const fs::path theirs = dir / "curl";
    const std::string known = (dir / "known_devices").string();
    pellora::test::DeviceSim sim{
        {"--box", std::string(BOX) + ":" + PIN + ":PERSONAL", "--log-level", "WARNING"}};
    const std::string host = sim.host();

    const std::string history = (dir / "history.sqlite3").string();
    std::vector<double> pellora_seconds, recorded_seconds, curl_seconds, one_curl_seconds;
    long batch_rss_kib = 0;
    for (int i = 0; i < rounds; ++i) {
        auto pellora_round = [&](bool with_history) {
            const auto docs = rescan(sim, files, file_mib << 20, false);
            empty_folder(ours);
            const RunResult r = run({self.string(), "--check", host, ours.string(), known,
                                     std::to_string(files), with_history ? history : ""});
            if (r.exit_code != 0) {
                throw std::runtime_error("Pellora's check failed");
            }
            verify(ours, docs, "Pellora");
            (with_history ? recorded_seconds : pellora_seconds).push_back(r.seconds);
            batch_rss_kib = std::max(batch_rss_kib, r.peak_rss_kib);
        };
        // The documents stay on the device once downloaded: the same files every round.
        auto current_docs = [&] {
            const auto state = sim.admin("GET", "/state")["boxes"][0]["documents"];
            std::vector<Document> docs;
            for (const auto& d : state) {
                docs.push_back({d["fileName"], d["filePath"], d["sha256"]});
            }
            if (static_cast<int>(docs.size()) != files) {
                docs = rescan(sim, files, file_mib << 20, false);
            }
            empty_folder(theirs);
            return docs;
        };
        auto curl_round = [&] {
            const auto docs = current_docs();
            std::vector<std::string> argv = {
                "sh", "-c",
                "while [ $# -gt 0 ]; do curl -k -s -o \"$1\" \"$2\" || exit 1; shift 2; done",
                "sh"};
            for (const auto& d : docs) {
                argv.push_back((theirs / d.name).string());
                argv.push_back(download_url(host, d.file_path));
            }
            const RunResult r = run(argv);
            if (r.exit_code != 0) {
                throw std::runtime_error("the curl loop failed");
            }
            verify(theirs, docs, "curl");
            curl_seconds.push_back(r.seconds);
        };
        // One curl process, all URLs: curl keeps the connection between them.
        auto one_curl_round = [&] {
            const auto docs = current_docs();
            std::vector<std::string> argv = {"curl", "-k", "-s"};
            for (const auto& d : docs) {
                argv.push_back("-o");
                argv.push_back((theirs / d.name).string());
                argv.push_back(download_url(host, d.file_path));
            }
            const RunResult r = run(argv);
            if (r.exit_code != 0) {
                throw std::runtime_error("the single curl failed");
            }
            verify(theirs, docs, "single curl");
            one_curl_seconds.push_back(r.seconds);
        };
        // Each side goes first, second, third and fourth in turn.
        const int turn = i % 4;
        for (int k = 0; k < 4; ++k) {
            switch ((turn + k) % 4) {
                case 0:
                    pellora_round(false);
                    break;
                case 1:
                    pellora_round(true);
                    break;
                case 2:
                    curl_round();
                    break;
                default:
                    one_curl_round();
                    break;
            }
        }
    }
    fs::remove_all(theirs);

    // One large document, generated by the simulator as it is sent, never held by it.
    const auto large = rescan(sim, 1, large_mib << 20, true);
    empty_folder(ours);
    const RunResult big =
        run({self.string(), "--check", host, ours.string(), known, std::to_string(1), ""});
    const bool big_ok = big.exit_code == 0 && fs::file_size(ours / large[0].name) ==
                                                  static_cast<std::uintmax_t>(large_mib << 20);
    const bool big_same = big_ok && file_sha256(ours / large[0].name) == large[0].sha256;

    const double ratio = median(pellora_seconds) / median(curl_seconds);
    const double recorded_ratio = median(recorded_seconds) / median(curl_seconds);
    const double history_cost = recorded_ratio / ratio - 1;
    const double one_curl_ratio = median(recorded_seconds) / median(one_curl_seconds);
    std::printf(
        "batch_download: %d documents of %zu MiB over HTTPS on loopback from the device "
        "simulator, %d rounds taking turns\n",
        files, file_mib, rounds);
    std::printf(
        "  Pellora check median %.3f s (with the history %.3f s), curl -k -s -o loop median "
        "%.3f s, one curl for all median %.3f s\n",
        median(pellora_seconds), median(recorded_seconds), median(curl_seconds),
        median(one_curl_seconds));
    const auto each = [](const char* who, const std::vector<double>& seconds) {
        std::printf("    %s:", who);
        for (double t : seconds) {
            std::printf(" %.3f", t);
        }
        std::printf("\n");
    };
    each("Pellora      ", pellora_seconds);
    each("with history ", recorded_seconds);
    each("curl         ", curl_seconds);
    each("one curl     ", one_curl_seconds);
    std::printf("  ratio Pellora/curl: %.3f (goal <= 1.25) %s\n", ratio,
                ratio <= 1.25 ? "OK" : "ABOVE GOAL");
    std::printf("  ratio with the history: %.3f, %+.1f %% of the ratio without (goal <= 3 %%) %s\n",
                recorded_ratio, history_cost * 100, history_cost <= 0.03 ? "OK" : "ABOVE GOAL");
    std::printf(
        "  ratio of the whole check (listing, transfer, hashing, history) to one curl for all: "
        "%.3f (goal <= 1.1) %s\n",
        one_curl_ratio, one_curl_ratio <= 1.1 ? "OK" : "ABOVE GOAL");
    std::printf("  Pellora peak RSS during a batch: %.1f MB\n", batch_rss_kib / 1024.0);
    if (!big_ok || !big_same) {
        std::printf("  large document of %zu MiB: FAILED (%s)\n", large_mib,
                    big_ok ? "bytes differ" : "check failed");
        return 1;
    }
    std::printf(
        "  Pellora peak RSS for one %zu MiB document: %.1f MB in %.1f s (goal < 60 MB) %s\n",
        large_mib, big.peak_rss_kib / 1024.0, big.seconds,
        big.peak_rss_kib < 60 * 1024 ? "OK" : "ABOVE GOAL");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 7 && std::string(argv[1]) == "--check") {
            return check_child(argv[2], argv[3], argv[4], std::stoul(argv[5]), argv[6]);
        }
        const int rounds = argc > 1 ? std::stoi(argv[1]) : 5;
        const int files = argc > 2 ? std::stoi(argv[2]) : 20;
        const std::size_t file_mib = argc > 3 ? std::stoul(argv[3]) : 5;
        const std::size_t large_mib = argc > 4 ? std::stoul(argv[4]) : 1024;
        if (rounds < 1 || files < 1) {
            throw std::invalid_argument("rounds and files must be at least 1");
        }
        return bench(rounds, files, file_mib, large_mib);
    } catch (const std::exception& e) {
        std::cerr << "batch_download: " << e.what() << "\n";
        return 1;
    }
}
