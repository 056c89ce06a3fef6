/*
 * Gives each owned OpenSSL handle its release call and wraps reference counting, so that a Share
 * function returns an owner for exactly the reference it took. The error helpers work on OpenSSL's
 * error queue, which belongs to the calling thread. Calls go through the installed table: the
 * Close functions test their entry for null, while the Share and error functions need the table to
 * be set.
 */
#include "zutils/ZOpenSslHandles.h"

#include "openssl/ZOpenSsl.h"

namespace {

// An object that outlives the table (a static one freed after the program
// cleared it) is left to the process's end rather than freed through null.
template <class Free, class Handle>
void FreeWith(Free ZOpenSslFunctions::*member, Handle handle) noexcept
{
    Free free = ZOpenSsl().*member;
    if (free != nullptr)
        free(handle);
}

}

void ZOwnedSslTraits::Close(Handle handle) noexcept
{
    FreeWith(&ZOpenSslFunctions::SSL_free, handle);
}

void ZOwnedSslCtxTraits::Close(Handle handle) noexcept
{
    FreeWith(&ZOpenSslFunctions::SSL_CTX_free, handle);
}

void ZOwnedSslSessionTraits::Close(Handle handle) noexcept
{
    FreeWith(&ZOpenSslFunctions::SSL_SESSION_free, handle);
}

void ZOwnedBioTraits::Close(Handle handle) noexcept
{
    FreeWith(&ZOpenSslFunctions::BIO_free, handle);
}

void ZOwnedX509Traits::Close(Handle handle) noexcept
{
    FreeWith(&ZOpenSslFunctions::X509_free, handle);
}

void ZOwnedEvpPkeyTraits::Close(Handle handle) noexcept
{
    FreeWith(&ZOpenSslFunctions::EVP_PKEY_free, handle);
}

void ZOwnedPkcs12Traits::Close(Handle handle) noexcept
{
    FreeWith(&ZOpenSslFunctions::PKCS12_free, handle);
}

void ZOwnedX509ReqTraits::Close(Handle handle) noexcept
{
    FreeWith(&ZOpenSslFunctions::X509_REQ_free, handle);
}

namespace {

// OPENSSL_sk_pop_free passes elements as void*, so this adapter gives X509_free its real parameter
// type instead of calling it through a cast function pointer.
void FreeX509(void* certificate)
{
    ZOpenSsl().X509_free(static_cast<X509*>(certificate));
}

}

void ZOwnedX509StackTraits::Close(Handle handle) noexcept
{
    if (ZOpenSsl().OPENSSL_sk_pop_free != nullptr)
        ZOpenSsl().OPENSSL_sk_pop_free(reinterpret_cast<OPENSSL_STACK*>(handle), FreeX509);
}

std::string ZOpenSslErrorText(unsigned long error)
{
    char text[2048] = {};
    ZOpenSsl().ERR_error_string_n(error, text, sizeof text);
    return text;
}

void ZClearOpenSslErrors()
{
    if (ZOpenSsl().ERR_peek_error() != 0)
        ZOpenSsl().ERR_clear_error();
}

// Only the earliest queued error is returned and described; the rest are dropped with it. The
// result is 0 with empty text when the queue was empty.
unsigned long ZTakeOpenSslError(std::string& text)
{
    const unsigned long error = ZOpenSsl().ERR_get_error();
    ZOpenSsl().ERR_clear_error();
    text = error != 0 ? ZOpenSslErrorText(error) : std::string();
    return error;
}

ZOwnedX509 ZShareX509(X509* certificate)
{
    // A reference that could not be taken must not be released later, so failure gives an empty
    // owner, as null does. The other Share functions work the same way.
    if (certificate != nullptr && ZOpenSsl().X509_up_ref(certificate) != 1)
        certificate = nullptr;
    return ZOwnedX509(certificate);
}

ZOwnedEvpPkey ZShareEvpPkey(EVP_PKEY* key)
{
    if (key != nullptr && ZOpenSsl().EVP_PKEY_up_ref(key) != 1)
        key = nullptr;
    return ZOwnedEvpPkey(key);
}

ZOwnedSslCtx ZShareSslCtx(SSL_CTX* context)
{
    if (context != nullptr && ZOpenSsl().SSL_CTX_up_ref(context) != 1)
        context = nullptr;
    return ZOwnedSslCtx(context);
}

ZOwnedSslSession ZShareSslSession(SSL_SESSION* session)
{
    if (session != nullptr && ZOpenSsl().SSL_SESSION_up_ref(session) != 1)
        session = nullptr;
    return ZOwnedSslSession(session);
}
