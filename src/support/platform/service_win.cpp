#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After <windows.h>:
#include <aclapi.h>
#include <ntsecapi.h>
#include <sddl.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/fs_util.h"
#include "support/platform/service.h"
#include "support/platform/system.h"

namespace pellora {

namespace fs = std::filesystem;

namespace {

std::wstring wide(const std::string& utf8) {
    return utf8_to_path(utf8).wstring();
}

std::string narrow(const wchar_t* text) {
    return text == nullptr ? std::string() : path_to_utf8(fs::path(std::wstring(text)));
}

std::string system_error(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = n > 0 ? narrow(std::wstring(buffer, n).c_str()) : std::string();
    if (buffer != nullptr) {
        LocalFree(buffer);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return "[WinError " + std::to_string(code) + "] " + text;
}

[[noreturn]] void fail(const std::string& what, DWORD code = GetLastError()) {
    throw std::runtime_error(what + ": " + system_error(code));
}

struct HandleCloser {
    void operator()(SC_HANDLE h) const { CloseServiceHandle(h); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, HandleCloser>;

ServiceHandle open_manager(DWORD access) {
    ServiceHandle scm(OpenSCManagerW(nullptr, nullptr, access));
    if (!scm) {
        const DWORD e = GetLastError();
        fail(e == ERROR_ACCESS_DENIED
                 ? "the service manager refused (run this from an administrator's prompt)"
                 : "the service manager cannot be opened",
             e);
    }
    return scm;
}

// LocalService has no password; the manager takes an empty one for it.
constexpr const wchar_t* LOCAL_SERVICE = L"NT AUTHORITY\\LocalService";

// A named account may only run a service with the right to log on as one, which the service
// manager does not grant by itself.
void grant_service_logon(const std::wstring& account) {
    DWORD sid_size = 0;
    DWORD domain_size = 0;
    SID_NAME_USE use{};
    LookupAccountNameW(nullptr, account.c_str(), nullptr, &sid_size, nullptr, &domain_size, &use);
    if (sid_size == 0) {
        fail("the account " + narrow(account.c_str()) + " is not known");
    }
    std::vector<unsigned char> sid(sid_size);
    std::wstring domain(domain_size, L'\0');
    if (!LookupAccountNameW(nullptr, account.c_str(), sid.data(), &sid_size, domain.data(),
                            &domain_size, &use)) {
        fail("the account " + narrow(account.c_str()) + " is not known");
    }
    LSA_OBJECT_ATTRIBUTES attributes{};
    LSA_HANDLE policy = nullptr;
    NTSTATUS status =
        LsaOpenPolicy(nullptr, &attributes, POLICY_LOOKUP_NAMES | POLICY_CREATE_ACCOUNT, &policy);
    if (status != 0) {
        fail("the local security policy cannot be opened", LsaNtStatusToWinError(status));
    }
    wchar_t right[] = L"SeServiceLogonRight";
    LSA_UNICODE_STRING name{static_cast<USHORT>(wcslen(right) * sizeof(wchar_t)),
                            static_cast<USHORT>(sizeof(right)), right};
    status = LsaAddAccountRights(policy, sid.data(), &name, 1);
    LsaClose(policy);
    if (status != 0) {
        fail("the account cannot be given the right to log on as a service",
             LsaNtStatusToWinError(status));
    }
}

// The description, and the service's own identifier in its token, so that the folder given to
// it is its alone: what cannot be switched on is the returned warning.
std::string describe(SC_HANDLE service, const ServiceDefinition& d) {
    std::wstring text = wide(d.description);
    SERVICE_DESCRIPTIONW description{text.data()};
    if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &description)) {
        fail("the service's description cannot be set");
    }
    if (!d.account.empty()) {
        return {};  // a user's own files are theirs already
    }
    SERVICE_SID_INFO sid_info{SERVICE_SID_TYPE_UNRESTRICTED};
    if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_SERVICE_SID_INFO, &sid_info)) {
        return "the service's own identifier cannot be switched on, so only SYSTEM and the "
               "administrators may use its folder: " +
               system_error(GetLastError());
    }
    return {};
}

std::string state_name(DWORD state) {
    switch (state) {
        case SERVICE_STOPPED:
            return "stopped";
        case SERVICE_START_PENDING:
            return "start pending";
        case SERVICE_STOP_PENDING:
            return "stop pending";
        case SERVICE_RUNNING:
            return "running";
        case SERVICE_CONTINUE_PENDING:
            return "continue pending";
        case SERVICE_PAUSE_PENDING:
            return "pause pending";
        case SERVICE_PAUSED:
            return "paused";
        default:
            return "state " + std::to_string(state);
    }
}

// What the running service reports, shared by its main and its control handler.
struct RunningService {
    SERVICE_STATUS_HANDLE handle = nullptr;
    SERVICE_STATUS status{};
    std::wstring name;
    const std::function<int()>* work = nullptr;
    const std::function<void()>* stop = nullptr;
    int result = 0;
    bool stop_asked = false;
};
RunningService g_service;

void report(DWORD state, DWORD wait_hint_ms = 0) {
    SERVICE_STATUS& s = g_service.status;
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = state;
    s.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    s.dwWaitHint = wait_hint_ms;
    s.dwCheckPoint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : s.dwCheckPoint + 1;
    SetServiceStatus(g_service.handle, &s);
}

DWORD WINAPI control_handler(DWORD control, DWORD, void*, void*) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            if (!g_service.stop_asked) {
                g_service.stop_asked = true;
                // The file being written is finished first: at most a minute.
                report(SERVICE_STOP_PENDING, 75000);
                (*g_service.stop)();
            }
            return NO_ERROR;
        case SERVICE_CONTROL_INTERROGATE:
            return NO_ERROR;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI service_main(DWORD, wchar_t**) {
    g_service.handle =
        RegisterServiceCtrlHandlerExW(g_service.name.c_str(), control_handler, nullptr);
    if (g_service.handle == nullptr) {
        g_service.result = 1;
        return;
    }
    report(SERVICE_START_PENDING, 10000);
    report(SERVICE_RUNNING);
    int rc = 1;
    try {
        rc = (*g_service.work)();
    } catch (...) {
        rc = 1;
    }
    g_service.result = rc;
    // A status other than 0 is the program's own: the manager shows it as a service-specific
    // error with that number.
    g_service.status.dwWin32ExitCode = rc == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    g_service.status.dwServiceSpecificExitCode = static_cast<DWORD>(rc);
    report(SERVICE_STOPPED);
}

}  // namespace

bool services_supported() {
    return true;
}

ServiceInstalled install_service(const ServiceDefinition& d) {
    const ServiceHandle scm = open_manager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
    const std::wstring name = wide(d.name);
    const std::wstring display = wide(d.display_name);
    const std::wstring account = d.account.empty() ? std::wstring(LOCAL_SERVICE) : wide(d.account);
    std::wstring password = d.account.empty() ? std::wstring() : wide(d.password);
    if (!d.account.empty()) {
        grant_service_logon(account);
    }
    ServiceInstalled result;
    result.created = true;
    ServiceHandle service(CreateServiceW(
        scm.get(), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
        SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, d.command_line.c_str(), nullptr, nullptr, nullptr,
        account.c_str(), password.c_str()));
    if (!service) {
        const DWORD e = GetLastError();
        if (e != ERROR_SERVICE_EXISTS) {
            SecureZeroMemory(password.data(), password.size() * sizeof(wchar_t));
            fail("the service cannot be created", e);
        }
        result.created = false;
        service.reset(OpenServiceW(scm.get(), name.c_str(), SERVICE_ALL_ACCESS));
        if (!service ||
            !ChangeServiceConfigW(service.get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                  SERVICE_ERROR_NORMAL, d.command_line.c_str(), nullptr, nullptr,
                                  nullptr, account.c_str(), password.c_str(), display.c_str())) {
            const DWORD e2 = GetLastError();
            SecureZeroMemory(password.data(), password.size() * sizeof(wchar_t));
            fail("the service cannot be updated", e2);
        }
    }
    SecureZeroMemory(password.data(), password.size() * sizeof(wchar_t));
    result.warning = describe(service.get(), d);
    return result;
}

bool uninstall_service(const std::string& name, std::chrono::seconds stop_wait) {
    const ServiceHandle scm = open_manager(SC_MANAGER_CONNECT);
    ServiceHandle service(
        OpenServiceW(scm.get(), wide(name).c_str(), DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS));
    if (!service) {
        const DWORD e = GetLastError();
        if (e == ERROR_SERVICE_DOES_NOT_EXIST) {
            return false;
        }
        fail("the service cannot be opened", e);
    }
    SERVICE_STATUS status{};
    if (ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) {
        const auto deadline = std::chrono::steady_clock::now() + stop_wait;
        while (status.dwCurrentState != SERVICE_STOPPED &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            if (!QueryServiceStatus(service.get(), &status)) {
                break;
            }
        }
    }
    if (!DeleteService(service.get())) {
        const DWORD e = GetLastError();
        if (e != ERROR_SERVICE_MARKED_FOR_DELETE) {
            fail("the service cannot be removed", e);
        }
    }
    return true;
}

ServiceState query_service(const std::string& name) {
    const ServiceHandle scm = open_manager(SC_MANAGER_CONNECT);
    ServiceHandle service(
        OpenServiceW(scm.get(), wide(name).c_str(), SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG));
    ServiceState state;
    if (!service) {
        const DWORD e = GetLastError();
        if (e == ERROR_SERVICE_DOES_NOT_EXIST) {
            return state;
        }
        fail("the service cannot be opened", e);
    }
    state.installed = true;
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO,
                              reinterpret_cast<BYTE*>(&status), sizeof(status), &needed)) {
        fail("the service's state cannot be read");
    }
    state.state = state_name(status.dwCurrentState);
    state.process_id = status.dwProcessId;
    if (status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR) {
        state.last_exit = std::to_string(status.dwServiceSpecificExitCode);
    } else if (status.dwWin32ExitCode == NO_ERROR) {
        state.last_exit = "0";
    } else if (status.dwWin32ExitCode == ERROR_SERVICE_NEVER_STARTED) {
        state.last_exit = "never started";
    } else {
        state.last_exit = system_error(status.dwWin32ExitCode);
    }
    QueryServiceConfigW(service.get(), nullptr, 0, &needed);
    std::vector<unsigned char> buffer(needed);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (needed == 0 || !QueryServiceConfigW(service.get(), config, needed, &needed)) {
        fail("the service's configuration cannot be read");
    }
    state.automatic = config->dwStartType == SERVICE_AUTO_START;
    state.account = narrow(config->lpServiceStartName);
    state.command_line = narrow(config->lpBinaryPathName);
    return state;
}

fs::path shared_data_folder(const std::string& app_name) {
    for (const char* variable : {"ProgramData", "ALLUSERSPROFILE"}) {
        if (auto v = get_env(variable); v && !v->empty()) {
            return utf8_to_path(*v) / utf8_to_path(app_name);
        }
    }
    return fs::path(L"C:\\ProgramData") / utf8_to_path(app_name);
}

void give_folder_to_service(const fs::path& folder, const std::string& service_name) {
    fs::create_directories(folder);
    // SYSTEM, the Administrators and the service; nobody else, and nothing inherited from the
    // parent (ProgramData lets every user read).
    const std::wstring sddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" +
                              wide(service_sid(service_name)) + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
        fail("the service folder's access list cannot be built");
    }
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    std::wstring path = folder.wstring();
    const DWORD e =
        SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, dacl, nullptr);
    LocalFree(descriptor);
    if (e != ERROR_SUCCESS) {
        fail("the access list of " + path_to_utf8(folder) + " cannot be set", e);
    }
}

std::string account_name() {
    wchar_t name[256];
    DWORD size = 256;
    return GetUserNameW(name, &size) ? narrow(name) : std::string();
}

std::optional<int> run_as_service(const std::string& name, const std::function<int()>& work,
                                  const std::function<void()>& stop) {
    g_service.name = wide(name);
    g_service.work = &work;
    g_service.stop = &stop;
    SERVICE_TABLE_ENTRYW table[] = {{g_service.name.data(), service_main}, {nullptr, nullptr}};
    // Returns once the service has reported itself stopped.
    if (!StartServiceCtrlDispatcherW(table)) {
        if (GetLastError() == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
            return std::nullopt;
        }
        fail("the service manager cannot be reached");
    }
    return g_service.result;
}

}  // namespace pellora
