#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/errors.h"

namespace pellora {

class DownloadSink;

// Device replies are read as JSON, which must be UTF-8; a name the device stores in another
// encoding would make the whole listing unreadable. Each byte that cannot be decoded is carried
// instead as one code point U+10FF80..U+10FFFF (private use: the byte's value + U+10FF00), which
// is valid UTF-8 and valid JSON text, and turned back into the byte when the text goes back to
// the device. A device that really sends those code points gets the bytes back instead.
std::string escape_undecodable_bytes(std::string_view text);
// The device's own bytes of a text escape_undecodable_bytes made.
std::string device_bytes(std::string_view text);
// The text with each carried byte written as `\xNN`, for the history and the log.
std::string readable_device_text(std::string_view text);
// The text with each carried byte replaced by `with`.
std::string replace_undecodable(std::string_view text, std::string_view with);

// One document a listing offers, as the device wrote it (undecodable bytes carried, see above):
// `name` is its file name, `path` what download_file asks for. Either may be empty when the
// device left it out.
struct OfferedDocument {
    std::string name;
    std::string path;
};

// A successful READ_NEW_DOCS.
struct Listing {
    std::string box_type;  // empty when the reply names none
    std::vector<OfferedDocument> documents;
    // The device's wait_seconds_for_next_request when it sent a number, and that number as the
    // device wrote it (for the log).
    std::optional<double> wait_seconds;
    std::string wait_text;
};

// What a refusal's code means; the device's codes are read here and nowhere else.
enum class RefusalReason {
    box_exists,
    box_not_found,
    box_not_empty,
    pin_required,
    wrong_pin,
    other
};

// The device answered and refused. code() is its error code as text (a number as written, empty
// when it sent none); device_message() the device's own message (possibly empty); what() that
// message, or a translated "unknown response" when there is none.
class DeviceRefusal : public KindedError {
  public:
    DeviceRefusal(RefusalReason reason, std::string code, std::string device_message,
                  const std::string& what);
    RefusalReason reason() const { return reason_; }
    const std::string& device_message() const { return device_message_; }

  private:
    RefusalReason reason_;
    std::string device_message_;
};

// The device's key differs from the one recorded when the address was first trusted; nothing
// was sent. Callers may ask the user and then call DocumentSource::trust_current_certificate.
class CertificateChangedError : public KindedError {
  public:
    explicit CertificateChangedError(const std::string& message)
        : KindedError(FailureKind::certificate_changed, message) {}
};

// Receives a download's body; begin() runs once the status is known to be a success, before
// the first byte, with the announced length when the device sends one.
class DownloadSink {
  public:
    virtual ~DownloadSink() = default;
    virtual void begin(std::optional<std::uint64_t> content_length) { (void)content_length; }
    // At most DOWNLOAD_CHUNK_SIZE bytes per call. A throw aborts the transfer and reaches the
    // caller of download_file unchanged.
    virtual void write(const char* data, std::size_t size) = 0;
};

// What checks and registrations ask of a device: the list of new documents, their bodies, and
// new boxes. The device client in the program; a scripted fake in tests. Each call throws
// DeviceRefusal when the device refused, CertificateChangedError, or another failure.
class DocumentSource {
  public:
    static constexpr std::size_t DOWNLOAD_CHUNK_SIZE = 8192;

    virtual ~DocumentSource() = default;
    // READ_NEW_DOCS; subscriptionPort and authentication go along only when a port is given
    // (0 counts) and the token is not empty.
    virtual Listing read_new_docs(const std::string& box_name, const std::string& pin,
                                  std::optional<int> subscription_port,
                                  const std::string& auth_token) = 0;
    // Streams one document into `sink`. An error status never reaches the sink. Returns the
    // number of bytes delivered.
    virtual std::uint64_t download_file(const std::string& file_path_on_device,
                                        const std::string& pin, DownloadSink& sink) = 0;
    // Accepts the key the device presents now in place of the recorded one.
    virtual void trust_current_certificate() = 0;
    // CREATE: registers a new scan box.
    virtual void create_box(const std::string& box_name, const std::string& pin) = 0;
};

// The device's READ_NEW_DOCS reply read into its types: a reply that is no object is a
// UserError ("Unknown response from device."), one whose status is not "success" a
// DeviceRefusal. Every member is checked before it is used: a missing or mistyped one reads as
// absent.
Listing read_listing_reply(const nlohmann::ordered_json& reply);

// The device's CREATE reply: returns when it says "success", else throws its DeviceRefusal
// (an error given as a bare text or any other value becomes its message).
void read_creation_reply(const nlohmann::ordered_json& reply);

}  // namespace pellora
