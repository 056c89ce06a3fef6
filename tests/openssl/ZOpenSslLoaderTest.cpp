/*
 * Loads OpenSSL through the host's loader, then checks the function table, both availability flags
 * and that loading a second time succeeds too.
 */
#include <gtest/gtest.h>

#include "zhost/ZOpenSslLoader.h"
#include "zutils/ZOpenSslFunctions.h"

TEST(OpenSslLoader, FillsTheTableAndSetsBothFlags)
{
    ASSERT_EQ(ZLoadOpenSsl(), 0u);
    ZOpenSslFunctions table;
    EXPECT_EQ(ZGetOpenSslFunctions(&table), ZOpenSslFlags::Both);
    EXPECT_TRUE(ZIsOpenSslAvailable());
    ASSERT_NE(table.OpenSSL_version, nullptr);
    EXPECT_STRNE(table.OpenSSL_version(0), "");
    EXPECT_TRUE(ZOpenSslHasLegacyProvider());
    EXPECT_EQ(ZLoadOpenSsl(), 0u);
}
