/*
 * Checks the device client's error texts, masking, addressing and reply reading against
 * hand-written inputs, along with the free helpers for addresses and UTF-8 text. The fixture
 * builds clients whose translation callback returns its input unchanged and notes it in a set, so
 * a test can compare English texts and then ask which ones went through translation. Checks on
 * that set must therefore come after the calls that fill it. Listing tests start from a raw reply
 * or from JSON, turn it into a listing or a thrown refusal, and compare what comes out with a
 * table row.
 */
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "device/document_source.h"
#include "device/hp_device_api.h"
#include "i18n/translation_v2.h"
#include "test_support.h"

namespace pellora {
namespace {

// Ends the expected text of the 400, 401, 403, 502 and 503 rows below. The 404 and 500 rows leave
// it out, since their fixed texts carry advice of their own or need none.
const std::string TIP =
    "\n\nTroubleshooting Tip: This error may be caused by PC security software (Antivirus, "
    "Firewall) or a Proxy (e.g., McAfee MWG) blocking the connection. Please check your network "
    "settings or contact your administrator.";

class DeviceApiUnitTest : public ::testing::Test {
  protected:
    // The client holds a callback that points back at this fixture, so it must not outlive the
    // test that made it.
    HPDeviceAPI api(const std::string& host) {
        return HPDeviceAPI(host, "id", "pc", recorder(), nullptr);
    }
    TranslateFunc recorder() {
        return [this](std::string_view text) {
            // Noted before returning, so a text is on record even when the caller goes on to throw
            // it. The set folds repeats into one entry.
            seen.insert(std::string(text));
            return std::string(text);
        };
    }
    // Starts empty for each test, because GoogleTest builds a new fixture object every time.
    std::set<std::string> seen;
    test::Sandbox sandbox;
};

TEST_F(DeviceApiUnitTest, HttpErrorMessages) {
    // 27 characters of opening tags, 1000 of filler and 14 of closing tags make 1041, well past
    // both cuts checked below: 500 for a 500 reply and 150 for a 502.
    const std::string long_html =
        "<!DOCTYPE html><html><body>" + std::string(1000, 'x') + "</body></html>";
    const std::string text_500 =
        "Internal Server Error (500): An error occurred on the device or it was blocked by a "
        "security solution (PC security software, Firewall, or Proxy). Please check your network "
        "settings or contact your administrator.";
    struct Case {
        const char* name;
        HttpResponse response;
        std::string expected;
    };
    // Rows differ in status, content type and body shape. A 404 counts as HTML by its type or by a
    // body that starts with a tag after blanks. A 500 with JSON hides the device's "boom", while
    // one with HTML adds the first 500 characters. For the other codes "message" wins over
    // "details", a number such as 17 is printed as text, an object without a known member is
    // dumped whole, and plain text loses its outer blanks.
    const Case cases[] = {
        {"404 html",
         {404, "text/html; charset=utf-8", "<p>no</p>", ""},
         "Not Found (404): The requested service was not found on the device. Please check the "
         "IP address or ensure the Pellora service is installed."},
        {"404 html by body",
         {404, "text/plain", "  <html><body>x</body></html>", ""},
         "Not Found (404): The requested service was not found on the device. Please check the "
         "IP address or ensure the Pellora service is installed."},
        {"404 other",
         {404, "application/json", "{}", ""},
         "Not Found (404): The requested resource could not be located."},
        {"500 json", {500, "application/json", R"({"error": {"message": "boom"}})", ""}, text_500},
        {"500 html",
         {500, "text/html", long_html, ""},
         text_500 + "\n\nDetails: \n" + long_html.substr(0, 500)},
        {"403 error object",
         {403, "application/json", R"({"error": {"code": "9", "message": "denied"}})", ""},
         "Server Error (Code 403): denied" + TIP},
        {"403 error object without message",
         {403, "application/json", R"({"error": {"code": "9"}})", ""},
         R"(Server Error (Code 403): {"code":"9"})" + TIP},
        {"400 message",
         {400, "application/json", R"({"message": "bad box", "details": "x"})", ""},
         "Server Error (Code 400): bad box" + TIP},
        {"400 details",
         {400, "application/json", R"({"details": 17})", ""},
         "Server Error (Code 400): 17" + TIP},
        {"400 plain object",
         {400, "application/json", R"({"a": 1})", ""},
         R"(Server Error (Code 400): {"a":1})" + TIP},
        {"401 json string",
         {401, "application/json", R"("nope")", ""},
         "Server Error (Code 401): nope" + TIP},
        {"502 long html",
         {502, "text/html", long_html, ""},
         "Server Error (Code 502): " + long_html.substr(0, 150) + TIP},
        {"503 text", {503, "text/plain", "  busy  ", ""}, "Server Error (Code 503): busy" + TIP},
    };
    // One client serves the whole table, and the recorded texts pile up over its rows for the loop
    // at the end.
    auto client = api("10.0.0.1");
    for (const auto& c : cases) {
        EXPECT_EQ(client._format_http_error(c.response), c.expected) << c.name;
    }
    // Every fixed text goes through the translation and has a Korean entry.
    for (const auto& text : seen) {
        // Only texts that some row has reached are looked up here, so a new error message needs a
        // row above before its translation is checked.
        EXPECT_EQ(DEFAULT_TRANSLATIONS().count(text), 1u) << text;
    }
}

TEST_F(DeviceApiUnitTest, MaskingIsDeepAndLeavesTheOriginal) {
    // Covers a secret at the top, one inside an object, and two inside an array of objects. The
    // null pin has to stay null instead of turning into asterisks.
    const Json data = Json::parse(
        R"({"pin": "1234", "boxName": "b", "nested": {"password": "pw", "list": [{"authentication": "tok"}, {"pin": null}]}})");
    const Json masked = HPDeviceAPI::_mask_pin_in_data(data);
    // Comparing dumps also fixes the member order: "pin" stays ahead of "boxName", which a JSON
    // type with sorted keys would reverse.
    EXPECT_EQ(
        masked.dump(),
        R"({"pin":"****","boxName":"b","nested":{"password":"****","list":[{"authentication":"****"},{"pin":null}]}})");
    // The masked result has to be a separate copy, as the caller still needs the real pin after
    // masking.
    EXPECT_EQ(data["pin"], "1234");
    EXPECT_EQ(HPDeviceAPI::_mask_pin_in_data(Json::object()), Json::object());
}

TEST_F(DeviceApiUnitTest, ConstructionAndAddresses) {
    EXPECT_THROW(api(""), std::invalid_argument);
    // The constructor has already thrown, yet the recorder outlives it and shows that the message
    // was translated first.
    EXPECT_TRUE(seen.count("Host cannot be empty"));
    auto client = api("127.0.0.1:8443");
    // The port typed with the host stays in the URL.
    EXPECT_EQ(client.base_url(),
              "https://127.0.0.1:8443/hp/device/webservices/ext/svcmgt/"
              "com.korvan.ovl.qtascanbox/webservicetask");
    EXPECT_EQ(client._get_local_ip(), "127.0.0.1");
    // Must exist before the next call, whose warning it is there to catch.
    test::LogCapture log;
    // "http" is not a port number. The lookup answers with an empty string and a warning, not an
    // exception.
    EXPECT_EQ(api("127.0.0.1:http")._get_local_ip(), "");
    EXPECT_TRUE(log.contains(LogLevel::warn,
                             "Could not determine local IPv4 for target "
                             "127.0.0.1:http: "));
}

// An address as users paste it: a URL's scheme and slashes go, an IPv6 address gets the
// brackets a port needs; the Host header then names the host without the port.
TEST(DeviceAddress, NormalizedAsTheClientNeedsIt) {
    // The host column belongs to the normalized form, not to what was typed. For "
    // printer.local:8443 " the blanks go first, giving "printer.local:8443", and the host is then
    // "printer.local". Brackets stay part of an IPv6 host, and an empty address stays empty.
    const struct {
        const char* typed;
        const char* normalized;
        const char* host;
    } cases[] = {
        {"10.0.0.5", "10.0.0.5", "10.0.0.5"},
        {" printer.local:8443 ", "printer.local:8443", "printer.local"},
        {"https://10.0.0.5:8443", "10.0.0.5:8443", "10.0.0.5"},
        {"HTTP://printer/", "printer", "printer"},
        {"10.0.0.5:8443//", "10.0.0.5:8443", "10.0.0.5"},
        {"[::1]:8443", "[::1]:8443", "[::1]"},
        {"https://[fe80::1]/", "[fe80::1]", "[fe80::1]"},
        {"::1", "[::1]", "[::1]"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(normalize_device_address(c.typed), c.normalized);
        // Takes the expected normalized text instead of the result above, so a fault in one helper
        // does not show up as a failure of the other.
        EXPECT_EQ(address_host(c.normalized), c.host);
    }
}

// A listing with names that are not UTF-8 (stray bytes, a cut-off sequence, an overlong form,
// a surrogate, Latin-1 and EUC-KR text) is read whole; each name goes back to the device as the
// bytes it sent, and is shown with the bytes that could not be decoded written out.
TEST_F(DeviceApiUnitTest, AListingWithUndecodableNamesIsReadWhole) {
    struct Case {
        std::string name;      // the device's bytes
        std::string readable;  // readable_device_text
        std::string saved;     // safe_document_name's input after replace_undecodable
    };
    // Replacement goes byte by byte: the two stray bytes in "cut\xec\x8a.pdf" become two
    // written-out codes in the readable form and two underscores in the saved one. When adding
    // rows, keep in mind that a \x escape in a literal swallows any hex digits that follow it;
    // here a dot or another escape ends it.
    const std::vector<Case> cases = {
        {"plain.pdf", "plain.pdf", "plain.pdf"},
        {"스캔.pdf", "스캔.pdf", "스캔.pdf"},
        {"scan\xff.pdf", "scan\\xFF.pdf", "scan_.pdf"},
        {"caf\xe9.pdf", "caf\\xE9.pdf", "caf_.pdf"},  // Latin-1
        // EUC-KR: its second character happens to be a well-formed UTF-8 one
        {"\xbd\xba\xc4\xb5.pdf", "\\xBD\\xBA\xc4\xb5.pdf", "__\xc4\xb5.pdf"},
        {"cut\xec\x8a.pdf", "cut\\xEC\\x8A.pdf", "cut__.pdf"},
        {"over\xc0\xaf.pdf", "over\\xC0\\xAF.pdf", "over__.pdf"},
        {"sur\xed\xa0\x80.pdf", "sur\\xED\\xA0\\x80.pdf", "sur___.pdf"},
        {"end\xf4", "end\\xF4", "end_"},
    };
    // Joined by hand because nlohmann's dump throws on invalid UTF-8 by default and could not
    // produce this body. The names go in unescaped, so a row must not contain a quote or a
    // backslash.
    std::string body = R"({"status": "success", "data": {"documents": [)";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The index makes each path distinct, such as "/scan/box/0_plain.pdf", so swapped or
        // shifted entries would show.
        body += std::string(i == 0 ? "" : ", ") + R"({"fileName": ")" + cases[i].name +
                R"(", "filePath": "/scan/box/)" + std::to_string(i) + "_" + cases[i].name + R"("})";
    }
    body += "]}}";
    HttpResponse response;
    response.status = 200;
    response.content_type = "application/json";
    response.body = body;
    const Listing listing = read_listing_reply(api("10.0.0.5")._handle_reply(response));
    const std::vector<OfferedDocument>& documents = listing.documents;
    // Stops the test on a wrong count, since the loop below indexes the documents by row number.
    ASSERT_EQ(documents.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.readable);
        const std::string& name = documents[i].name;
        // The name in the listing is a reversible form, not the raw bytes. Converting it back must
        // give exactly what the device sent, or the device would not recognise its own file.
        EXPECT_EQ(device_bytes(name), c.name);
        EXPECT_EQ(device_bytes(documents[i].path), "/scan/box/" + std::to_string(i) + "_" + c.name);
        EXPECT_EQ(readable_device_text(name), c.readable);
        EXPECT_EQ(replace_undecodable(name, "_"), c.saved);
        EXPECT_NO_THROW((void)Json(name).dump()) << "not valid UTF-8 for the history and logs";
    }
}

// A listing's members are outside input: each one missing or of another type reads as absent,
// never as a failure of the whole listing, and a refusal keeps the device's code and message.
TEST(ListingReply, EveryShapeReadsAsTheWorkerExpects) {
    struct Case {
        const char* reply;
        std::string summary;  // box type | wait | documents as name>path, or the refusal
    };
    // An entry that is a string or an empty object still takes a place in the list, shown as a
    // lone ">". A wait given as the string "900" counts as absent, and "documents" outside "data"
    // is ignored. The status is compared with case, so "SUCCESS" is a refusal. A numeric code 2011
    // reads like the text "2011". A reply that is an array is a plain error, not a refusal.
    const std::vector<Case> cases = {
        {R"({"status": "success", "data": {"boxType": "PERSONAL", "documents": []}})",
         "PERSONAL | - |"},
        {R"({"status": "success", "data": {"documents": [{"fileName": "a.pdf",
            "filePath": "/b/a.pdf"}, {"fileName": 7, "filePath": "/b/7"}, "x", {}]}})",
         " | - | a.pdf>/b/a.pdf >/b/7 > >"},
        {R"({"status": "success", "data": {"wait_seconds_for_next_request": 900.5}})",
         " | 900.5 |"},
        {R"({"status": "success", "data": {"wait_seconds_for_next_request": "900"}})", " | - |"},
        {R"({"status": "success", "data": [1], "documents": [{"fileName": "top.pdf"}]})", " | - |"},
        {R"({"status": "success", "data": {"boxType": 3, "documents": {"fileName": "a"}}})",
         " | - |"},
        {R"({"status": "error", "error": {"code": "2002", "message": "no box"}})",
         "refused box_not_found 2002 'no box' no box"},
        {R"({"status": "error", "error": {"code": 2011, "message": "pin"}})",
         "refused other 2011 'pin' pin"},
        {R"({"status": "error", "error": {"code": "2010"}})",
         "refused pin_required 2010 '' Unknown response from device."},
        {R"({"status": "SUCCESS"})", "refused other  '' Unknown response from device."},
        {R"({"status": "error", "error": "down"})",
         "refused other  '' Unknown response from device."},
        {R"([{"status": "success"}])", "error Unknown response from device."},
    };
    const auto reason_name = [](RefusalReason r) {
        switch (r) {
            case RefusalReason::box_not_found:
                return "box_not_found";
            case RefusalReason::pin_required:
                return "pin_required";
            case RefusalReason::wrong_pin:
                return "wrong_pin";
            default:
                return "other";
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        std::string summary;
        try {
            const Listing l = read_listing_reply(Json::parse(c.reply));
            // The wait's text is read only when a wait is present; otherwise a dash stands in for
            // it.
            summary = l.box_type + " | " + (l.wait_seconds ? l.wait_text : "-") + " |";
            for (const OfferedDocument& d : l.documents) {
                summary += " " + d.name + ">" + d.path;
            }
        } catch (const DeviceRefusal& r) {
            // The quotes make an empty device message visible as '', next to the fallback text
            // that what() then gives.
            summary = std::string("refused ") + reason_name(r.reason()) + " " + r.code() + " '" +
                      r.device_message() + "' " + r.what();
        } catch (const std::exception& e) {
            // Handlers are tried in order, so this general one has to stay behind the refusal's,
            // which keeps the code and reason.
            summary = std::string("error ") + e.what();
        }
        EXPECT_EQ(summary, c.summary);
    }
}

TEST(Utf8Prefix, CountsCharactersNotBytes) {
    EXPECT_EQ(utf8_prefix("abcdef", 3), "abc");
    // A Hangul syllable takes three bytes in UTF-8, so three characters are nine bytes here.
    // Counting bytes would stop after the first syllable.
    EXPECT_EQ(utf8_prefix("스캔함입니다", 3), "스캔함");
    // A limit past the end returns the whole text.
    EXPECT_EQ(utf8_prefix("ab", 5), "ab");
    EXPECT_EQ(utf8_prefix("", 0), "");
}

}  // namespace
}  // namespace pellora
