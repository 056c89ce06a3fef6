#pragma once

#define SECURITY_WIN32
#include <windows.h>
#include <sspi.h>

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// The provider function table of the library replaced for a test: every
// call goes on to the provider's own table, and what the library hands
// the provider is checked on the way:
// - DecryptMessage never gets empty data (Wine's provider crashes on it),
//   EncryptMessage never gets an empty message;
// - every buffer array is built afresh for its call (the provider rewrites
//   buffer types and sizes, so a reused array carries its last answers);
// - every buffer the provider allocated is given back, every context it
//   made deleted and every credentials handle freed.
// Scripts replace single calls to return what the provider under test
// cannot produce; a script may still call the provider itself.
//
// One table is installed at a time, for the object's life; the library's
// calls may come from any thread.
class ZSspiTestTable {
public:
    using Table = SecurityFunctionTableW;

    ZSspiTestTable();
    ~ZSspiTestTable();
    ZSspiTestTable(const ZSspiTestTable&) = delete;
    ZSspiTestTable& operator=(const ZSspiTestTable&) = delete;

    // The provider's own table.
    const Table& Provider() const { return *provider; }

    // Broken rules, one line each.
    std::vector<std::string> Violations();
    // What the provider gave out and the library has not given back:
    // buffers, contexts and credentials.
    std::vector<std::string> Outstanding();
    // How often the library called the function named (as in the table,
    // e.g. "DecryptMessage").
    std::size_t Calls(const std::string& function);
    // What the library asked AcquireCredentialsHandleW for, call by call.
    struct Credentials {
        // 4 SCHANNEL_CRED, 5 SCH_CREDENTIALS.
        unsigned long version = 0;
        bool inbound = false;
        unsigned long flags = 0;
        unsigned long certificates = 0;
        // The old form's.
        unsigned long enabledProtocols = 0;
        unsigned long minimumStrength = 0;
        std::vector<unsigned> algorithms;
        // The new form's.
        unsigned long disabledProtocols = 0;
        std::vector<std::wstring> disabledCiphers;
        std::vector<std::wstring> chainingModes;
    };
    std::vector<Credentials> CredentialRequests();

    // Scripts: when set, the call goes to the script instead of the
    // provider (the checks are made all the same). Each is called with the
    // lock of the table released.
    std::function<SECURITY_STATUS(CtxtHandle* context, SecBufferDesc* message)> decrypt;
    std::function<SECURITY_STATUS(CtxtHandle* context, SecBufferDesc* message)> encrypt;
    std::function<SECURITY_STATUS(CredHandle* credentials, CtxtHandle* context, SecBufferDesc* input,
                                  unsigned long flags, CtxtHandle* newContext, SecBufferDesc* output,
                                  unsigned long* attributes)>
        initialize;
    std::function<SECURITY_STATUS(CredHandle* credentials, CtxtHandle* context, SecBufferDesc* input,
                                  unsigned long flags, CtxtHandle* newContext, SecBufferDesc* output,
                                  unsigned long* attributes)>
        accept;
    std::function<SECURITY_STATUS(CtxtHandle* context, unsigned long attribute, void* buffer)> queryContext;
    std::function<SECURITY_STATUS(CredHandle* credentials, unsigned long attribute, void* buffer)>
        queryCredentials;
    std::function<SECURITY_STATUS(CtxtHandle* context, SecBufferDesc* input)> applyControl;

    // For scripts of the handshake calls: the provider's own answer to the
    // call (with the target name the library gave it).
    SECURITY_STATUS PassInitialize(CredHandle* credentials, CtxtHandle* context, SecBufferDesc* input,
                                   unsigned long flags, CtxtHandle* newContext, SecBufferDesc* output,
                                   unsigned long* attributes);
    SECURITY_STATUS PassAccept(CredHandle* credentials, CtxtHandle* context, SecBufferDesc* input,
                               unsigned long flags, CtxtHandle* newContext, SecBufferDesc* output,
                               unsigned long* attributes);

    // For scripts that hand out buffers of their own as if the provider
    // had allocated them: FreeContextBuffer then frees them here.
    void* AllocateAsProvider(std::size_t bytes);
    // For scripts that make a context of their own: a handle the provider
    // never sees (DeleteSecurityContext of it is not passed on).
    CtxtHandle ScriptedContext();
    // Whether a buffer the provider allocated is still out.
    bool BuffersOutstanding();

    // The table in use as a provider call target for the static entries.
    static ZSspiTestTable* Current();

    // Bookkeeping the static entries use.
    void Note(const std::string& function);
    void Violation(const std::string& text);
    void Allocated(void* buffer);
    bool Freed(void* buffer);
    void ContextMade(const CtxtHandle& handle);
    bool ContextDeleted(const CtxtHandle& handle);
    bool IsScripted(const CtxtHandle& handle);
    void CredentialsAsked(const Credentials& request);
    void CredentialsMade(const CredHandle& handle);
    bool CredentialsFreed(const CredHandle& handle);
    bool Owns(void* buffer);
    void FreeOwn(void* buffer);

private:
    using HandleKey = std::pair<ULONG_PTR, ULONG_PTR>;

    const Table* provider;
    const SecurityFunctionTableW* previous;
    Table table{};
    std::mutex lock;
    std::vector<std::string> violations;
    std::map<std::string, std::size_t> calls;
    std::set<void*> buffers;
    std::set<void*> own;
    std::set<HandleKey> contexts;
    std::set<HandleKey> scripted;
    ULONG_PTR nextScripted = 0x5C000000;
    std::set<HandleKey> credentials;
    std::vector<Credentials> requests;
};
