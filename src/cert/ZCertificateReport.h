#pragma once

#include "zutils/IReportMessageParams.h"
#include "zutils/ZReportMessageParams.h"
#include "zutils/ZStatusCodes.h"

// report (may be null) at ZUTILS_E_CERTIFICATE_NOT_LOADED: what could not be
// loaded, then the single-line text of the cause.
inline void ZReportCertificateNotLoaded(IReportMessageParams* report, const wchar_t* what,
                                        IReportMessageParams& cause)
{
    if (report == nullptr)
        return;
    report->Reset(ZUTILS_E_CERTIFICATE_NOT_LOADED);
    report->AddInsert(what);
    report->AddInsert(cause.GetMessageSingleLineTrimmed());
}

// The same with the cause's code alone.
inline void ZReportCertificateNotLoaded(IReportMessageParams* report, const wchar_t* what, unsigned cause)
{
    if (report == nullptr)
        return;
    ZReportMessageParams causeRecord(cause, ZLibraryModule());
    ZReportCertificateNotLoaded(report, what, causeRecord);
}
