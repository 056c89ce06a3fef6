/*
 * Stands between the code under test and the SSPI provider. The constructor copies the provider's
 * function table, puts wrappers into the copy and installs it; the destructor puts the former
 * table back. A wrapper counts its call, checks buffers or handles where there is something to
 * check, and then runs the test's script, if one is set, or the provider. Credentials, contexts
 * and buffers handed out are entered in sets and taken out when released, so Violations shows
 * misuse and Outstanding shows leaks. Scripts run without the lock held and may call the object's
 * methods.
 */
#include "ZSspiTestTable.h"

#include <atomic>
#include <cstdlib>
#include <sstream>

#define SCHANNEL_USE_BLACKLISTS
#include <subauth.h>
#include <wincrypt.h>
#include <schannel.h>

#include "zseam/ZSspiSeams.h"

namespace {

// The wrappers must have the exact signatures of the SSPI table, which leave no place for a
// pointer to the test object, so they find it here. There is room for one only: two tables must
// not be alive at the same time.
std::atomic<ZSspiTestTable*> installed{nullptr};
// The target name of the InitializeSecurityContextW call a script runs in.
thread_local SEC_WCHAR* scriptTarget = nullptr;

// Needs a live table, as Current gives null before the constructor has run and after the
// destructor.
ZSspiTestTable& Self()
{
    return *ZSspiTestTable::Current();
}

const SecurityFunctionTableW& Real()
{
    return Self().Provider();
}

std::string Describe(const SecBuffer& buffer)
{
    std::ostringstream text;
    text << "[type " << buffer.BufferType << ", " << buffer.cbBuffer << " bytes"
         << (buffer.pvBuffer != nullptr ? "" : ", no memory") << "]";
    return text.str();
}

// A buffer the library has just built: of the type asked for and, unless
// it carries bytes of the library's own, empty.
void CheckFresh(const char* function, const SecBuffer& buffer, unsigned long type, bool withData)
{
    // SSPI calls rewrite the types in the array they are given: after DecryptMessage, for example,
    // an entry passed in as SECBUFFER_EMPTY may have become SECBUFFER_EXTRA. A wrong type here
    // thus points to an array reused from an earlier call, and the size check below would add
    // nothing.
    if (buffer.BufferType != type) {
        Self().Violation(std::string(function) + ": buffer array not built afresh: " + Describe(buffer));
        return;
    }
    if (!withData && (buffer.cbBuffer != 0 || buffer.pvBuffer != nullptr))
        Self().Violation(std::string(function) + ": buffer not empty on input: " + Describe(buffer));
}

void CheckHandshakeBuffers(const char* function, SecBufferDesc* input, SecBufferDesc* output)
{
    // The provider reports input it did not consume by turning the second buffer into
    // SECBUFFER_EXTRA, so that buffer has to go in empty. Input may be null, as it is on a
    // client's first call.
    if (input != nullptr && input->cBuffers >= 2 && input->pBuffers[0].BufferType == SECBUFFER_TOKEN)
        CheckFresh(function, input->pBuffers[1], SECBUFFER_EMPTY, false);
    if (output == nullptr)
        return;
    // Leftover pointers matter because NoteOutputs, after the call, takes every non-null output
    // pointer for a new allocation; a stale one would be recorded as memory still to be freed.
    for (unsigned long i = 0; i < output->cBuffers; ++i) {
        const SecBuffer& buffer = output->pBuffers[i];
        if (buffer.pvBuffer != nullptr || buffer.cbBuffer != 0)
            Self().Violation(std::string(function) + ": output buffer not empty on input: " + Describe(buffer));
    }
}

// Runs whatever the status was, since a failed handshake step can still return a token, such as an
// alert to send, that the caller has to free.
void NoteOutputs(SecBufferDesc* output)
{
    if (output == nullptr)
        return;
    for (unsigned long i = 0; i < output->cBuffers; ++i) {
        if (output->pBuffers[i].pvBuffer != nullptr)
            Self().Allocated(output->pBuffers[i].pvBuffer);
    }
}

// A context is recorded once, on the call that creates it. In a handshake of two calls, the first
// passes no context and returns SEC_I_CONTINUE_NEEDED, so the new handle is entered; the second
// passes that handle and is skipped. Statuses outside the list, such as SEC_E_INCOMPLETE_MESSAGE,
// leave no context to delete.
void NoteNewContext(SECURITY_STATUS status, CtxtHandle* context, CtxtHandle* newContext)
{
    const bool made = status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED || status == SEC_I_COMPLETE_NEEDED
        || status == SEC_I_COMPLETE_AND_CONTINUE || status == SEC_I_INCOMPLETE_CREDENTIALS;
    if (context == nullptr && newContext != nullptr && made)
        Self().ContextMade(*newContext);
}

// Length is in bytes and the text need not end in a null, so the size is worked out: a Length of 6
// gives 3 characters.
std::wstring Text(const UNICODE_STRING& text)
{
    return std::wstring(text.Buffer, text.Length / sizeof(wchar_t));
}

// Copies everything it reports, because the structures and the arrays they point to belong to the
// caller and need not outlive the call. A version that matches neither layout leaves just the
// direction and the version filled in.
ZSspiTestTable::Credentials Describe(unsigned long use, const void* authData)
{
    ZSspiTestTable::Credentials request;
    request.inbound = use == SECPKG_CRED_INBOUND;
    if (authData == nullptr)
        return request;
    // Both credential structures begin with their version number, so it can be read before the
    // layout is known and then decides which cast is right.
    request.version = *static_cast<const unsigned long*>(authData);
    if (request.version == SCHANNEL_CRED_VERSION) {
        const auto* old = static_cast<const SCHANNEL_CRED*>(authData);
        request.flags = old->dwFlags;
        request.certificates = old->cCreds;
        request.enabledProtocols = old->grbitEnabledProtocols;
        request.minimumStrength = old->dwMinimumCipherStrength;
        request.algorithms.assign(old->palgSupportedAlgs, old->palgSupportedAlgs + old->cSupportedAlgs);
    } else if (request.version == SCH_CREDENTIALS_VERSION) {
        const auto* fresh = static_cast<const SCH_CREDENTIALS*>(authData);
        request.flags = fresh->dwFlags;
        request.certificates = fresh->cCreds;
        if (fresh->cTlsParameters > 0) {
            const TLS_PARAMETERS& parameters = fresh->pTlsParameters[0];
            request.disabledProtocols = parameters.grbitDisabledProtocols;
            for (DWORD i = 0; i < parameters.cDisabledCrypto; ++i) {
                const CRYPTO_SETTINGS& setting = parameters.pDisabledCrypto[i];
                request.disabledCiphers.push_back(Text(setting.strCngAlgId));
                // Chaining modes are taken from the first disabled entry alone, while cipher names
                // are collected from all entries of the first parameter set.
                if (i == 0) {
                    for (DWORD j = 0; j < setting.cChainingModes; ++j)
                        request.chainingModes.push_back(Text(setting.rgstrChainingModes[j]));
                }
            }
        }
    }
    return request;
}

SECURITY_STATUS SEC_ENTRY AcquireCredentials(SEC_WCHAR* principal, SEC_WCHAR* package, unsigned long use,
                                             void* logon, void* authData, SEC_GET_KEY_FN getKey, void* argument,
                                             CredHandle* credentials, TimeStamp* expiry)
{
    Self().Note("AcquireCredentialsHandleW");
    // Recorded before the provider is asked, so CredentialRequests also lists the requests that it
    // then refuses. The handle itself is entered only on success.
    Self().CredentialsAsked(Describe(use, authData));
    const SECURITY_STATUS status =
        Real().AcquireCredentialsHandleW(principal, package, use, logon, authData, getKey, argument, credentials, expiry);
    if (status == SEC_E_OK)
        Self().CredentialsMade(*credentials);
    return status;
}

SECURITY_STATUS SEC_ENTRY FreeCredentials(CredHandle* credentials)
{
    Self().Note("FreeCredentialsHandle");
    // The record is erased before the provider frees the handle. Afterwards the provider could
    // give the same value to another thread, and erasing then would remove the new handle's
    // record. DeleteContext and FreeBuffer keep the same order.
    if (!Self().CredentialsFreed(*credentials))
        Self().Violation("FreeCredentialsHandle of a handle the provider did not give");
    return Real().FreeCredentialsHandle(credentials);
}

SECURITY_STATUS SEC_ENTRY Initialize(CredHandle* credentials, CtxtHandle* context, SEC_WCHAR* target,
                                     unsigned long flags, unsigned long reserved, unsigned long representation,
                                     SecBufferDesc* input, unsigned long reserved2, CtxtHandle* newContext,
                                     SecBufferDesc* output, unsigned long* attributes, TimeStamp* expiry)
{
    Self().Note("InitializeSecurityContextW");
    CheckHandshakeBuffers("InitializeSecurityContextW", input, output);
    // The script is not given the target name, so it is kept here for PassInitialize. Being per
    // thread, it is not mixed up by handshakes running side by side, but PassInitialize has to be
    // called on the thread the script runs on.
    scriptTarget = target;
    const SECURITY_STATUS status = Self().initialize
        ? Self().initialize(credentials, context, input, flags, newContext, output, attributes)
        : Real().InitializeSecurityContextW(credentials, context, target, flags, reserved, representation, input,
                                            reserved2, newContext, output, attributes, expiry);
    NoteOutputs(output);
    NoteNewContext(status, context, newContext);
    return status;
}

SECURITY_STATUS SEC_ENTRY Accept(CredHandle* credentials, CtxtHandle* context, SecBufferDesc* input,
                                 unsigned long flags, unsigned long representation, CtxtHandle* newContext,
                                 SecBufferDesc* output, unsigned long* attributes, TimeStamp* expiry)
{
    Self().Note("AcceptSecurityContext");
    CheckHandshakeBuffers("AcceptSecurityContext", input, output);
    const SECURITY_STATUS status = Self().accept
        ? Self().accept(credentials, context, input, flags, newContext, output, attributes)
        : Real().AcceptSecurityContext(credentials, context, input, flags, representation, newContext, output,
                                       attributes, expiry);
    NoteOutputs(output);
    NoteNewContext(status, context, newContext);
    return status;
}

SECURITY_STATUS SEC_ENTRY DeleteContext(CtxtHandle* context)
{
    Self().Note("DeleteSecurityContext");
    if (!Self().ContextDeleted(*context))
        Self().Violation("DeleteSecurityContext of a context the provider did not make");
    // A handle from ScriptedContext means nothing to the provider and must not reach it. Its
    // deletion is still checked above, because NoteNewContext records scripted contexts like real
    // ones.
    if (Self().IsScripted(*context))
        return SEC_E_OK;
    return Real().DeleteSecurityContext(context);
}

SECURITY_STATUS SEC_ENTRY ApplyControl(CtxtHandle* context, SecBufferDesc* input)
{
    Self().Note("ApplyControlToken");
    return Self().applyControl ? Self().applyControl(context, input) : Real().ApplyControlToken(context, input);
}

SECURITY_STATUS SEC_ENTRY QueryContext(CtxtHandle* context, unsigned long attribute, void* buffer)
{
    Self().Note("QueryContextAttributesW");
    return Self().queryContext ? Self().queryContext(context, attribute, buffer)
                               : Real().QueryContextAttributesW(context, attribute, buffer);
}

SECURITY_STATUS SEC_ENTRY QueryCredentials(CredHandle* credentials, unsigned long attribute, void* buffer)
{
    Self().Note("QueryCredentialsAttributesW");
    const SECURITY_STATUS status = Self().queryCredentials
        ? Self().queryCredentials(credentials, attribute, buffer)
        : Real().QueryCredentialsAttributesW(credentials, attribute, buffer);
    // The algorithm list is memory the caller must return through FreeContextBuffer, so it is
    // tracked like a handshake token. A script that fills in the list has to take it from
    // AllocateAsProvider, or FreeBuffer would pass foreign memory to the provider.
    if (status == SEC_E_OK && attribute == SECPKG_ATTR_SUPPORTED_ALGS) {
        auto* algorithms = static_cast<SecPkgCred_SupportedAlgs*>(buffer);
        if (algorithms->palgSupportedAlgs != nullptr)
            Self().Allocated(algorithms->palgSupportedAlgs);
    }
    return status;
}

SECURITY_STATUS SEC_ENTRY FreeBuffer(void* buffer)
{
    Self().Note("FreeContextBuffer");
    if (!Self().Freed(buffer))
        Self().Violation("FreeContextBuffer of memory the provider did not allocate (or freed twice)");
    // Two sets are involved: the one Freed consults holds whatever was handed out and is still to
    // be freed, while Owns tells whether the memory came from AllocateAsProvider and so belongs to
    // std::free instead of the provider.
    if (Self().Owns(buffer)) {
        Self().FreeOwn(buffer);
        return SEC_E_OK;
    }
    return Real().FreeContextBuffer(buffer);
}

SECURITY_STATUS SEC_ENTRY Encrypt(CtxtHandle* context, unsigned long quality, SecBufferDesc* message,
                                  unsigned long sequence)
{
    Self().Note("EncryptMessage");
    // The expected order is header, data, trailer and an empty buffer. The first three point to
    // the caller's memory and are checked by type only. A violation is recorded, but the call
    // still goes through.
    if (message == nullptr || message->cBuffers != 4) {
        Self().Violation("EncryptMessage without its four buffers");
    } else {
        CheckFresh("EncryptMessage", message->pBuffers[0], SECBUFFER_STREAM_HEADER, true);
        CheckFresh("EncryptMessage", message->pBuffers[1], SECBUFFER_DATA, true);
        CheckFresh("EncryptMessage", message->pBuffers[2], SECBUFFER_STREAM_TRAILER, true);
        CheckFresh("EncryptMessage", message->pBuffers[3], SECBUFFER_EMPTY, false);
        if (message->pBuffers[1].cbBuffer == 0)
            Self().Violation("EncryptMessage of an empty message");
    }
    return Self().encrypt ? Self().encrypt(context, message)
                          : Real().EncryptMessage(context, quality, message, sequence);
}

SECURITY_STATUS SEC_ENTRY Decrypt(CtxtHandle* context, SecBufferDesc* message, unsigned long sequence,
                                  unsigned long* quality)
{
    Self().Note("DecryptMessage");
    if (message == nullptr || message->cBuffers < 1) {
        Self().Violation("DecryptMessage without buffers");
        return SEC_E_INVALID_TOKEN;
    }
    const SecBuffer& data = message->pBuffers[0];
    CheckFresh("DecryptMessage", data, SECBUFFER_DATA, true);
    for (unsigned long i = 1; i < message->cBuffers; ++i)
        CheckFresh("DecryptMessage", message->pBuffers[i], SECBUFFER_EMPTY, false);
    // Unlike in Encrypt, the call stops here and does not reach the script or the provider. The
    // status is the one given for a record that has not fully arrived, so the caller sees a
    // request for more data.
    if (data.cbBuffer == 0 || data.pvBuffer == nullptr) {
        // Wine's provider would crash here.
        Self().Violation("DecryptMessage on empty data");
        return SEC_E_INCOMPLETE_MESSAGE;
    }
    return Self().decrypt ? Self().decrypt(context, message) : Real().DecryptMessage(context, message, sequence, quality);
}

}

ZSspiTestTable::ZSspiTestTable()
    : provider(static_cast<const Table*>(ZLoadedSspiFunctionTable()))
{
    // The wrappers go into a copy and the provider's own table stays as it was, so PassInitialize
    // and PassAccept, which call through it, reach the provider and do not come back to the
    // wrappers.
    table = *provider;
    table.AcquireCredentialsHandleW = &AcquireCredentials;
    table.FreeCredentialsHandle = &FreeCredentials;
    table.InitializeSecurityContextW = &Initialize;
    table.AcceptSecurityContext = &Accept;
    table.DeleteSecurityContext = &DeleteContext;
    table.ApplyControlToken = &ApplyControl;
    table.QueryContextAttributesW = &QueryContext;
    table.QueryCredentialsAttributesW = &QueryCredentials;
    table.FreeContextBuffer = &FreeBuffer;
    table.EncryptMessage = &Encrypt;
    table.DecryptMessage = &Decrypt;
    // Set before the table goes in, because a call may arrive as soon as it is installed and the
    // wrapper would need the object at once. The destructor undoes the two steps in reverse.
    installed.store(this);
    previous = ZSetSspiFunctionTable(&table);
}

ZSspiTestTable::~ZSspiTestTable()
{
    ZSetSspiFunctionTable(previous);
    installed.store(nullptr);
    // Frees script buffers that were never returned through FreeContextBuffer, so pointers to them
    // end with this object.
    for (void* buffer : own)
        std::free(buffer);
}

// Lets a script run the real call and change what goes in or comes out. It records nothing itself:
// the Initialize wrapper, which is still running, notes the outputs and the new context once the
// script returns, so nothing is entered twice.
SECURITY_STATUS ZSspiTestTable::PassInitialize(CredHandle* credentials, CtxtHandle* context, SecBufferDesc* input,
                                               unsigned long flags, CtxtHandle* newContext, SecBufferDesc* output,
                                               unsigned long* attributes)
{
    TimeStamp expiry{};
    return provider->InitializeSecurityContextW(credentials, context, scriptTarget, flags, 0, 0, input, 0, newContext,
                                                output, attributes, &expiry);
}

SECURITY_STATUS ZSspiTestTable::PassAccept(CredHandle* credentials, CtxtHandle* context, SecBufferDesc* input,
                                           unsigned long flags, CtxtHandle* newContext, SecBufferDesc* output,
                                           unsigned long* attributes)
{
    TimeStamp expiry{};
    return provider->AcceptSecurityContext(credentials, context, input, flags, 0, newContext, output, attributes,
                                           &expiry);
}

ZSspiTestTable* ZSspiTestTable::Current()
{
    return installed.load();
}

std::vector<std::string> ZSspiTestTable::Violations()
{
    std::lock_guard hold(lock);
    return violations;
}

// Gives one line for each kind that has something left, such as "2 context(s) never deleted"; an
// empty result means that everything recorded was given back. Ask after the code under test has
// let go of its handles and buffers.
std::vector<std::string> ZSspiTestTable::Outstanding()
{
    std::lock_guard hold(lock);
    std::vector<std::string> left;
    if (!buffers.empty())
        left.push_back(std::to_string(buffers.size()) + " provider buffer(s) never freed");
    if (!contexts.empty())
        left.push_back(std::to_string(contexts.size()) + " context(s) never deleted");
    if (!credentials.empty())
        left.push_back(std::to_string(credentials.size()) + " credentials handle(s) never freed");
    return left;
}

std::size_t ZSspiTestTable::Calls(const std::string& function)
{
    std::lock_guard hold(lock);
    // Looked up with find, so that asking about a function never called gives 0 without adding an
    // entry. The name must be spelled as the wrapper passes it to Note, for example
    // "EncryptMessage".
    const auto found = calls.find(function);
    return found != calls.end() ? found->second : 0;
}

std::vector<ZSspiTestTable::Credentials> ZSspiTestTable::CredentialRequests()
{
    std::lock_guard hold(lock);
    return requests;
}

// A size of 0 becomes 1 because malloc(0) may return null, which NoteOutputs would not count as a
// buffer. The memory counts as outstanding only once a call has handed it out.
void* ZSspiTestTable::AllocateAsProvider(std::size_t bytes)
{
    void* buffer = std::malloc(bytes != 0 ? bytes : 1);
    std::lock_guard hold(lock);
    own.insert(buffer);
    return buffer;
}

// Both halves carry the same number, and the counter moves on under the lock, so no two calls
// share a handle: with the counter at 7 the handle is {7, 7} and the next one {8, 8}.
CtxtHandle ZSspiTestTable::ScriptedContext()
{
    std::lock_guard hold(lock);
    const CtxtHandle handle = {nextScripted, nextScripted};
    ++nextScripted;
    scripted.insert({handle.dwLower, handle.dwUpper});
    return handle;
}

bool ZSspiTestTable::IsScripted(const CtxtHandle& handle)
{
    std::lock_guard hold(lock);
    return scripted.count({handle.dwLower, handle.dwUpper}) == 1;
}

bool ZSspiTestTable::BuffersOutstanding()
{
    std::lock_guard hold(lock);
    return !buffers.empty();
}

void ZSspiTestTable::Note(const std::string& function)
{
    std::lock_guard hold(lock);
    ++calls[function];
}

void ZSspiTestTable::Violation(const std::string& text)
{
    std::lock_guard hold(lock);
    violations.push_back(text);
}

void ZSspiTestTable::Allocated(void* buffer)
{
    std::lock_guard hold(lock);
    buffers.insert(buffer);
}

// False means the pointer was not outstanding: it was never recorded, or an earlier call has
// already taken it out.
bool ZSspiTestTable::Freed(void* buffer)
{
    std::lock_guard hold(lock);
    return buffers.erase(buffer) == 1;
}

void ZSspiTestTable::ContextMade(const CtxtHandle& handle)
{
    std::lock_guard hold(lock);
    contexts.insert({handle.dwLower, handle.dwUpper});
}

bool ZSspiTestTable::ContextDeleted(const CtxtHandle& handle)
{
    std::lock_guard hold(lock);
    return contexts.erase({handle.dwLower, handle.dwUpper}) == 1;
}

void ZSspiTestTable::CredentialsAsked(const Credentials& request)
{
    std::lock_guard hold(lock);
    requests.push_back(request);
}

void ZSspiTestTable::CredentialsMade(const CredHandle& handle)
{
    std::lock_guard hold(lock);
    credentials.insert({handle.dwLower, handle.dwUpper});
}

bool ZSspiTestTable::CredentialsFreed(const CredHandle& handle)
{
    std::lock_guard hold(lock);
    return credentials.erase({handle.dwLower, handle.dwUpper}) == 1;
}

bool ZSspiTestTable::Owns(void* buffer)
{
    std::lock_guard hold(lock);
    return own.count(buffer) == 1;
}

void ZSspiTestTable::FreeOwn(void* buffer)
{
    {
        std::lock_guard hold(lock);
        // Erased before the memory is freed, because malloc may then give the same address to an
        // AllocateAsProvider call on another thread, whose fresh entry a later erase would remove.
        own.erase(buffer);
    }
    std::free(buffer);
}
