// Download throughput and memory of HPDeviceAPI against curl and against a bare TLS read loop
// (OpenSSL, the body read and thrown away: the floor for any client), all fetching the same
// document over HTTPS on loopback from nginx (so the server is not the bottleneck), taking turns,
// in one run. Prints the wall-time ratios and Pellora's peak RSS for two file sizes. With --busy,
// a process spins on another core throughout, as a machine doing other work.
//
//   build/bin/bench_download_throughput [size_mib=256] [rounds=9] [--busy]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "bench_support.h"
#include "device/hp_device_api.h"
#include "support/logging_config.h"

// posix_spawnp takes the environment as an argument; nginx gets this program's own.
extern char** environ;
namespace fs = std::filesystem;

namespace {

using pellora::bench::free_port;
using pellora::bench::median;
using pellora::bench::RunResult;

// The tools' chatter on standard error is not wanted here.
RunResult run(const std::vector<std::string>& argv) {
    return pellora::bench::run(argv, true);
}

// Child mode: one download with HPDeviceAPI into a file.
class FileSink : public pellora::DownloadSink {
  public:
    // Mode wb empties a file that is already there. When the open fails, the constructor throws
    // and the destructor does not run, so fclose is not given a null pointer.
    explicit FileSink(const std::string& path) : file_(std::fopen(path.c_str(), "wb")) {
        if (file_ == nullptr) {
            throw std::runtime_error("cannot create " + path);
        }
        // glibc ignores the size unless the buffer is given.
        std::setvbuf(file_, buffer_.data(), _IOFBF, buffer_.size());
    }
    // Closing writes out what is still buffered, up to 1 MiB. The members are destroyed only after
    // this body, so the buffer is still there for that last write.
    ~FileSink() override { std::fclose(file_); }
    void write(const char* data, std::size_t size) override {
        if (std::fwrite(data, 1, size, file_) != size) {
            throw std::runtime_error("write failed");
        }
    }

  private:
    // The C library uses this memory until the file is closed, so it must not be resized or
    // replaced while file_ is open.
    std::vector<char> buffer_ = std::vector<char>(1 << 20);
    std::FILE* file_;
};

// Success is the plain return of 0. An exception that leaves here is not caught in main either, so
// the process is aborted and the parent's run reports -1, which it treats as a failed download.
int download_child(const std::string& host, const std::string& file_path, const std::string& out) {
    pellora::set_root_level(pellora::LogLevel::warn);
    pellora::HPDeviceAPI api(
        host, "", "", [](std::string_view t) { return std::string(t); }, nullptr);
    FileSink sink(out);
    api.download_file(file_path, "", sink);
    return 0;
}

// Child mode: the body over TLS with nothing but OpenSSL, read in large pieces and dropped.
int bare_tls_child(const std::string& host, const std::string& file_path) {
    const auto colon = host.rfind(':');
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(host.substr(colon + 1))));
    inet_pton(AF_INET, host.substr(0, colon).c_str(), &address.sin_addr);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return 1;
    }
    // A new client context does not verify the server's certificate by default, which lets the
    // handshake succeed with the self-signed one made in main.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) {
        return 1;
    }
    // Connection: close makes the server end the connection after the reply. The read loop depends
    // on it: it parses no Content-Length and stops only when SSL_read returns 0 or less.
    const std::string request = std::string("GET ") + pellora::HPDeviceAPI::SERVICE_PATH +
                                "?filePath=" + file_path + " HTTP/1.1\r\nHost: " + host +
                                "\r\nConnection: close\r\n\r\n";
    if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) <= 0) {
        return 1;
    }
    std::vector<char> buffer(256 * 1024);
    std::size_t total = 0;
    for (;;) {
        const int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
        if (n <= 0) {
            break;
        }
        // Nothing is parsed, so the response headers are counted along with the body.
        total += static_cast<std::size_t>(n);
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(fd);
    return total > 0 ? 0 : 1;
}

void write_document(const fs::path& path, std::size_t mib) {
    std::vector<char> block(1 << 20);
    // The fixed seed gives the same document in every run, so runs compare on equal bytes.
    std::mt19937_64 rng(42);
    for (auto& c : block) {
        c = static_cast<char>(rng());
    }
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < mib; ++i) {
        // The flips add up: the first MiB differs from the random block in byte 0, the second in
        // bytes 0 and 1, the third in bytes 0 to 2. Only one block is held in memory, whatever the
        // size.
        block[i % block.size()] ^= 1;  // no two MiB alike
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The child modes come first, before anything is set up: the parent starts this same program
    // again with these arguments, so each download is timed and its memory measured in a process
    // of its own.
    if (argc == 5 && std::string(argv[1]) == "--download") {
        return download_child(argv[2], argv[3], argv[4]);
    }
    if (argc == 4 && std::string(argv[1]) == "--bare") {
        return bare_tls_child(argv[2], argv[3]);
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    // Taking the flag out first lets it stand anywhere; the remaining arguments are read by
    // position.
    const bool busy = std::erase(args, "--busy") > 0;
    const std::size_t size_mib = args.size() > 0 ? std::stoul(args[0]) : 256;
    const int rounds = args.size() > 1 ? std::stoi(args[1]) : 9;
    pid_t spinner = 0;
    if (busy) {
        spinner = fork();
        if (spinner == 0) {
            // exec replaces the forked child, so the pid kept in spinner is the looping shell
            // itself and the kill at the end reaches it. If exec fails, _exit leaves without
            // running the parent's exit handlers in the copy.
            execlp("sh", "sh", "-c", "while :; do :; done", static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    const fs::path self = fs::canonical("/proc/self/exe");
    const fs::path dir = fs::temp_directory_path() / ("pellora-bench-" + std::to_string(getpid()));
    fs::create_directories(dir / "docs");
    fs::create_directories(dir / "logs");
    const int port = free_port();

    if (run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=bench",
             "-days", "1", "-keyout", (dir / "key.pem").string(), "-out",
             (dir / "cert.pem").string()})
            .exit_code != 0) {
        std::cerr << "openssl failed\n";
        return 1;
    }
    // A quarter of the large size, but at least 1 MiB: 256 gives 64, while 2 would give 0 and
    // becomes 1.
    const std::size_t small_mib = std::max<std::size_t>(size_mib / 4, 1);
    write_document(dir / "docs" / "big.bin", size_mib);
    write_document(dir / "docs" / "small.bin", small_mib);
    {
        std::ofstream conf(dir / "nginx.conf");
        // Without daemon and master process, the spawned pid is the server itself, so SIGTERM and
        // waitpid at the end act on the right process. The rewrite turns the filePath argument
        // into a path under docs, so filePath=big.bin serves docs/big.bin, and break keeps the
        // request in this location.
        conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
             << (geteuid() == 0 ? "user root;\n" : "") << "pid " << (dir / "nginx.pid").string()
             << ";\nerror_log " << (dir / "logs" / "error.log").string() << ";\n"
             << "events { worker_connections 64; }\n"
             << "http {\n access_log off;\n sendfile on;\n"
             << " client_body_temp_path " << dir.string() << "/tmp;\n"
             << " server {\n  listen 127.0.0.1:" << port << " ssl;\n"
             << "  ssl_certificate " << (dir / "cert.pem").string() << ";\n"
             << "  ssl_certificate_key " << (dir / "key.pem").string() << ";\n"
             << "  root " << (dir / "docs").string() << ";\n"
             << "  location = " << pellora::HPDeviceAPI::SERVICE_PATH << " {\n"
             << "   default_type application/octet-stream;\n"
             << "   rewrite ^ /$arg_filePath break;\n  }\n }\n}\n";
    }
    pid_t nginx = 0;
    {
        // These strings must outlive the spawn call, since args holds only pointers into them.
        const std::string conf = (dir / "nginx.conf").string();
        const std::string prefix = dir.string() + "/";
        std::vector<char*> args = {const_cast<char*>("nginx"),        const_cast<char*>("-c"),
                                   const_cast<char*>(conf.c_str()),   const_cast<char*>("-p"),
                                   const_cast<char*>(prefix.c_str()), nullptr};
        if (posix_spawnp(&nginx, "nginx", nullptr, nullptr, args.data(), environ) != 0) {
            std::cerr << "cannot start nginx (apt-get install nginx-light)\n";
            return 1;
        }
    }
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const std::string url =
        "https://" + host + pellora::HPDeviceAPI::SERVICE_PATH + "?filePath=big.bin";
    // Wait until nginx answers.
    bool up = false;
    // Up to 100 tries with 100 ms before each, so about 10 s plus the time of the probes. Each
    // asks for the first byte only, which keeps the large document out of the wait.
    for (int i = 0; i < 100 && !up; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        up = run({"curl", "-k", "-s", "-o", "/dev/null", "-r", "0-0", url}).exit_code == 0;
    }
    int rc = 0;
    if (!up) {
        std::cerr << "nginx did not come up\n";
        rc = 1;
    } else {
        std::vector<double> ours, theirs, bare;
        long peak_big = 0;
        const std::string out_ours = (dir / "ours.bin").string();
        const std::string out_curl = (dir / "curl.bin").string();
        for (int i = 0; i < rounds; ++i) {
            auto pellora_run = [&] {
                const RunResult r = run({self.string(), "--download", host, "big.bin", out_ours});
                // The size check catches a download that ended early yet exited with 0: for 256
                // MiB the file must have 268435456 bytes. The file is removed after the timing, so
                // each round creates it anew.
                if (r.exit_code != 0 || fs::file_size(out_ours) != size_mib << 20) {
                    throw std::runtime_error("Pellora's download failed");
                }
                ours.push_back(r.seconds);
                peak_big = std::max(peak_big, r.peak_rss_kib);
                fs::remove(out_ours);
            };
            auto curl_run = [&] {
                const RunResult r = run({"curl", "-k", "-s", "-o", out_curl, url});
                if (r.exit_code != 0 || fs::file_size(out_curl) != size_mib << 20) {
                    throw std::runtime_error("curl's download failed");
                }
                theirs.push_back(r.seconds);
                fs::remove(out_curl);
            };
            auto bare_run = [&] {
                const RunResult r = run({self.string(), "--bare", host, "big.bin"});
                if (r.exit_code != 0) {
                    throw std::runtime_error("the bare TLS read failed");
                }
                bare.push_back(r.seconds);
            };
            // Each takes each place in turn.
            const std::vector<std::function<void()>> sides = {pellora_run, curl_run, bare_run};
            for (std::size_t k = 0; k < sides.size(); ++k) {
                // The start moves by one each round: round 0 runs Pellora, curl, bare; round 1
                // curl, bare, Pellora; round 2 bare, Pellora, curl. With 9 rounds each side has
                // each place three times.
                sides[(k + static_cast<std::size_t>(i)) % sides.size()]();
            }
        }
        // Run once, for its peak memory only; set beside the peak of the large document, it shows
        // whether memory grows with the size.
        const RunResult small = run({self.string(), "--download", host, "small.bin", out_ours});
        // Medians keep a single slow round from moving the ratio. For example 0.55 s against 0.50
        // s is 1.10. A missed goal is only printed and leaves the exit code at 0.
        const double ratio = median(ours) / median(theirs);
        const double to_bare = median(ours) / median(bare);
        std::printf(
            "download_throughput: %zu MiB over HTTPS on loopback, %d rounds taking turns%s\n",
            size_mib, rounds, busy ? ", another core kept busy" : "");
        std::printf(
            "  Pellora HPDeviceAPI median %.3f s, curl -k -o median %.3f s, bare TLS read "
            "median %.3f s\n",
            median(ours), median(theirs), median(bare));
        std::printf("  ratio Pellora/curl: %.3f (goal <= 1.10) %s\n", ratio,
                    ratio <= 1.10 ? "OK" : "ABOVE GOAL");
        std::printf("  ratio Pellora/bare TLS read: %.3f (goal <= 1.10) %s\n", to_bare,
                    to_bare <= 1.10 ? "OK" : "ABOVE GOAL");
        std::printf("  Pellora peak RSS: %.1f MB for %zu MiB, %.1f MB for %zu MiB (goal < 40 MB)\n",
                    peak_big / 1024.0, size_mib, small.peak_rss_kib / 1024.0, small_mib);
    }
    // Both children are waited for before the folder goes, so nginx no longer uses its files there
    // and no zombie is left. This part also runs when nginx did not come up.
    kill(nginx, SIGTERM);
    waitpid(nginx, nullptr, 0);
    if (spinner > 0) {
        kill(spinner, SIGKILL);
        waitpid(spinner, nullptr, 0);
    }
    fs::remove_all(dir);
    return rc;
}
