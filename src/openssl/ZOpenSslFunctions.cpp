/*
 * Keeps the process's one table of OpenSSL entry points. A program installs it with
 * ZSetOpenSslFunctions, which checks it against the flags claimed for it; ZOpenSsl then hands out
 * a reference to it, and ZIsOpenSslAvailable tells whether both libraries were claimed.
 */
#include "zutils/ZOpenSslFunctions.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <type_traits>

#include "openssl/ZOpenSsl.h"

// Each member has exactly the type of the OpenSSL function it names.
#define ZUTILS_OPENSSL_CHECK(library, result, name, parameters)                                    \
    static_assert(std::is_same_v<decltype(&::name), decltype(ZOpenSslFunctions::name)>, #name);
ZUTILS_OPENSSL_FUNCTIONS(ZUTILS_OPENSSL_CHECK)
#undef ZUTILS_OPENSSL_CHECK

namespace {

ZOpenSslFunctions installed;
std::atomic<std::uint32_t> installedFlags{0};

enum class Library { Ssl, Crypto };

// The flags whose library has every entry of table.
std::uint32_t CompleteLibraries(const ZOpenSslFunctions& table)
{
    // The conditional in the macro picks which of these two to clear, so a null entry spoils only
    // its own library.
    bool ssl = true;
    bool crypto = true;
#define ZUTILS_OPENSSL_PRESENT(library, result, name, parameters)                                  \
    if (table.name == nullptr)                                                                     \
        (Library::library == Library::Ssl ? ssl : crypto) = false;
    ZUTILS_OPENSSL_FUNCTIONS(ZUTILS_OPENSSL_PRESENT)
#undef ZUTILS_OPENSSL_PRESENT
    return (crypto ? ZOpenSslFlags::Crypto : 0) | (ssl ? ZOpenSslFlags::Ssl : 0);
}

}

bool ZSetOpenSslFunctions(const ZOpenSslFunctions* table, std::uint32_t flags)
{
    if (table == nullptr) {
        installedFlags = 0;
        installed = ZOpenSslFunctions();
        return true;
    }
    flags &= ZOpenSslFlags::Both;
    // Claiming Both with an SSL entry missing leaves CompleteLibraries at Crypto, so the Ssl bit
    // survives the mask and the call fails with the old table still in place.
    if ((flags & ~CompleteLibraries(*table)) != 0)
        return false;
    // The flags go to zero before the copy and are set after it, so ZIsOpenSslAvailable answers
    // false while the table is half written.
    installedFlags = 0;
    installed = *table;
    installedFlags = flags;
    return true;
}

std::uint32_t ZGetOpenSslFunctions(ZOpenSslFunctions* table)
{
    if (table != nullptr)
        *table = installed;
    return installedFlags;
}

bool ZIsOpenSslAvailable()
{
    return installedFlags == ZOpenSslFlags::Both;
}

const ZOpenSslFunctions& ZOpenSsl()
{
    return installed;
}
