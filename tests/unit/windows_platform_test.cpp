// The Windows platform layer against the real system interfaces (under Wine in the test layer):
// the Credential Manager, the machine identity, the per-user Run key, and file names with Hangul
// or with characters Windows refuses, through UTF-16 at every call.
#define WIN32_LEAN_AND_MEAN
// windows.h first: the other Windows headers rely on its types.
#include <windows.h>
// After <windows.h>:
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <regex>
#include <set>

#include "download/file_names.h"
#include "support/fs_util.h"
#include "support/logging_config.h"
#include "support/platform/credential_store.h"
#include "support/platform/machine_id.h"
#include "support/platform/service.h"
#include "support/platform/startup_key.h"
#include "support/utils.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace pellora {
namespace {

std::string unique_name(const std::string& prefix) {
    std::random_device rd;
    return prefix + std::to_string(rd());
}

TEST(WindowsCredentialStore, RoundTripReplaceAndRemove) {
    auto store = make_system_credential_store();
    const std::string service = unique_name("PelloraTest-");
    const std::string account = "사용자 user";

    EXPECT_EQ(store->read(service, account), std::nullopt);
    EXPECT_NO_THROW(store->remove(service, account));  // missing entry: not an error

    store->write(service, account, "1234");
    EXPECT_EQ(store->read(service, account), "1234");
    // Non-ASCII survives the UTF-16 blob; a second write replaces the first.
    store->write(service, account, "비밀 9876");
    EXPECT_EQ(store->read(service, account), "비밀 9876");
    // Another account of the same service is another entry.
    EXPECT_EQ(store->read(service, "other"), std::nullopt);

    store->remove(service, account);
    EXPECT_EQ(store->read(service, account), std::nullopt);
}

TEST(WindowsMachineId, ReadsTheRegistryGuid) {
    const auto guid = read_machine_guid();
    ASSERT_TRUE(guid.has_value());
    EXPECT_TRUE(
        std::regex_match(*guid, std::regex("[0-9a-fA-F]{8}(-[0-9a-fA-F]{4}){3}-[0-9a-fA-F]{12}")))
        << *guid;
}

// The Run value as Windows stores it, read without the code under test.
std::optional<std::wstring> run_value(const std::wstring& name, DWORD* type) {
    DWORD size = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, STARTUP_RUN_KEY, name.c_str(), RRF_RT_ANY, type, nullptr,
                     &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::wstring data(size / sizeof(wchar_t), L'\0');
    if (RegGetValueW(HKEY_CURRENT_USER, STARTUP_RUN_KEY, name.c_str(), RRF_RT_ANY, nullptr,
                     data.data(), &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    data.resize(size / sizeof(wchar_t));
    while (!data.empty() && data.back() == L'\0') {
        data.pop_back();
    }
    return data;
}

TEST(WindowsStartupKey, WrittenQuotedThenRemoved) {
    // The Run key exists in every profile; make sure of it in a fresh test prefix too.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, STARTUP_RUN_KEY, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);

    test::LogCapture log;
    const std::string app = unique_name("PelloraTest-");
    const std::wstring wapp = utf8_to_path(app).wstring();
    const std::string command = startup_command(R"(C:\Program Files\펠로라\pellora.exe)");

    set_startup_key(app, command, true, get_logger());
    DWORD type = 0;
    EXPECT_EQ(run_value(wapp, &type), L"\"C:\\Program Files\\펠로라\\pellora.exe\" --startup");
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_TRUE(
        log.contains(LogLevel::debug, "Successfully added/updated startup key for '" + app + "'."));

    set_startup_key(app, startup_command(R"(D:\pellora.exe)"), true, get_logger());
    EXPECT_EQ(run_value(wapp, &type), L"\"D:\\pellora.exe\" --startup");

    set_startup_key(app, command, false, get_logger());
    EXPECT_EQ(run_value(wapp, &type), std::nullopt);
    EXPECT_TRUE(
        log.contains(LogLevel::debug, "Successfully removed startup key for '" + app + "'."));

    set_startup_key(app, command, false, get_logger());
    EXPECT_TRUE(log.contains(LogLevel::debug,
                             "Startup key for '" + app + "' not found, no action needed."));
    EXPECT_FALSE(log.contains(LogLevel::err, "Failed to modify startup key"));
}

// The window's synchronisation: the installed program writes its own quoted path, a build tree
// never touches the key.
TEST(WindowsStartupKey, SynchronisedForTheInstalledProgramOnly) {
    test::Sandbox sandbox;
    const auto installed = sandbox.root() / "Programs" / "펠로라" / "pellora.exe";
    const auto built = sandbox.root() / "build" / "bin" / "pellora.exe";
    sandbox.write(installed, "");
    sandbox.write(built, "");
    sandbox.write(sandbox.root() / "build" / "CMakeCache.txt", "");
    const std::string app = unique_name("PelloraSync-");
    const std::wstring wapp = utf8_to_path(app).wstring();
    test::LogCapture log;

    sync_startup_key(app, built, true, get_logger());
    EXPECT_EQ(run_value(wapp, nullptr), std::nullopt);
    EXPECT_TRUE(log.contains(
        LogLevel::debug,
        "Not running as frozen executable (exe). Skipping startup key synchronization."));

    sync_startup_key(app, installed, true, get_logger());
    EXPECT_EQ(run_value(wapp, nullptr), L"\"" + installed.wstring() + L"\" --startup");
    sync_startup_key(app, installed, false, get_logger());
    EXPECT_EQ(run_value(wapp, nullptr), std::nullopt);
}

// The names in a folder as Windows lists them, in UTF-16.
std::set<std::wstring> listed_names(const fs::path& folder) {
    std::set<std::wstring> names;
    WIN32_FIND_DATAW found;
    const HANDLE h = FindFirstFileW((folder / L"*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) {
        return names;
    }
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") {
            names.insert(name);
        }
    } while (FindNextFileW(h, &found));
    FindClose(h);
    return names;
}

void create_file(const std::string& utf8_path) {
    std::ofstream out(utf8_to_path(utf8_path), std::ios::binary);
    out << "x";
    ASSERT_TRUE(out.good()) << utf8_path;
}

TEST(WindowsFileNames, HangulNamesReachTheFileSystemAsTyped) {
    test::Sandbox sandbox;
    const std::string folder = path_to_utf8(sandbox.root() / L"스캔 폴더");
    fs::create_directories(utf8_to_path(folder));
    const std::string first = get_unique_filename(folder + "\\문서.pdf");
    create_file(first);
    const std::string second = get_unique_filename(folder + "\\문서.pdf");
    create_file(second);
    EXPECT_EQ(listed_names(utf8_to_path(folder)),
              (std::set<std::wstring>{L"문서.pdf", L"문서 (1).pdf"}));
}

TEST(WindowsFileNames, NamesWindowsRefusesAreSavedUnderTheirSafeForm) {
    struct Case {
        const char* device_name;
        const wchar_t* saved_as;
    };
    const Case cases[] = {
        {"보고서: 1/2?.pdf", L"2_.pdf"},
        {"a<b>c\"d|e*f.pdf", L"a_b_c_d_e_f.pdf"},
        {"CON.pdf", L"_CON.pdf"},
        {"com1", L"_com1"},
        {"끝. . ", L"끝"},
        {"..", L"document"},
    };
    test::Sandbox sandbox;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device_name);
        const fs::path folder = sandbox.root() / utf8_to_path(unique_name("f"));
        fs::create_directories(folder);
        create_file(path_to_utf8(folder / utf8_to_path(safe_document_name(c.device_name))));
        EXPECT_EQ(listed_names(folder), (std::set<std::wstring>{c.saved_as}));
    }
}

// The service's folder: only SYSTEM, the Administrators and the service itself, nothing taken
// from ProgramData (whose access list lets every user read), and the same for what the
// service later creates in it.
TEST(WindowsServiceFolder, IsGivenToTheServiceAlone) {
    // Wine 8 takes the list and reports success, but gives back one made from the file's Unix
    // mode (SYSTEM, the user, Everyone reading) instead: measured, and so only Windows shows it.
    if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
        GTEST_SKIP() << "Wine keeps no access lists of its own on files";
    }
    test::Sandbox sandbox;
    const fs::path folder = sandbox.root() / L"서비스";
    give_folder_to_service(folder, "PelloraTest");
    const auto access_list = [](const fs::path& path) {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        EXPECT_EQ(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                        nullptr, nullptr, nullptr, nullptr, &descriptor),
                  ERROR_SUCCESS);
        wchar_t* text = nullptr;
        EXPECT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
            descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
        const std::string sddl = text != nullptr ? path_to_utf8(fs::path(text)) : "";
        LocalFree(text);
        LocalFree(descriptor);
        return sddl;
    };
    const std::string own = service_sid("PelloraTest");
    EXPECT_EQ(access_list(folder), "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + own + ")");
    // Another call on the existing folder (an install again) sets the same list.
    EXPECT_NO_THROW(give_folder_to_service(folder, "PelloraTest"));
    EXPECT_EQ(access_list(folder), "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + own + ")");
}

}  // namespace
}  // namespace pellora
