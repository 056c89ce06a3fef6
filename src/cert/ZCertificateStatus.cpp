/*
 * Turns a numeric status into a stored result with its trimmed message text, or clears that
 * result.
 */
#include "zutils/ZCertificateBase.h"

#include "zutils/ZReportMessageParams.h"

void ZCertificateStatus::Record(std::uint32_t status)
{
    ZReportMessageParams message(status, ZLibraryModule());
    kind = 1;
    code = status;
    text = message.GetMessageSingleLineTrimmed();
}

void ZCertificateStatus::Reset()
{
    kind = 0;
    code = 0;
    text.clear();
}
