#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ZImportPatch.h"

// The platform's name service as the library sees it (zutils.dll's imports
// of getaddrinfo, freeaddrinfo and getnameinfo), replaced while the object
// lives: it records what it was asked and answers from a script, so no query
// ever leaves the machine. One at a time.
class ZFakeNameService {
public:
    struct Entry {
        int family;
        const char* address;
        int socketType;
        int protocol;
    };

    struct Answer {
        // A getaddrinfo code; 0 answers with entries.
        int status = 0;
        const char* canonical = nullptr;
        std::vector<Entry> entries;
    };

    struct Asked {
        std::string name;
        bool serviceGiven;
        addrinfo hints;
    };

    ZFakeNameService();
    ~ZFakeNameService();
    ZFakeNameService(const ZFakeNameService&) = delete;
    ZFakeNameService& operator=(const ZFakeNameService&) = delete;

    // False when the library does not import the three functions.
    bool Valid() const { return lookup.Valid() && release.Valid() && reverse.Valid(); }

    Answer answer;
    int reverseStatus = 0;
    std::string reverseName;
    std::vector<Asked> asked;
    // The host buffer size and flags of each reverse query.
    std::vector<std::pair<DWORD, INT>> reverseAsked;
    // Lists handed out and not freed yet.
    std::set<addrinfo*> outstanding;

private:
    static addrinfo* MakeEntry(const Entry& entry);
    static INT WSAAPI FakeGetaddrinfo(PCSTR name, PCSTR service, const ADDRINFOA* hints, PADDRINFOA* result);
    static VOID WSAAPI FakeFreeaddrinfo(PADDRINFOA list);
    static INT WSAAPI FakeGetnameinfo(const SOCKADDR*, socklen_t, PCHAR host, DWORD hostLength, PCHAR, DWORD,
                                      INT flags);

    static inline ZFakeNameService* current = nullptr;
    ZImportPatch lookup;
    ZImportPatch release;
    ZImportPatch reverse;
};
