#include "ForwardingTable.h"

#include <gtest/gtest.h>

#include "zhost/ZOpenSslLoader.h"

namespace {

ZOpenSslFunctions realTable;

}

ForwardingTable::ForwardingTable()
{
    EXPECT_EQ(ZLoadOpenSsl(), 0u);
    flags = ZGetOpenSslFunctions(&realTable);
    table = realTable;
}

ForwardingTable::~ForwardingTable()
{
    ZSetOpenSslFunctions(&realTable, flags);
}

void ForwardingTable::Install()
{
    EXPECT_TRUE(ZSetOpenSslFunctions(&table, flags));
}

const ZOpenSslFunctions& ForwardingTable::Real()
{
    return realTable;
}
