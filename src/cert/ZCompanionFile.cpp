/*
 * Tries ".crt" before ".cer" and returns the first candidate that exists as a file, passing over a
 * folder of that name.
 */
#include "cert/ZCompanionFile.h"

#include "zutils/ZCapiCertificateStore.h"
#include "zutils/ZFileInformation.h"

ZUnicodeString ZFindCompanion(const wchar_t* path)
{
    for (const wchar_t* extension : {L".crt", L".cer"}) {
        ZUnicodeString name(path);
        ReplacePfxExtension(name, extension);
        const ZFileInformation information(name);
        if (information.Exists() && !information.IsDirectory())
            return name;
    }
    return ZUnicodeString();
}
