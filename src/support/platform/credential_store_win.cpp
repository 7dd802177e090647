// Windows Credential Manager back end: generic credentials named "{service}:{account}".
#define WIN32_LEAN_AND_MEAN
// windows.h first: the other Windows headers rely on its types.
#include <windows.h>

#include <wincred.h>

#include <string>
#include <vector>

#include "support/platform/credential_store.h"

namespace pellora {

namespace {

// Converts in two passes: the first call only measures, the second fills a string of exactly that
// size. Passing the length explicitly keeps the terminator out of the count. Empty input returns
// early because MultiByteToWideChar treats a length of 0 as an error.
std::wstring widen(const std::string& utf8) {
    if (utf8.empty()) {
        return {};
    }
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

// Takes a length because a credential blob carries no terminator to stop at.
std::string narrow(const wchar_t* text, std::size_t length) {
    if (length == 0) {
        return {};
    }
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0,
                                      nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), n, nullptr,
                        nullptr);
    return out;
}

std::string system_message(DWORD code) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in `buffer`, hence
    // the cast and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 as they are,
    // since no arguments are supplied.
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    // A code without system text still gives a message: 1234 becomes "error 1234".
    std::string message = n > 0 ? narrow(buffer, n) : "error " + std::to_string(code);
    if (buffer != nullptr) {
        LocalFree(buffer);
    }
    // System messages usually end in "\r\n", which would break up the exception text.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
        message.pop_back();
    }
    return message;
}

// Reading, writing and removing must all build the name here, or they would miss each other's
// entries.
std::wstring target_name(const std::string& service, const std::string& account) {
    return widen(service + ":" + account);
}

class CredentialManagerStore final : public CredentialStore {
  public:
    std::optional<std::string> read(const std::string& service,
                                    const std::string& account) override {
        PCREDENTIALW credential = nullptr;
        const std::wstring target = target_name(service, account);
        if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
            // Fetched straight away, since a later API call may overwrite the thread's last error.
            const DWORD code = GetLastError();
            if (code == ERROR_NOT_FOUND) {
                return std::nullopt;
            }
            throw CredentialStoreError(system_message(code));
        }
        // The secret is kept as UTF-16, as other Windows tools expect.
        const auto* chars = reinterpret_cast<const wchar_t*>(credential->CredentialBlob);
        // The blob size counts bytes: 12 bytes are 6 UTF-16 units.
        std::string secret = narrow(chars, credential->CredentialBlobSize / sizeof(wchar_t));
        // Wiped before CredFree, while the memory still belongs to this call.
        SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
        CredFree(credential);
        return secret;
    }

    void write(const std::string& service, const std::string& account,
               const std::string& secret) override {
        // These strings are not const because CREDENTIALW takes mutable pointers; they must
        // outlive CredWriteW, as the structure only points into them.
        std::wstring target = target_name(service, account);
        std::wstring user = widen(account);
        std::wstring blob = widen(secret);
        CREDENTIALW credential{};
        credential.Type = CRED_TYPE_GENERIC;
        credential.TargetName = target.data();
        credential.UserName = user.data();
        // In bytes and without a terminator, matching the division in read: "abc" gives 6.
        credential.CredentialBlobSize = static_cast<DWORD>(blob.size() * sizeof(wchar_t));
        credential.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
        // Keeps the entry for the user's later logon sessions on this computer.
        credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
        const BOOL ok = CredWriteW(&credential, 0);
        // Saved before the wipe and meaningful only when the write failed; the wipe comes before
        // the throw so that it runs on both paths.
        const DWORD code = GetLastError();
        SecureZeroMemory(blob.data(), blob.size() * sizeof(wchar_t));
        if (!ok) {
            throw CredentialStoreError(system_message(code));
        }
    }

    void remove(const std::string& service, const std::string& account) override {
        const std::wstring target = target_name(service, account);
        if (!CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) {
            const DWORD code = GetLastError();
            if (code != ERROR_NOT_FOUND) {
                throw CredentialStoreError(system_message(code));
            }
        }
    }
};

}  // namespace

std::unique_ptr<CredentialStore> make_system_credential_store() {
    return std::make_unique<CredentialManagerStore>();
}

}  // namespace pellora
