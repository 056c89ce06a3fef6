/*
 * Finds out what kind of place a certificate argument names, loads the certificate from there and
 * obtains the password for it. SourceOf decides by prefix and file ending, and LoadCertificate
 * follows that choice: plain certificate files go to the library's factory function, while system
 * stores and key files go through Load on a newly created object. The password matters only on the
 * second path. A failure to load is described in the result's record, filled either by the library
 * or by RecordNotLoaded.
 */
#include "support/Certificates.h"

#include <windows.h>
#include <wincrypt.h>

#include <cstring>
#include <string_view>

#include "support/Files.h"
#include "support/Output.h"
#include "zutils/ZBasicBuffer.h"
#include "zutils/ZCapiHandles.h"
#include "zutils/ZCertificateContextBase.h"
#include "zutils/ZCertificateFactory.h"
#include "zutils/ZStatusCodes.h"
#include "zutils/ZUtf8.h"

namespace tool {

namespace {

// Far above any password file.
constexpr std::size_t fileLimit = 1 << 20;

bool EndsWithNoCase(const std::string& text, std::string_view ending)
{
    // Keeps the subtraction below from wrapping when the text is shorter than the ending.
    if (text.size() < ending.size())
        return false;
    return CompareStringOrdinal(Wide(text.substr(text.size() - ending.size())).c_str(), -1,
                                Wide(ending).c_str(), -1, TRUE) == CSTR_EQUAL;
}

// The record a failed load reports, in the library's words: the SPEC
// argument and the cause's text.
void RecordNotLoaded(ZReportMessageParams& record, const std::string& spec, std::uint32_t cause)
{
    ZReportMessageParams causeRecord(cause, ZLibraryModule());
    record.Reset(ZUTILS_E_CERTIFICATE_NOT_LOADED);
    // The order of the inserts matters: the argument is the first, the cause's text the second.
    record.AddInsert(Wide(spec));
    record.AddInsert(causeRecord.GetMessageSingleLineTrimmed());
}

bool LoadCertificateFile(const std::string& path, std::uint32_t kind, LoadedCertificate& out)
{
    ZCertificateBase* made = nullptr;
    if (CreateCertificateFromFile(kind, Wide(path).c_str(), &made, &out.record) != 0)
        return false;
    // The reference returned in made already belongs to this caller, so it is adopted without
    // adding another.
    out.certificate = ZRef<ZCertificateBase>(made, ZAdopt);
    return true;
}

// The store of "capi::STORE::NAME", or empty for any other form (which the
// library takes as a file name).
std::wstring StoreNameOf(const std::string& spec)
{
    // Skips the six characters of "capi::". For "capi::MY::Test" the rest is "MY::Test", the
    // separator is found at 2 and the result is "MY".
    std::wstring rest = Wide(spec.substr(6));
    const std::size_t end = rest.find(L"::");
    // Both a missing separator and a second one, as in "capi::MY::A::B", give the empty result.
    if (end == std::wstring::npos || rest.find(L"::", end + 2) != std::wstring::npos)
        return {};
    rest.resize(end);
    return rest;
}

// 0 when the user's system store exists. Opening a system store by name
// creates a missing one; a mistyped name is refused here instead, before
// anything is created.
std::uint32_t CheckStoreExists(const std::wstring& store)
{
    const ZCertStore opened(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                          CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG |
                                              CERT_STORE_READONLY_FLAG,
                                          store.c_str()));
    // The error code is read before opened is destroyed, so closing the handle can't change it.
    return opened ? 0 : GetLastError();
}

}  // namespace

CertificateSource SourceOf(const std::string& spec)
{
    // A bare "capi::" with nothing after it doesn't count as a store and falls through to a
    // certificate file.
    if (spec.size() > 6 && CompareStringOrdinal(Wide(spec.substr(0, 6)).c_str(), -1, L"capi::", -1, TRUE) == CSTR_EQUAL)
        return CertificateSource::SystemStore;
    if (EndsWithNoCase(spec, ".pfx") || EndsWithNoCase(spec, ".p12"))
        return CertificateSource::KeyFile;
    return CertificateSource::CertificateFile;
}

const char* SourceName(CertificateSource source)
{
    switch (source) {
    case CertificateSource::SystemStore:
        return "system store";
    case CertificateSource::KeyFile:
        return "key file";
    case CertificateSource::CertificateFile:
        break;
    }
    return "certificate file";
}

std::uint32_t ObtainPassword(PasswordOptions& options, ZUnicodeString& out, std::string& what)
{
    // Marked sensitive before any password characters are stored in it.
    out.SetSensitive(Str::Sensitive);
    out.Empty();
    if (!options.text.empty()) {
        ZDecodeUTF8(out, options.text.data(), options.text.size(), nullptr);
        // Wiped before clear, which only sets the length to zero and would leave the characters in
        // memory.
        SecureZeroMemory(options.text.data(), options.text.size());
        options.text.clear();
        return 0;
    }
    if (!options.file.empty()) {
        // Set ahead of the read, so it is filled on success too; it has meaning only when the
        // returned code is not 0.
        what = "cannot read the password file " + options.file;
        ZBasicBuffer secret(std::size_t{0}, true);
        if (const std::uint32_t error = ReadWholeFile(options.file, secret, fileLimit); error != 0)
            return error;
        const char* bytes = reinterpret_cast<const char*>(secret.GetData());
        std::size_t length = secret.GetDataLength();
        // A UTF-8 byte order mark at the start of the file would otherwise become part of the
        // password.
        if (length >= 3 && std::memcmp(bytes, "\xEF\xBB\xBF", 3) == 0) {
            bytes += 3;
            length -= 3;
        }
        // The first line; its line break is not part of the password.
        const void* lineEnd = std::memchr(bytes, '\n', length);
        if (lineEnd != nullptr)
            length = static_cast<std::size_t>(static_cast<const char*>(lineEnd) - bytes);
        // Handles Windows line breaks: "abc\r\n" is cut to 4 bytes at the line feed and to 3 here.
        if (length > 0 && bytes[length - 1] == '\r')
            --length;
        return ZDecodeUTF8(out, bytes, length, nullptr);
    }
    const DWORD size = GetEnvironmentVariableW(L"ZUTILS_PASSWORD", nullptr, 0);
    // The size counts the terminating null: 0 means the variable is unset, 1 that it is empty, and
    // "abc" gives 4. In the first two cases the password stays empty.
    if (size > 1) {
        const DWORD length = GetEnvironmentVariableW(L"ZUTILS_PASSWORD", out.GetBuffer(size), size);
        // A successful call returns the length without the null, so it is below size. A larger
        // value means the variable grew between the two calls, and the password is then left
        // empty.
        out.ReleaseBuffer(length < size ? length : 0);
    }
    return 0;
}

bool LoadCertificate(const std::string& spec, const ZUnicodeString& password, LoadedCertificate& out,
                     std::uint32_t kind)
{
    out.source = SourceOf(spec);
    if (out.source == CertificateSource::CertificateFile)
        return LoadCertificateFile(spec, kind, out);
    if (out.source == CertificateSource::SystemStore) {
        const std::wstring store = StoreNameOf(spec);
        // An empty name means the argument doesn't have the store form; the check is skipped and
        // Load gets the argument as it is.
        if (const std::uint32_t error = store.empty() ? 0 : CheckStoreExists(store); error != 0) {
            RecordNotLoaded(out.record, spec, error);
            return false;
        }
    }
    ZCertificateBase* made = nullptr;
    if (const std::uint32_t error = CreateCertificate(kind, nullptr, &made); error != 0) {
        RecordNotLoaded(out.record, spec, error);
        return false;
    }
    out.certificate = ZRef<ZCertificateBase>(made, ZAdopt);
    if (out.certificate->Load(Wide(spec).c_str(), password, &out.record))
        return true;
    // A failed load leaves no certificate object in out, only the record.
    out.certificate.reset();
    return false;
}

}  // namespace tool
