#include "zutils/IHostnameResolver.h"

void ResolveResults::Clear()
{
    addresses.clear();
    aliases.clear();
    name.Empty();
}
