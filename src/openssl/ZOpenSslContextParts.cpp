/*
 * Helpers for the TLS context: moving bytes from a memory BIO into an IBuffer, the process-wide
 * data slot index, and the test for address literals. ZDrainBio is ZAppendBio run on an emptied
 * buffer.
 */
#include "openssl/ZOpenSslContextParts.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>

#include <string>

#include "openssl/ZOpenSsl.h"
#include "zutils/IBuffer.h"

int ZOpenSslConnectionIndex()
{
    // A function-local static is initialized once even when threads race here, so all connections
    // share one index.
    static const int index =
        ZOpenSsl().CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL, 0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

bool ZAppendBio(BIO* bio, IBuffer& out)
{
    const ZOpenSslFunctions& api = ZOpenSsl();
    const long pending = api.BIO_ctrl(bio, BIO_CTRL_PENDING, 0, nullptr);
    if (pending < 1)
        return false;
    const std::size_t before = out.GetDataLength();
    // Append with no source makes room first; SetDataLength then cuts it to what was read, so a
    // failed read leaves out's old length.
    std::uint8_t* target = out.Append(nullptr, static_cast<std::size_t>(pending), 0);
    const int read = api.BIO_read(bio, target, static_cast<int>(pending));
    out.SetDataLength(before + (read > 0 ? static_cast<std::size_t>(read) : 0));
    api.BIO_ctrl(bio, BIO_CTRL_RESET, 0, nullptr);
    return read > 0;
}

bool ZDrainBio(BIO* bio, IBuffer& out)
{
    out.SetDataLength(0);
    return ZAppendBio(bio, out);
}

bool ZIsIpLiteral(const wchar_t* name)
{
    if (name == nullptr)
        return false;
    std::wstring text(name);
    if (text.size() >= 2 && text.front() == L'[' && text.back() == L']')
        text = text.substr(1, text.size() - 2);
    IN_ADDR v4{};
    IN6_ADDR v6{};
    return InetPtonW(AF_INET, text.c_str(), &v4) == 1 || InetPtonW(AF_INET6, text.c_str(), &v6) == 1;
}
