#include "ZFakeNameService.h"

#include <algorithm>

namespace {

HMODULE Library()
{
    return GetModuleHandleW(L"zutils.dll");
}

}

ZFakeNameService::ZFakeNameService()
    : lookup(Library(), "getaddrinfo", reinterpret_cast<void*>(&FakeGetaddrinfo)),
      release(Library(), "freeaddrinfo", reinterpret_cast<void*>(&FakeFreeaddrinfo)),
      reverse(Library(), "getnameinfo", reinterpret_cast<void*>(&FakeGetnameinfo))
{
    current = this;
}

ZFakeNameService::~ZFakeNameService()
{
    current = nullptr;
}

addrinfo* ZFakeNameService::MakeEntry(const Entry& entry)
{
    auto* info = new addrinfo{};
    auto* storage = new sockaddr_storage{};
    storage->ss_family = static_cast<ADDRESS_FAMILY>(entry.family);
    size_t length = sizeof(sockaddr_in);
    if (entry.family == AF_INET)
        inet_pton(AF_INET, entry.address, &reinterpret_cast<sockaddr_in*>(storage)->sin_addr);
    if (entry.family == AF_INET6) {
        inet_pton(AF_INET6, entry.address, &reinterpret_cast<sockaddr_in6*>(storage)->sin6_addr);
        length = sizeof(sockaddr_in6);
    }
    info->ai_family = entry.family;
    info->ai_socktype = entry.socketType;
    info->ai_protocol = entry.protocol;
    info->ai_addr = reinterpret_cast<sockaddr*>(storage);
    info->ai_addrlen = length;
    return info;
}

INT WSAAPI ZFakeNameService::FakeGetaddrinfo(PCSTR name, PCSTR service, const ADDRINFOA* hints, PADDRINFOA* result)
{
    ZFakeNameService& self = *current;
    self.asked.push_back({name ? name : "(null)", service != nullptr, hints ? *hints : addrinfo{}});
    *result = nullptr;
    if (self.answer.status != 0)
        return self.answer.status;
    addrinfo** tail = result;
    for (const Entry& entry : self.answer.entries) {
        *tail = MakeEntry(entry);
        tail = &(*tail)->ai_next;
    }
    if (*result && self.answer.canonical) {
        const std::string canonical = self.answer.canonical;
        (*result)->ai_canonname = new char[canonical.size() + 1];
        std::copy(canonical.c_str(), canonical.c_str() + canonical.size() + 1, (*result)->ai_canonname);
    }
    if (*result)
        self.outstanding.insert(*result);
    return 0;
}

VOID WSAAPI ZFakeNameService::FakeFreeaddrinfo(PADDRINFOA list)
{
    ZFakeNameService& self = *current;
    self.outstanding.erase(list);
    while (list) {
        addrinfo* next = list->ai_next;
        delete[] list->ai_canonname;
        delete reinterpret_cast<sockaddr_storage*>(list->ai_addr);
        delete list;
        list = next;
    }
}

INT WSAAPI ZFakeNameService::FakeGetnameinfo(const SOCKADDR*, socklen_t, PCHAR host, DWORD hostLength, PCHAR, DWORD,
                                             INT flags)
{
    ZFakeNameService& self = *current;
    self.reverseAsked.emplace_back(hostLength, flags);
    if (self.reverseStatus != 0)
        return self.reverseStatus;
    std::copy(self.reverseName.c_str(), self.reverseName.c_str() + self.reverseName.size() + 1, host);
    return 0;
}
